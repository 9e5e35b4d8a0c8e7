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

execute_return run(const char* command, const char* shown, bool keep_output)
{
    execute_return result;
    Logger::log(level::info, "command: %s", shown);

    const std::string text = std::string(command) + " 2>&1";
    // "e": the pipe's own descriptor is close-on-exec, so other children
    // started meanwhile do not inherit it.
    FILE* pipe = popen(text.c_str(), "re");
    if (!pipe) {
        Logger::log(level::critical, "popen: %s", std::strerror(errno));
        return result;
    }

    char buf[kCommandBufferSize] = {};
    while (std::fgets(buf, sizeof buf, pipe)) {
        Logger::log(level::debug, "%s", buf);
        Logger::flush();
        if (keep_output)
            result.output.emplace_back(buf);
        std::memset(buf, 0, sizeof buf);
    }

    const int status = pclose(pipe);
    if (status == -1) {
        Logger::log(level::critical, "pclose: %s", std::strerror(errno));
        return result;
    }
    Logger::flush();
    result.status = exitCode(status);
    return result;
}

}  // namespace

int execute_command(const char* command)
{
    return run(command, command, false).status;
}

execute_return execute_command_ret(const char* command)
{
    return run(command, command, true);
}

execute_return execute_command_redacted(const char* command, const char* shown)
{
    return run(command, shown, true);
}
