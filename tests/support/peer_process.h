#pragma once
// Runs an independent peer program (a Python or Node script, a server) as a
// child process and reads its standard output line by line with a time
// limit. The child is killed and reaped when the object goes, and killed when
// the thread that started it ends (a test that aborts leaves no peer behind).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// How long a test waits for a peer to be ready (its "READY" line, its
// listener, a namespace of its own). It starts within a second on an idle
// machine and within several on a loaded one: only one that hangs is later.
inline constexpr std::chrono::seconds kPeerStartLimit{60};

class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line (without its newline), or nothing after `timeout` or at
    // the end of the output.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Reads lines until one starts with `prefix`; returns it.
    std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout);
    // Waits for the exit; the exit code, 128 + signal, or -1 after `timeout`.
    int wait(std::chrono::milliseconds timeout);
    pid_t pid() const { return m_pid; }
    // True once the output has ended and every line of it was read.
    bool outputEnded() const { return m_out < 0 && m_buffer.empty(); }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::string m_buffer;
};

}  // namespace testsupport
