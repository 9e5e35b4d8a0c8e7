/*
 * Forks a child to run a function and exit with its result, then reaps it and decodes the wait
 * status; also shell, read and write helpers for fixtures. A ChildProcess is reaped at most once:
 * the status is cached, so later wait calls return it again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

ChildProcess::ChildProcess(const std::function<int()>& body)
{
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            // 98 marks a body that threw any exception.
            rc = 98;
        }
        _exit(rc);  // no atexit handlers, no gtest teardown in the child
    }
}

ChildProcess::~ChildProcess()
{
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        wait();
    }
}

int ChildProcess::wait()
{
    if (!m_reaped) {
        while (waitpid(m_pid, &m_status, 0) < 0) {
        }
        m_reaped = true;
    }
    if (WIFEXITED(m_status))
        return WEXITSTATUS(m_status);
    // A child killed by SIGKILL (9) gives 137.
    return 128 + WTERMSIG(m_status);
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    // Polls every 5 ms; on timeout the child keeps running and may still be waited for later.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!m_reaped) {
        const pid_t done = waitpid(m_pid, &m_status, WNOHANG);
        if (done == m_pid)
            m_reaped = true;
        else if (std::chrono::steady_clock::now() >= end)
            return -1;
        else if (done == 0)
            usleep(5000);
    }
    return wait();
}

void ChildProcess::kill(int signal)
{
    ::kill(m_pid, signal);
}

int runInChild(const std::function<int()>& body)
{
    ChildProcess child(body);
    return child.wait();
}

void runOrThrow(const std::string& command, CommandOutput output)
{
    // Discarded appends a redirect of both output streams to /dev/null.
    const std::string line = output == CommandOutput::Shown ? command : command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content, unsigned mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

}  // namespace testsupport
