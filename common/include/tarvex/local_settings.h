#pragma once
// The streamer's local signalling relay: section "localSettings" of the
// settings file. Read only: the library never writes it from a record.

#include <string>

#include <nlohmann/json.hpp>

struct LocalSettings {
    std::string wsUrl = "ws://0.0.0.0:8090";
    std::string login = "0xpwla";

    static LocalSettings fromJson(const nlohmann::json& j);
    bool operator==(const LocalSettings&) const = default;
};
