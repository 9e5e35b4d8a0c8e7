#pragma once
// Runs shell commands through "/bin/sh -c" with stderr merged into stdout,
// logging the command line and every output piece as it arrives.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct execute_return {
    std::vector<std::string> output;  // output pieces: a line with its end, or 1023 chars of a longer one
    int status = 1;                   // exit code; 1 when the shell could not be started or reaped
};

// Formatted command texts longer than this are never run.
inline constexpr std::size_t kCommandBufferSize = 1024;

// Exit code 0-255; 128 + signal number for a command killed by a signal;
// 1 when the shell cannot be started or reaped.
int execute_command(const char* command);
execute_return execute_command_ret(const char* command);

// As execute_command_ret, but logs `shown` in place of the command line, for
// command lines that carry a secret.
execute_return execute_command_redacted(const char* command, const char* shown);

namespace tarvex {
enum class level : int;

// Where a command runner's lines go: `log` gets the level, a printf format
// with one "%s" and its text; `flush` flushes the process logger after each
// output line and at the end.
struct CommandLogSink {
    void (*log)(level lvl, const char* format, const char* text);
    bool flush;
};

// Asked while a command runs: true when the caller is stopping and the
// command must end now.
using CommandStopCheck = bool (*)();

// The one runner behind every command function: logs "command: <shown>",
// runs `command` 2>&1 through the shell, logs each output piece, and returns
// the pieces (when `keep_output`) and the exit code as execute_command does.
// With `stop`, the shell runs in a process group of its own; once `stop`
// returns true the whole group (the shell and what it started) is ended
// (SIGTERM, then SIGKILL) and the status is that of the ended shell.
execute_return run_command_logged(const char* command, const char* shown, bool keep_output,
                                  const CommandLogSink& sink, CommandStopCheck stop = nullptr);
}  // namespace tarvex

// Wraps `text` in single quotes so the shell takes it as one literal word.
std::string shell_quote(std::string_view text);

namespace tarvex::detail {
template <typename... Args>
bool format_command(char (&buf)[kCommandBufferSize], const char* fmt, Args&&... args)
{
    int n = std::snprintf(buf, sizeof buf, fmt, std::forward<Args>(args)...);
    return n >= 1 && static_cast<std::size_t>(n) < sizeof buf;
}
}  // namespace tarvex::detail

// Formats into 1024 bytes; returns -1 and runs nothing when it does not fit.
// Outside text must reach the format through shell_quote(). Without
// arguments the format is the command itself, taken literally ("%" included).
template <typename... Args>
int execute_command_format(const char* fmt, Args&&... args)
{
    char buf[kCommandBufferSize] = {};
    bool fits;
    if constexpr (sizeof...(Args) == 0)
        fits = tarvex::detail::format_command(buf, "%s", fmt);
    else
        fits = tarvex::detail::format_command(buf, fmt, std::forward<Args>(args)...);
    if (!fits)
        return -1;
    return execute_command(buf);
}

// As above; an over-long text gives no output and status 1.
template <typename A, typename... Args>
execute_return execute_command_ret(const char* fmt, A&& a, Args&&... args)
{
    char buf[kCommandBufferSize] = {};
    if (!tarvex::detail::format_command(buf, fmt, std::forward<A>(a), std::forward<Args>(args)...))
        return {};
    return execute_command_ret(buf);
}
