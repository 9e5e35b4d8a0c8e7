#pragma once
// coturn as the TURN server of a test: one user with long-term credentials,
// everything on its command line (no configuration file of the host), its
// log on standard output.

#include <chrono>
#include <string>
#include <vector>

#include "peer_process.h"

namespace testsupport {

inline const std::string kTurnRealm = "tarvex.test";

// coturn listening on `address`:3478 (UDP, TCP; no TLS) and relaying from
// `address`, for `user` with `password` in kTurnRealm. Peers on loopback and
// private addresses are allowed: the tests' peers have nothing else.
std::vector<std::string> turnServerCommand(const std::string& address, const std::string& user,
                                           const std::string& password);

// Reads coturn's output until it listens for UDP on `address`:3478 (it has no
// ready signal of its own); false when it does not within `timeout`.
bool waitForTurnServer(PeerProcess& server, const std::string& address, std::chrono::milliseconds timeout);

// Reads coturn's output until a line holds `fragment`; false when none did
// within `timeout`. Each line read is added to `seen`, when given, for a
// failure message.
bool waitForTurnLog(PeerProcess& server, const std::string& fragment, std::chrono::milliseconds timeout,
                    std::vector<std::string>* seen = nullptr);

}  // namespace testsupport
