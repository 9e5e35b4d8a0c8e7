#pragma once
// The library's shell-command runner with this library's log sink and no
// logger flush per line. A command still running when the program stops
// (see `stop_requested`) is ended with everything it started.

#include <chrono>
#include <string>
#include <vector>

namespace sconnman {

struct RunResult {
    std::vector<std::string> lines;  // output pieces as read, in order
    int status = 1;                  // exit code; 128 + signal when killed; 1 when not run
};

// Process-wide: asked while a command runs; true when the program is
// stopping. While it is null commands run to their end.
extern bool (*stop_requested)();

int run_command(const char* command);
RunResult run_command_capture(const char* command);
// As above, for a command that may never end by itself: still running
// `limit` after its start, it is ended with everything it started, as a
// stop ends it, and counts as failed (status 128 + SIGTERM, whatever it
// returned: udhcpc ends 0 on SIGTERM).
RunResult run_command_capture(const char* command, std::chrono::milliseconds limit);

}  // namespace sconnman
