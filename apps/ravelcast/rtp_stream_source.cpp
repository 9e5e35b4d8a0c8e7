#include "rtp_stream_source.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "rtp_sample.h"
#include "tarvex/logger.h"
#include "tarvex/udp_socket.h"

using tarvex::level;
using tarvex::Logger;

namespace {
// How often a receive waiting for the camera looks for an interrupt.
constexpr int kPollMs = 100;
}  // namespace

RtpStreamSource::RtpStreamSource(std::string address, std::uint16_t port)
    : m_socket(std::make_unique<ServerUdp>(address, port)), m_address(std::move(address))
{
}

RtpStreamSource::~RtpStreamSource()
{
    m_socket->close();
}

void RtpStreamSource::start()
{
    m_interrupted = false;
    m_socket->open(SOCK_DGRAM, IPPROTO_UDP);
}

void RtpStreamSource::stop()
{
    m_socket->close();
}

int RtpStreamSource::port() const
{
    return m_socket->port();
}

void RtpStreamSource::interrupt()
{
    m_interrupted = true;
}

void RtpStreamSource::loadNextSample()
{
    std::vector<std::byte> buffer(kBufferSize);
    for (;;) {
        // Wait in short slices so that interrupt() is seen; a closed socket
        // falls through to the receive, which reports it.
        const int fd = m_socket->fd();
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, kPollMs);
            if (m_interrupted)
                return;
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
        }
        const int n = m_socket->recv(buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 1) {
            Logger::log(level::err, "recv from %s:%u with error: %i", m_address.c_str(),
                        static_cast<unsigned>(m_socket->port()), n);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        buffer.resize(static_cast<std::size_t>(n));
        const auto taken = takeRtpPacket(buffer, kVideoSsrc);
        if (!taken) {
            buffer.resize(kBufferSize);
            continue;  // not an RTP packet: no sample
        }
        const std::uint64_t time = *taken;
        m_sampleDuration = time - m_sampleTime;
        m_sampleTime = time;
        m_sample = std::move(buffer);
        return;
    }
}
