#pragma once
// The network library's log sink: a process-wide printf-style function that
// the program points at its logger. While it is null, lines go to standard
// error as "[FALLBACK] " lines.

namespace sconnman {

using LogFunction = void (*)(int level, const char* format, ...);
extern LogFunction log_function;

// Levels of the logger's numbering.
enum LogLevel : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kCritical = 5 };

void log_fallback(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats the line once and hands it to `log_function`, or to the fallback.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace sconnman
