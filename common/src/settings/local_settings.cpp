/*
 * Builds LocalSettings from a JSON section, taking any missing or non-string member from a
 * default-constructed instance.
 */
#include "tarvex/local_settings.h"

#include "settings/json_fields.h"

using nlohmann::json;
using namespace tarvex::settings;

LocalSettings LocalSettings::fromJson(const json& j)
{
    const LocalSettings defaults;
    LocalSettings s;
    s.wsUrl = readString(j, "wsUrl", defaults.wsUrl);
    s.login = readString(j, "login", defaults.login);
    return s;
}
