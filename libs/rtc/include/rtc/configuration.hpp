#pragma once
// How a PeerConnection reaches its peers: ICE servers, port range, policy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]" or
    // "turns:host[:port]"; the default ports are 3478 and 5349. Throws
    // std::invalid_argument for anything else.
    IceServer(const std::string& url);
    IceServer(std::string hostname, std::uint16_t port);  // STUN

    std::string hostname;
    std::uint16_t port = 3478;
    Type type = Type::Stun;
    std::string username;
    std::string password;
    RelayType relayType = RelayType::TurnUdp;
};

enum class TransportPolicy { All = 0, Relay = 1 };

struct Configuration {
    std::vector<IceServer> iceServers;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
    std::uint16_t portRangeBegin = 1024;
    std::uint16_t portRangeEnd = 65535;
    bool disableAutoNegotiation = false;  // this layer never negotiates on its own
    std::optional<std::size_t> maxMessageSize;
};

}  // namespace rtc
