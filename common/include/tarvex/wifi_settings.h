#pragma once
// The Wi-Fi access point: section "wifiSettings" of the settings file.

#include <string>

#include <nlohmann/json.hpp>

#include "tarvex/defaults.h"

struct WifiSettings {
    std::string ssid = tarvex::Defaults::ssid;
    std::string wpa_passphrase = "mornelbay";
    bool ap = true;

    static WifiSettings fromJson(const nlohmann::json& j);
    nlohmann::json asJson() const;
    bool operator==(const WifiSettings&) const = default;
};
