/*
 * Runs a shell command in the background as leader of its own session, stops the whole session
 * when the object goes, and polls a file for expected text.
 */
#include "background_command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "child_process.h"

namespace testsupport {

Background::Background(const std::string& command, const std::string& log_path)
{
    m_pid = ::fork();
    if (m_pid == 0) {
        ::setsid();
        const std::string line = command + " >" + log_path + " 2>&1 </dev/null";
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

Background::~Background()
{
    if (m_pid <= 0)
        return;
    // A second to end on SIGTERM, then whatever of the session is left is killed.
    ::kill(-m_pid, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 50 && !reaped; ++i) {
        reaped = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
        if (!reaped)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-m_pid, SIGKILL);
    if (!reaped)
        ::waitpid(m_pid, nullptr, 0);
}

bool waitForFileWith(const std::string& path, const std::string& fragment, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // readFile gives "" for a missing file, so a file not yet written just counts as no match.
        if (testsupport::readFile(path).find(fragment) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace testsupport
