#pragma once
// Where a WebSocket client connects, read from its ws:// or wss:// url.

#include <string>

namespace rtc::impl {

struct ClientTarget {
    bool secure = false;
    std::string host;  // without brackets for IPv6
    std::string port;
    std::string target;  // raw request target, starts with "/"
};

// Splits a ws:// or wss:// url; throws std::invalid_argument when malformed.
ClientTarget parseWebSocketUrl(const std::string& url);

}  // namespace rtc::impl
