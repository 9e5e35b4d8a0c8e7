/*
 * Formats each log line in full and sends it to log_function when one is set, or to standard error
 * otherwise.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace sconnman {

LogFunction log_function = nullptr;

void log_fallback(const char* format, ...)
{
    char buf[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // Empty messages, and messages of 4096 characters or more, print only the formatting-error
    // line.
    if (n < 1 || n > static_cast<int>(sizeof buf) - 1)
        std::fputs("[FALLBACK] Log message formatting error\n", stderr);
    else
        std::fprintf(stderr, "[FALLBACK] %s\n", buf);
}

void log(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The copy is needed because the first vsnprintf, which only measures the length, consumes
    // args.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        log_fallback("%s", "Log message formatting error");
        return;
    }
    std::vector<char> text(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    // Passing the text under "%s" keeps any percent signs in it from being read as format
    // directives.
    if (LogFunction f = log_function)
        f(level, "%s", text.data());
    else
        log_fallback("%s", text.data());
}

}  // namespace sconnman
