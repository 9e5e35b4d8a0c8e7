/*
 * Formats a printf-style string from a va_list into a std::string by measuring the length first
 * and then writing, or returns nothing when formatting fails.
 */
#include "tarvex/text_format.h"

#include <cstdio>
#include <vector>

namespace tarvex {

std::optional<std::string> vformat(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    if (n < 0) {
        va_end(again);
        return std::nullopt;
    }
    std::vector<char> buffer(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    va_end(again);
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace tarvex
