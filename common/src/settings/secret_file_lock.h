#pragma once
// How the settings stores take their files' locks: another process holds a
// file at most about a second; the files hold secrets (the server's access
// token, the WPA passphrase), so only their owner may read them.

#include <sys/types.h>

namespace tarvex::settings {

constexpr int kLockPauseMs = 100;
constexpr int kLockRetries = 10;
constexpr mode_t kSecretFileMode = 0600;

}  // namespace tarvex::settings
