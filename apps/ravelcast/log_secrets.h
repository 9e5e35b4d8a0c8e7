#pragma once
// Texts that must never reach the log (TURN user names and passwords, the
// signalling URLs' passwords), kept so that lines we do not write ourselves
// (the WebRTC layer's, exception texts) can be cleaned before they are logged.

#include <string>
#include <vector>

namespace logsecrets {

constexpr const char* kMask = "********";

// Replaces the set of secrets (empty texts are ignored).
void set(std::vector<std::string> secrets);
// `text` with every occurrence of a secret replaced by "********".
std::string scrub(std::string text);

}  // namespace logsecrets
