#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace sconnman {

LogFunction log_function = nullptr;

void log_fallback(const char* format, ...)
{
    char buf[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 1 || n > static_cast<int>(sizeof buf) - 1)
        std::fputs("[FALLBACK] Log message formatting error\n", stderr);
    else
        std::fprintf(stderr, "[FALLBACK] %s\n", buf);
}

}  // namespace sconnman
