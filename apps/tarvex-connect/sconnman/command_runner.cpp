#include "command_runner.h"

#include "log.h"
#include "tarvex/command_runner.h"
#include "tarvex/logger.h"

namespace sconnman {

namespace {

void toLogFunction(tarvex::level lvl, const char* format, const char* text)
{
    log(static_cast<int>(lvl), format, text);
}

const tarvex::CommandLogSink kSink{toLogFunction, false};

}  // namespace

int run_command(const char* command)
{
    return tarvex::run_command_logged(command, command, false, kSink).status;
}

RunResult run_command_capture(const char* command)
{
    execute_return r = tarvex::run_command_logged(command, command, true, kSink);
    return RunResult{std::move(r.output), r.status};
}

}  // namespace sconnman
