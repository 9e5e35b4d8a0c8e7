#pragma once
// The processes of the machine that carry one entry ("NAME=value") in their
// environment, as /proc shows them: a test marks what it starts so, and
// finds every descendant again, whatever session, namespace or parent it
// ended up in.

#include <string>
#include <vector>

namespace testsupport {

// "pid name" of each such process.
std::vector<std::string> processesMarked(const std::string& entry);
// The pid of every process /proc shows.
std::vector<std::string> processIds();

}  // namespace testsupport
