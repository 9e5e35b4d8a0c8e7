#pragma once
// The external SIM module and SIM power control: section
// "externalModuleSettings" of the settings file.

#include <cstdint>

#include <nlohmann/json.hpp>

struct ExternalModuleSettings {
    std::uint8_t selected_sim = 0;           // 0 automatic, 1 or 2 that slot
    std::uint64_t timeout = 0;               // s, while a slot is forced
    std::uint8_t rc_channel_override = 0;    // RC channel (from 1) asking for SIM power; 0 none
    std::uint16_t rc_channel_threshold = 1500;  // us

    static ExternalModuleSettings fromJson(const nlohmann::json& j);
    nlohmann::json asJson() const;
    bool operator==(const ExternalModuleSettings&) const = default;
};
