#pragma once
// The satellite terminal: section "starlinkSettings" of the settings file.

#include <string>

#include <nlohmann/json.hpp>

struct StarlinkSettings {
    std::string address = "192.168.100.1:9200";
    bool inhibitGps = false;

    static StarlinkSettings fromJson(const nlohmann::json& j);
    nlohmann::json asJson() const;
    bool operator==(const StarlinkSettings&) const = default;
};
