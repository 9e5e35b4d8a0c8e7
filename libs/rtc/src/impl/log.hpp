#pragma once
// The layer's own log lines, passed to the hook set with rtc::InitLogger.

#include <cstdio>
#include <string>
#include <utility>

#include "rtc/common.hpp"

namespace rtc::impl {

bool logEnabled(LogLevel level);
void logText(LogLevel level, const std::string& text);

template <typename... Args>
void log(LogLevel level, const char* format, Args&&... args)
{
    if (!logEnabled(level))
        return;
    char buffer[1024];
    if constexpr (sizeof...(Args) == 0)
        std::snprintf(buffer, sizeof buffer, "%s", format);
    else
        std::snprintf(buffer, sizeof buffer, format, std::forward<Args>(args)...);
    logText(level, buffer);
}

}  // namespace rtc::impl
