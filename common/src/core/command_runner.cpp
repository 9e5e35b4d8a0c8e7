#include "tarvex/command_runner.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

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

}  // namespace

execute_return tarvex::run_command_logged(const char* command, const char* shown, bool keep_output,
                                          const CommandLogSink& sink)
{
    execute_return result;
    sink.log(level::info, "command: %s", shown);

    const std::string text = std::string(command) + " 2>&1";
    // "e": the pipe's own descriptor is close-on-exec, so other children
    // started meanwhile do not inherit it.
    FILE* pipe = popen(text.c_str(), "re");
    if (!pipe) {
        sink.log(level::critical, "popen: %s", std::strerror(errno));
        return result;
    }

    char buf[kCommandBufferSize] = {};
    while (std::fgets(buf, sizeof buf, pipe)) {
        sink.log(level::debug, "%s", buf);
        if (sink.flush)
            Logger::flush();
        if (keep_output)
            result.output.emplace_back(buf);
        std::memset(buf, 0, sizeof buf);
    }

    const int status = pclose(pipe);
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
