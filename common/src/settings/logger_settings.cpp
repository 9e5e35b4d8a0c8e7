/*
 * Converts logger settings to and from JSON. fromJson takes default-constructed values for missing
 * or mistyped members. It reads numbers as 32-bit integers, so a fraction such as 2.5 becomes 2.
 */
#include "tarvex/logger_settings.h"

#include "settings/json_fields.h"

using nlohmann::json;
using namespace tarvex::settings;

LoggerSettings LoggerSettings::fromJson(const json& j)
{
    const LoggerSettings defaults;
    LoggerSettings s;
    s.logLevel = readInt32(j, "logLevel", defaults.logLevel);
    s.maxSizeKB = readInt32(j, "maxSizeKB", defaults.maxSizeKB);
    s.maxFiles = readInt32(j, "maxFiles", defaults.maxFiles);
    return s;
}

json LoggerSettings::asJson() const
{
    json j = json::object();
    j["logLevel"] = logLevel;
    j["maxSizeKB"] = maxSizeKB;
    j["maxFiles"] = maxFiles;
    return j;
}
