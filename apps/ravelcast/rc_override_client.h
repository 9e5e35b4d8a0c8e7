#pragma once
// The viewers' joystick bytes to the flight-link client, one datagram per
// message, unchanged. Any number of viewers may send at once.

#include <memory>
#include <string>

class ClientUdp;

class RcOverrideClient final {
public:
    // Throws std::runtime_error when the socket cannot be set up.
    RcOverrideClient(const std::string& host, int port);
    ~RcOverrideClient();

    int send(const void* data, unsigned length);
    int recv(void* buffer, unsigned size);

private:
    std::unique_ptr<ClientUdp> m_socket;
};
