#include "rtp_stream_source.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>

#include "rtp_sample.h"
#include "stream.h"
#include "tarvex/logger.h"
#include "tarvex/udp_socket.h"

using tarvex::level;
using tarvex::Logger;

namespace {
// How often a receive waiting for the camera looks for an interrupt.
constexpr int kPollMs = 100;
// Longer time-outs wait for the camera without a deadline (an audio source
// without files has its next sample due in half a million years).
constexpr std::uint64_t kNoDeadline = 24ull * 3600 * 1000000;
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
    // A packet of an earlier run is stale, and its time is on the old line.
    m_sample.clear();
    m_sampleTime = 0;
    m_sampleDuration = 0;
    m_startedAt = nowMicroseconds();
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
    loadNextSampleWithin(kNoDeadline);
}

bool RtpStreamSource::loadNextSampleWithin(std::uint64_t timeoutUs)
{
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (timeoutUs < kNoDeadline)
        deadline = Clock::now() + std::chrono::microseconds(timeoutUs);
    // A byte more than a sample may hold: a datagram that fills the buffer
    // was cut short by the receive.
    const std::size_t room = kBufferSize + 1;
    std::vector<std::byte> buffer(room);
    for (;;) {
        // Wait in short slices so that interrupt() is seen; a closed socket
        // falls through to the receive, which reports it.
        const int fd = m_socket->fd();
        if (fd >= 0) {
            int sliceMs = kPollMs;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                sliceMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, kPollMs));
            }
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, sliceMs);
            if (m_interrupted)
                return false;
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                if (deadline && Clock::now() >= *deadline)
                    return false;
                continue;
            }
        }
        const int n = m_socket->recv(buffer.data(), static_cast<unsigned>(room));
        if (n == 0)
            continue;  // an empty datagram: no sample, and no fault of the socket
        if (n < 0) {
            Logger::log(level::err, "recv from %s:%u with error: %i", m_address.c_str(),
                        static_cast<unsigned>(m_socket->port()), n);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        }
        if (static_cast<std::size_t>(n) > kBufferSize) {
            // Cut short, the packet would reach viewers as a broken one.
            Logger::log(level::debug, "RTP datagram longer than %u bytes dropped", static_cast<unsigned>(kBufferSize));
            continue;
        }
        buffer.resize(static_cast<std::size_t>(n));
        if (!takeRtpPacket(buffer, kVideoSsrc)) {
            buffer.resize(room);
            continue;  // not an RTP packet: no sample
        }
        const std::uint64_t time = nowMicroseconds() - m_startedAt;
        m_sampleDuration = time - m_sampleTime;
        m_sampleTime = time;
        m_sample = std::move(buffer);
        return true;
    }
}
