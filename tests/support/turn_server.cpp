/*
 * Builds coturn's command line, and reads its output line by line through one deadline helper
 * until UDP listening on the given address is logged or until a chosen fragment appears.
 */
#include "turn_server.h"

namespace testsupport {

std::vector<std::string> turnServerCommand(const std::string& address, const std::string& user,
                                           const std::string& password)
{
    // "-v" logs the listeners as they open, which tells when it is ready.
    return {"turnserver", "-n", "-v", "--listening-ip=" + address, "--relay-ip=" + address, "--listening-port=3478",
            "--lt-cred-mech", "--user=" + user + ":" + password, "--realm=" + kTurnRealm, "--no-tls", "--no-dtls",
            "--no-cli", "--allow-loopback-peers", "--log-file=stdout", "--min-port=49152", "--max-port=49200"};
}

namespace {

// Reads `server`'s lines until one passes `wanted`; false at the end of its
// output or of `timeout`.
template <typename Wanted>
bool readUntil(PeerProcess& server, std::chrono::milliseconds timeout, std::vector<std::string>* seen, Wanted wanted)
{
    // The deadline is fixed once, so the timeout covers every line read together rather than each
    // line.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Checking before each read means a timeout that is already spent returns false without
        // reading.
        if (left.count() <= 0)
            return false;
        const auto line = server.readLine(left);
        // No line means the output has ended or the time left ran out.
        if (!line)
            return false;
        // Lines are recorded before they are matched, so the matching line also ends up in seen.
        if (seen)
            seen->push_back(*line);
        if (wanted(*line))
            return true;
    }
}

}  // namespace

bool waitForTurnServer(PeerProcess& server, const std::string& address, std::chrono::milliseconds timeout)
{
    const std::string listener = address + ":3478";
    return readUntil(server, timeout, nullptr, [&](const std::string& line) {
        // All three fragments must be in one line, so a TCP listener or a listener on another
        // address does not count.
        return line.find("UDP") != std::string::npos && line.find("listener opened on") != std::string::npos &&
               line.find(listener) != std::string::npos;
    });
}

bool waitForTurnLog(PeerProcess& server, const std::string& fragment, std::chrono::milliseconds timeout,
                    std::vector<std::string>* seen)
{
    return readUntil(server, timeout, seen,
                     [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

}  // namespace testsupport
