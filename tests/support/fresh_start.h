#pragma once
// Starts this test binary again, as a fresh process in the same sandbox, and
// returns what it wrote to standard error before and while listing its tests:
// the library's load-time messages, which go there before any logger exists.

#include <string>

namespace testsupport {

std::string stderrOfFreshStart();

}  // namespace testsupport
