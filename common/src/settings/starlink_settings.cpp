/*
 * Converts Starlink settings to and from a JSON object with the keys "address" and "inhibitGps";
 * fromJson takes each key's fallback from a default-constructed instance, and asJson writes both
 * keys back.
 */
#include "tarvex/starlink_settings.h"

#include "settings/json_fields.h"

using nlohmann::json;
using namespace tarvex::settings;

StarlinkSettings StarlinkSettings::fromJson(const json& j)
{
    const StarlinkSettings defaults;
    StarlinkSettings s;
    s.address = readString(j, "address", defaults.address);
    s.inhibitGps = readBool(j, "inhibitGps", defaults.inhibitGps);
    return s;
}

json StarlinkSettings::asJson() const
{
    json j = json::object();
    j["address"] = address;
    j["inhibitGps"] = inhibitGps;
    return j;
}
