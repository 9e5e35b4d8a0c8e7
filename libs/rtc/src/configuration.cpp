/*
 * Parses an ICE server URL by peeling it from the front: the scheme sets type, default port and
 * relay type, then an optional "//", the query, "user:password@" credentials, and finally a host
 * with an optional port. Any malformed part throws std::invalid_argument.
 */
#include "rtc/configuration.hpp"

#include <stdexcept>

namespace rtc {

IceServer::IceServer(const std::string& url)
{
    std::string rest;
    if (url.rfind("stun:", 0) == 0) {
        type = Type::Stun;
        rest = url.substr(5);
        port = 3478;
    } else if (url.rfind("turn:", 0) == 0) {
        type = Type::Turn;
        rest = url.substr(5);
        port = 3478;
    } else if (url.rfind("turns:", 0) == 0) {
        type = Type::Turn;
        relayType = RelayType::TurnTls;
        rest = url.substr(6);
        port = 5349;
    } else {
        throw std::invalid_argument("Invalid ICE server URL: " + url);
    }
    if (rest.rfind("//", 0) == 0)
        rest = rest.substr(2);
    std::string query;
    if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.resize(q);
    }
    // The last '@' ends the credentials, so the host part never holds an '@'. The username runs to
    // the first colon and the password takes the rest, colons included.
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        const auto credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const auto colon = credentials.find(':');
        username = credentials.substr(0, colon);
        if (colon != std::string::npos)
            password = credentials.substr(colon + 1);
    }
    std::string portText;
    // A bracketed IPv6 literal: "[::1]:3479" gives hostname "::1" and port 3479. After the ']',
    // only a ':' introduces a port; anything else is ignored.
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            throw std::invalid_argument("Invalid ICE server URL: " + url);
        hostname = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':')
            portText = rest.substr(close + 2);
    } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        hostname = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
    } else {
        hostname = rest;
    }
    if (hostname.empty())
        throw std::invalid_argument("Invalid ICE server URL: " + url);
    if (!portText.empty()) {
        // The five-digit and digits-only checks run before std::stoul, so it cannot throw. "0" and
        // "70000" are rejected by the range checks.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(portText) == 0 || std::stoul(portText) > 65535)
            throw std::invalid_argument("Invalid ICE server URL: " + url);
        port = static_cast<std::uint16_t>(std::stoul(portText));
    }
    // Only the exact query "transport=tcp" switches to TCP; "transport=udp" or any other query
    // keeps UDP, and turns: always stays TLS.
    if (query == "transport=tcp" && relayType != RelayType::TurnTls)
        relayType = RelayType::TurnTcp;
}

IceServer::IceServer(std::string host, std::uint16_t p) : hostname(std::move(host)), port(p) {}

}  // namespace rtc
