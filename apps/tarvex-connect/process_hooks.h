#pragma once
// The program's stop-signal handler and the network library's log hook.

namespace uplink {

// SIGTERM and SIGINT lower the run flag; other signals do nothing.
void handle_stop_signal(int signal);

// printf-style: formats the whole message (any length), then hands it to the
// installed logger under the log mutex, or prints a "[FALLBACK] " line.
void log_hook(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace uplink
