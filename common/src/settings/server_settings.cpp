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
    // An entry of the wrong type is left out; a member of one reads as "".
    for (const json& entry : readValue(j, "turnServers", json::object())) {
        if (!isSection(entry, "turnServers"))
            continue;
        s.turnServers.emplace_back(readString(entry, "url", ""), readString(entry, "credential", ""),
                                   readString(entry, "username", ""));
    }
    for (const json& stun : readValue(j, "stunServers", json::object())) {
        if (stun.is_string())
            s.stunServers.push_back(stun.get<std::string>());
        else
            logWrongType("stunServers", stun, "a string");
    }
    s.token = readString(j, "token", "");
    s.login = readString(j, "login", "");
    return s;
}
