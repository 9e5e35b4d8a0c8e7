#pragma once
// The log output: section "loggerSettings" of the settings file.

#include <cstdint>

#include <nlohmann/json.hpp>

struct LoggerSettings {
    std::int32_t logLevel = 6;  // a tarvex::level; 6 is off
    std::int32_t maxSizeKB = 1024;
    std::int32_t maxFiles = 3;

    static LoggerSettings fromJson(const nlohmann::json& j);
    nlohmann::json asJson() const;
    bool operator==(const LoggerSettings&) const = default;
};
