#include "impl/websocket_url.hpp"

#include <stdexcept>

namespace rtc::impl {

ClientTarget parseWebSocketUrl(const std::string& url)
{
    ClientTarget out;
    std::string rest;
    if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else if (url.rfind("wss://", 0) == 0) {
        out.secure = true;
        rest = url.substr(6);
    } else {
        throw std::invalid_argument("Invalid WebSocket URL: " + url);
    }
    const auto targetStart = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, targetStart);
    if (targetStart != std::string::npos) {
        out.target = rest.substr(targetStart);
        // A target that is only a fragment is dropped and then falls back to "/".
        if (out.target[0] == '#')
            out.target.clear();
        else if (auto hash = out.target.find('#'); hash != std::string::npos)
            out.target.resize(hash);  // fragments never go on the wire
        if (!out.target.empty() && out.target[0] == '?')
            out.target = "/" + out.target;
    }
    if (out.target.empty())
        out.target = '/';  // not "/": gcc 12 at -O3 reports a false overlap (-Wrestrict) there
    // The last '@' counts, so an '@' inside user info does not cut the host.
    if (auto at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);  // user info is not sent
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            throw std::invalid_argument("Invalid WebSocket URL: " + url);
        // The brackets are stripped: "[::1]:8080" gives host "::1" and port "8080"; the handshake
        // puts them back.
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                throw std::invalid_argument("Invalid WebSocket URL: " + url);
            portText = authority.substr(close + 2);
        }
    } else if (auto colon = authority.find(':'); colon != std::string::npos) {
        // The first colon splits, so "a:b:c" yields port "b:c", which the digit check refuses.
        out.host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    } else {
        out.host = authority;
    }
    if (out.host.empty())
        throw std::invalid_argument("Invalid WebSocket URL: " + url);
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(portText) == 0 || std::stoul(portText) > 65535)
            throw std::invalid_argument("Invalid WebSocket URL: " + url);
        out.port = portText;
    } else {
        out.port = out.secure ? "443" : "80";
    }
    // Spaces and control characters in the target are refused.
    for (char c : out.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            throw std::invalid_argument("Invalid WebSocket URL: " + url);
    return out;
}

}  // namespace rtc::impl
