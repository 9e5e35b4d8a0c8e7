#pragma once
#include <string>

// The password of the update server's login: the first line of the
// root-only file kLoginPasswordFile when it exists, otherwise the value every
// deployed server knows.
inline constexpr const char* kLoginPasswordFile = "/opt/tarvex/login.key";
std::string loginPassword();
