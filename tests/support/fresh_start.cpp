/*
 * Reruns this binary through /proc/self/exe with only --gtest_list_tests. Its standard error goes
 * into a pipe and its standard output is discarded, and everything written to standard error is
 * collected until the pipe closes. An exit that is nonzero or caused by a signal throws, with the
 * collected text in the message.
 */
#include "fresh_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

std::string stderrOfFreshStart()
{
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, STDOUT_FILENO);
        ::execl("/proc/self/exe", "fresh-start", "--gtest_list_tests", static_cast<char*>(nullptr));
        // The exec starts the binary's load-time code again from scratch. 127 marks a failed exec,
        // which the status check below turns into an exception.
        _exit(127);
    }
    ::close(err[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reading stops only at end of file, which comes once every holder of the write end has closed
    // it. EINTR retries, and any other error stops the loop.
    while ((n = ::read(err[0], buf, sizeof buf)) != 0) {
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("fresh start failed: " + text);
    return text;
}

}  // namespace testsupport
