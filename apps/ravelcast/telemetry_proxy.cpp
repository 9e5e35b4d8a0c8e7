/*
 * Owns one UDP socket and a receive thread: start() spawns the thread, which hands each non-empty
 * datagram to the handler, and stop() clears the flag and joins it. Each receive records its
 * sender under m_peerMutex, and sendTo() reads that sender back under the same lock, so replies go
 * to whoever sent last.
 */
#include "telemetry_proxy.h"

#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "streamer_globals.h"
#include "tarvex/udp_socket.h"

TelemetryProxy::TelemetryProxy(int port, const std::string& bindAddress)
    : m_socket(std::make_unique<ServerUdp>(bindAddress, port))
{
    if (m_socket->open(SOCK_DGRAM, IPPROTO_UDP) < 0)
        throw std::runtime_error("socket fc client open");
    if (m_socket->setRecvTimeout(1000) < 0)
        throw std::runtime_error("socket fc client setRecvTimeout");
    if (m_socket->setSendTimeout(1000) < 0)
        throw std::runtime_error("socket fc client setSendTimeout");
}

TelemetryProxy::~TelemetryProxy()
{
    stop();
    m_socket->close();
}

void TelemetryProxy::setOnRecvCallback(Handler handler)
{
    m_handler = std::move(handler);
}

void TelemetryProxy::start()
{
    // A second start() while running finds the flag already set and returns, leaving one thread.
    if (m_running.exchange(true))
        return;
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "telemetry");  // for top -H and the benchmarks
        receiveLoop();
    });
}

void TelemetryProxy::stop()
{
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
}

int TelemetryProxy::port() const
{
    return m_socket->port();
}

int TelemetryProxy::sendTo(const void* data, unsigned length)
{
    sockaddr_in peer;
    {
        std::lock_guard lock(m_peerMutex);
        // Copied out so the lock is not held during the send.
        peer = m_lastPeer;
    }
    return m_socket->sendTo(data, length, peer);
}

int TelemetryProxy::recvFrom(void* buffer, unsigned size)
{
    sockaddr_in from{};
    const int n = m_socket->recvFrom(buffer, size, from);
    // A zero-length datagram also updates the peer, though the loop does not pass it to the
    // handler.
    if (n >= 0) {
        std::lock_guard lock(m_peerMutex);
        m_lastPeer = from;
    }
    return n;
}

void TelemetryProxy::receiveLoop()
{
    std::vector<unsigned char> buffer(kBufferSize);
    while (m_running) {
        std::fill(buffer.begin(), buffer.end(), 0);
        const int n = recvFrom(buffer.data(), kBufferSize);
        // Time-outs, errors, empty datagrams and a missing handler each pause 10 ms before the
        // next receive.
        if (n > 0 && m_handler)
            m_handler(buffer.data(), n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::unique_ptr<TelemetryProxy> telemetryProxy;
