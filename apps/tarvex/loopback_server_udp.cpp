#include "loopback_server_udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

LoopbackServerUdp::LoopbackServerUdp(int port) : m_port(port) {}

LoopbackServerUdp::~LoopbackServerUdp() = default;

int LoopbackServerUdp::open(int type, int protocol)
{
    if (Socket::open(type, protocol) < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(m_port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a bind failure the descriptor is closed again and -1 returned, so the connect thread
    // retries the open on its next pass.
    if (::bind(fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        Logger::log(level::err, "bind: %s(%i)\n", std::strerror(error), error);
        Socket::close();
        return -1;
    }
    Logger::log(level::debug, "Server listening on 127.0.0.1:%d\n", m_port);
    return 0;
}

int LoopbackServerUdp::close()
{
    {
        std::lock_guard<std::mutex> lock(m_peer_mutex);
        // Forgotten so that a reopened socket does not reply to an earlier sender.
        m_peer = sockaddr_in{};
    }
    return Socket::close();
}

int LoopbackServerUdp::send(const void* data, unsigned length)
{
    sockaddr_in peer;
    {
        std::lock_guard<std::mutex> lock(m_peer_mutex);
        // Copied under the lock so a concurrent recv cannot change the address mid-send.
        peer = m_peer;
    }
    return sendTo(data, length, peer);
}

int LoopbackServerUdp::recv(void* buffer, unsigned size)
{
    sockaddr_in from{};
    const int received = recvFrom(buffer, size, from);
    // Only a successful receive updates the peer; a timeout or error keeps the previous one.
    if (received >= 0) {
        std::lock_guard<std::mutex> lock(m_peer_mutex);
        m_peer = from;
    }
    return received;
}
