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

template <typename... Args>
void log(int level, const char* format, Args... args)
{
    if (LogFunction f = log_function)
        f(level, format, args...);
    else
        log_fallback(format, args...);
}

}  // namespace sconnman
