#pragma once
// How the program ends. A stop signal must never run the shutdown inside a
// signal handler: the interrupted thread may hold the logger's mutex or be
// one of the threads the shutdown joins. So the handler of SIGINT and SIGTERM
// only writes the signal number into a pipe; a watcher thread reads it and
// announces the stop (log line, "Halted...", run flag down), and the main
// thread, once the client's start-up has returned, joins, destroys, flushes
// and exits with the signal number. (Blocking the signals instead would hand
// the blocked mask to every init script and service the program starts.)
// SIGSEGV cannot wait for anyone: its handler writes one line with write(2)
// and calls _exit(11).

#include <functional>

namespace process_exit {

// Call first thing in main. `on_stop` runs on the watcher thread after the
// announcement, to wake whatever the main thread waits on.
void install(std::function<void()> on_stop);

// Announces a stop with this code once: logs "Exit with code: %s(%i)", sets
// the state text "Halted..." and lowers the run flag. Later requests (a
// second signal) are ignored. Returns true for the request that won.
bool request(int code);

// The code of the announced stop, 0 while none.
int requested();

// Held by the main thread around a start-up step that runs a command which
// may take long (an init script, the camera restart): a stop announced while
// one is held ends the program at once with its code (log flushed,
// "Exit with code" already logged), leaving the command to finish on its
// own; nothing of the step runs after the announcement. Entering a step
// after a stop was announced ends the program the same way.
class StartupStep {
public:
    StartupStep();
    ~StartupStep();
    StartupStep(const StartupStep&) = delete;
    StartupStep& operator=(const StartupStep&) = delete;
};

}  // namespace process_exit
