/*
 * Starts a peer with fork and execvp, with its standard output on a pipe. readLine splits that
 * pipe's output into lines through a buffer, and waitFor filters those lines by prefix. The
 * destructor kills the peer's process group and the peer itself, then reaps it unless wait()
 * already did. wait polls every 10 ms and keeps the status, so it can be called again.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

PeerProcess::PeerProcess(const std::vector<std::string>& argv)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The pointers point into argv, which the child still holds when it execs.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // A test that aborts runs no destructor: the peer goes with it all
        // the same. (The signal follows the forking thread, so peers are
        // started from threads that outlive them.)
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        // Only standard output goes to the pipe; standard error is still the test's own.
        dup2(fds[1], STDOUT_FILENO);
        setpgid(0, 0);  // so that the peer's own children go with it
        // execvp searches PATH for argv[0]. Both pipe ends are close-on-exec, so the peer keeps
        // only the copy on its standard output.
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    m_out = fds[0];
}

PeerProcess::~PeerProcess()
{
    if (!m_reaped && m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        close(m_out);
}

std::optional<std::string> PeerProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Lines already in the buffer are returned before any new read, so nothing an earlier read
        // fetched is lost.
        if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_out < 0)
            return std::nullopt;
        pollfd p{m_out, POLLIN, 0};
        // On a timeout or an interrupted poll the loop goes back, and the deadline check then ends
        // the call.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        const auto n = read(m_out, chunk, sizeof chunk);
        // End of output or a read error closes the pipe. A last line without a newline is returned
        // once, and later calls return nothing.
        if (n <= 0) {
            close(m_out);
            m_out = -1;
            if (m_buffer.empty())
                return std::nullopt;
            std::string rest;
            rest.swap(m_buffer);
            return rest;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> PeerProcess::waitFor(const std::string& prefix, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto line = readLine(left);
        if (!line)
            return std::nullopt;
        // Lines that do not match are consumed and dropped.
        if (line->rfind(prefix, 0) == 0)
            return line;
    }
}

int PeerProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_reaped) {
        const pid_t r = waitpid(m_pid, &m_status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(m_status))
        return WEXITSTATUS(m_status);
    // A death by signal maps as a shell would report it: SIGKILL (9) gives 137.
    return 128 + WTERMSIG(m_status);
}

}  // namespace testsupport
