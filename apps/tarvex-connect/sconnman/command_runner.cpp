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

bool (*stop_requested)() = nullptr;

int run_command(const char* command)
{
    return tarvex::run_command_logged(command, command, false, kSink, stop_requested).status;
}

RunResult run_command_capture(const char* command)
{
    execute_return r = tarvex::run_command_logged(command, command, true, kSink, stop_requested);
    return RunResult{std::move(r.output), r.status};
}

}  // namespace sconnman
