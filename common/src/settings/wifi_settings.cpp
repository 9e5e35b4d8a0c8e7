/*
 * Converts Wi-Fi settings to and from a JSON object with the keys "ssid", "wpa_passphrase" and
 * "ap"; fromJson takes each key's fallback from a default-constructed instance, and asJson writes
 * all three back.
 */
#include "tarvex/wifi_settings.h"

#include "settings/json_fields.h"

using nlohmann::json;
using namespace tarvex::settings;

WifiSettings WifiSettings::fromJson(const json& j)
{
    const WifiSettings defaults;
    WifiSettings s;
    s.ssid = readString(j, "ssid", defaults.ssid);
    s.wpa_passphrase = readString(j, "wpa_passphrase", defaults.wpa_passphrase);
    s.ap = readBool(j, "ap", defaults.ap);
    return s;
}

json WifiSettings::asJson() const
{
    json j = json::object();
    j["ssid"] = ssid;
    j["wpa_passphrase"] = wpa_passphrase;
    j["ap"] = ap;
    return j;
}
