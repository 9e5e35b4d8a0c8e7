// WebSocket and ICE server URLs come from the settings and from the server's
// configuration: parsing either must throw std::invalid_argument or give
// parts that are pieces of the text and obey the URL's rules.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "impl/websocket_url.hpp"
#include "rtc/configuration.hpp"

namespace {

// True when part occurs anywhere in text; an empty part always counts, so an absent username or
// password passes.
bool within(const std::string& part, const std::string& text)
{
    return text.find(part) != std::string::npos;
}

// Digits are checked before std::stoul, so it cannot throw; "080" passes as 80, while "0" and
// "65536" fail the range.
bool validPort(const std::string& port)
{
    return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
           std::stoul(port) >= 1 && std::stoul(port) <= 65535;
}

void checkWebSocketUrl(const std::string& text)
{
    rtc::impl::ClientTarget target;
    // Rejection by std::invalid_argument is allowed; any other exception escapes and ends the run.
    try {
        target = rtc::impl::parseWebSocketUrl(text);
    } catch (const std::invalid_argument&) {
        return;
    }
    if (target.secure != (text.rfind("wss://", 0) == 0) || (!target.secure && text.rfind("ws://", 0) != 0))
        __builtin_trap();
    if (target.host.empty() || !within(target.host, text) || !validPort(target.port))
        __builtin_trap();
    if (target.target.empty() || target.target[0] != '/' || target.target.find('#') != std::string::npos)
        __builtin_trap();
    // The unsigned cast lets bytes above 0x7f through, while spaces, control bytes and DEL trap.
    for (char c : target.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            __builtin_trap();
}

void checkIceServerUrl(const std::string& text)
{
    try {
        const rtc::IceServer server(text);
        const bool stun = text.rfind("stun:", 0) == 0;
        if (server.hostname.empty() || !within(server.hostname, text) || server.port == 0)
            __builtin_trap();
        // Stun type must match a "stun:" prefix exactly.
        if ((server.type == rtc::IceServer::Type::Stun) != stun)
            __builtin_trap();
        if (!within(server.username, text) || !within(server.password, text))
            __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkWebSocketUrl(text);
    checkIceServerUrl(text);
    return 0;
}
