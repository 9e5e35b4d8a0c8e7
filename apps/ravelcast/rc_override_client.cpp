/*
 * Wraps one UDP client socket to a fixed host and port. The constructor opens it and sets its send
 * and receive timeouts, throwing on the first step that fails. send and recv pass bytes through
 * unchanged and return the socket layer's result as it is.
 */
#include "rc_override_client.h"

#include <sys/socket.h>

#include <netinet/in.h>

#include <stdexcept>

#include "streamer_globals.h"
#include "tarvex/udp_socket.h"

// Each setup step's negative result becomes a distinct exception message, so the log shows which
// step failed.
RcOverrideClient::RcOverrideClient(const std::string& host, int port) : m_socket(std::make_unique<ClientUdp>(host, port))
{
    if (m_socket->open(SOCK_DGRAM, IPPROTO_UDP) < 0)
        throw std::runtime_error("socket rc override client open");
    if (m_socket->setRecvTimeout(1000) < 0)
        throw std::runtime_error("socket rc override client setRecvTimeout");
    if (m_socket->setSendTimeout(1000) < 0)
        throw std::runtime_error("socket rc override client setSendTimeout");
}

RcOverrideClient::~RcOverrideClient()
{
    m_socket->close();
}

int RcOverrideClient::send(const void* data, unsigned length)
{
    return m_socket->send(data, length);
}

int RcOverrideClient::recv(void* buffer, unsigned size)
{
    return m_socket->recv(buffer, size);
}

// Process-wide client; starts empty.
std::unique_ptr<RcOverrideClient> rcOverrideClient;
