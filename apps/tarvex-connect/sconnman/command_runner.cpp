/*
 * Adapts the library's command runner to this library's log and stop hook. It adds a time-bounded
 * variant whose deadline lives in thread-local state, because the runner's stop check takes no
 * argument.
 */
#include "command_runner.h"

#include <signal.h>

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

using Clock = std::chrono::steady_clock;

// The limit of the bounded command running on this thread (the runner's
// check takes no context), and whether it was reached.
thread_local Clock::time_point t_deadline;
thread_local bool t_pastDeadline = false;

// A stop request returns before the deadline is checked, so a stopped run keeps the runner's own
// status and is not marked as past its limit.
bool stopOrPastDeadline()
{
    if (stop_requested && stop_requested())
        return true;
    t_pastDeadline = Clock::now() >= t_deadline;
    return t_pastDeadline;
}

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

RunResult run_command_capture(const char* command, std::chrono::milliseconds limit)
{
    t_deadline = Clock::now() + limit;
    // Reset so that a flag left by an earlier bounded run on this thread cannot mark this one.
    t_pastDeadline = false;
    execute_return r = tarvex::run_command_logged(command, command, true, kSink, stopOrPastDeadline);
    RunResult result{std::move(r.output), r.status};
    if (t_pastDeadline) {
        log(kError, "command ran past its limit of %lld ms and was ended: %s", static_cast<long long>(limit.count()),
            command);
        result.status = 128 + SIGTERM;
    }
    return result;
}

}  // namespace sconnman
