#include "tarvex/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "tarvex/logger.h"

extern char** environ;

using tarvex::Logger;
using tarvex::level;

namespace {

constexpr std::size_t kPieceMax = kCommandBufferSize - 1;
// How often a running command's caller is asked whether it is stopping.
constexpr int kStopPollMs = 50;
// Time the shell's group has between SIGTERM and SIGKILL.
constexpr auto kTermGrace = std::chrono::milliseconds(300);

// Exit code as the shell would report it: a signal becomes 128 + its number,
// so a killed command never reads as success.
int exitCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

void toLogger(level lvl, const char* format, const char* text)
{
    Logger::log(lvl, format, text);
}

const tarvex::CommandLogSink kLoggerSink{toLogger, true};

// The shell with its stdout on the pipe's write end (the command text
// carries the " 2>&1" that merges stderr) and a clean signal state: the
// caller may block or ignore stop signals for itself, the command must still
// be stoppable, and a command run under a file-size limit must be ended by
// it rather than see a failed write. With `ownGroup` it leads a process group of its own, so that
// it can be ended together with what it started.
pid_t spawnShell(const char* text, int writeEnd, bool ownGroup)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);

    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGXFSZ})
        sigaddset(&defaults, s);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, flags);

    char sh[] = "sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(text), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// Splits the command's output into the pieces fgets would return: a line
// with its end, or 1023 characters of a longer one; text after a NUL byte
// of a piece is dropped as fgets' caller would see it.
class PieceReader {
public:
    PieceReader(const tarvex::CommandLogSink& sink, bool keep, execute_return& result)
        : m_sink(sink), m_keep(keep), m_result(result)
    {
    }

    void feed(const char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            m_piece.push_back(data[i]);
            if (data[i] == '\n' || m_piece.size() == kPieceMax)
                emit();
        }
    }

    void finish()
    {
        if (!m_piece.empty())
            emit();
    }

private:
    void emit()
    {
        const std::string text(m_piece.c_str());
        m_piece.clear();
        m_sink.log(level::debug, "%s", text.c_str());
        if (m_sink.flush)
            Logger::flush();
        if (m_keep)
            m_result.output.push_back(text);
    }

    const tarvex::CommandLogSink& m_sink;
    bool m_keep;
    execute_return& m_result;
    std::string m_piece;
};

// Ends the shell's whole group: SIGTERM first, SIGKILL to whatever is left
// after the grace time. Returns the shell's wait status.
int endGroup(pid_t pid)
{
    ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0)
                if (errno != EINTR)
                    return -1;
            break;
        }
        usleep(10000);
    }
    // The shell's children may outlive it by a moment: none stays behind.
    ::kill(-pid, SIGKILL);
    return status;
}

}  // namespace

execute_return tarvex::run_command_logged(const char* command, const char* shown, bool keep_output,
                                          const CommandLogSink& sink, CommandStopCheck stop)
{
    execute_return result;
    sink.log(level::info, "command: %s", shown);

    const std::string text = std::string(command) + " 2>&1";
    // The pipe is close-on-exec on both ends: only the shell gets its write
    // end (as stdout), so no other child started meanwhile keeps the
    // command's output open.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        sink.log(level::critical, "popen: %s", std::strerror(errno));
        return result;
    }
    const pid_t pid = spawnShell(text.c_str(), fds[1], stop != nullptr);
    const int spawnErrno = errno;
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        sink.log(level::critical, "popen: %s", std::strerror(spawnErrno));
        return result;
    }

    PieceReader pieces(sink, keep_output, result);
    bool stopped = false;
    char buf[4096];
    for (;;) {
        if (stop && stop()) {
            stopped = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, stop ? kStopPollMs : -1);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pieces.feed(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    pieces.finish();

    // The shell may have closed its output and still run: the stop check
    // keeps being asked until it ends.
    int status = 0;
    while (!stopped) {
        const pid_t r = waitpid(pid, &status, stop ? WNOHANG : 0);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (r == 0) {
            if (stop())
                stopped = true;
            else
                usleep(kStopPollMs * 1000);
        }
    }
    if (stopped)
        status = endGroup(pid);
    if (status == -1) {
        sink.log(level::critical, "pclose: %s", std::strerror(errno));
        return result;
    }
    if (sink.flush)
        Logger::flush();
    result.status = exitCode(status);
    return result;
}

int execute_command(const char* command)
{
    return tarvex::run_command_logged(command, command, false, kLoggerSink).status;
}

execute_return execute_command_ret(const char* command)
{
    return tarvex::run_command_logged(command, command, true, kLoggerSink);
}

execute_return execute_command_redacted(const char* command, const char* shown)
{
    return tarvex::run_command_logged(command, shown, true, kLoggerSink);
}
