#pragma once
// What the server assigned to the device: section "serverSettings" of the
// settings file (stored encrypted). Read only: the library never writes it
// from a record.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct TurnServer {
    TurnServer() = default;
    TurnServer(std::string url, std::string credential, std::string username);
    TurnServer(const TurnServer&) = default;
    TurnServer(TurnServer&&) = default;
    TurnServer& operator=(const TurnServer&) = default;
    TurnServer& operator=(TurnServer&&) = default;
    ~TurnServer();

    bool operator==(const TurnServer&) const = default;

    std::string url;
    std::string credential;  // the relay's password
    std::string username;
};

struct ServerSettings {
    ServerSettings() = default;
    ServerSettings(const ServerSettings&) = default;
    ServerSettings(ServerSettings&&) = default;
    ServerSettings& operator=(const ServerSettings&) = default;
    ServerSettings& operator=(ServerSettings&&) = default;
    ~ServerSettings();

    // Null, {} and [] give the empty record; every TURN entry needs all of
    // "url", "credential" and "username".
    static ServerSettings fromJson(const nlohmann::json& j);
    bool operator==(const ServerSettings&) const = default;

    std::string wsUrl;
    std::string camUrl;
    std::vector<TurnServer> turnServers;
    std::vector<std::string> stunServers;
    std::string token;  // access token: never log it
    std::string login;
};
