#include "tarvex/server_settings.h"

#include "settings/json_fields.h"

using nlohmann::json;
using namespace tarvex::settings;

TurnServer::TurnServer(std::string url_, std::string credential_, std::string username_)
    : url(std::move(url_)), credential(std::move(credential_)), username(std::move(username_))
{
}

TurnServer::~TurnServer() = default;

ServerSettings::~ServerSettings() = default;

ServerSettings ServerSettings::fromJson(const json& j)
{
    ServerSettings s;
    if (j.empty())  // null, {} or []
        return s;
    s.wsUrl = readString(j, "wsUrl", "");
    s.camUrl = readString(j, "camUrl", "");
    // Arrays are walked in index order, objects by their values in key order.
    for (json entry : readValue(j, "turnServers", json::object())) {
        // A missing key reads as null and so fails as a wrong type (302).
        std::string url = entry["url"].get<std::string>();
        std::string credential = entry["credential"].get<std::string>();
        std::string username = entry["username"].get<std::string>();
        s.turnServers.emplace_back(std::move(url), std::move(credential), std::move(username));
    }
    for (const json& stun : readValue(j, "stunServers", json::object()))
        s.stunServers.push_back(stun.get<std::string>());
    s.token = readString(j, "token", "");
    s.login = readString(j, "login", "");
    return s;
}
