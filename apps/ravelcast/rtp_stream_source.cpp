#include "rtp_stream_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// errno of binding a datagram socket to the address and port; 0 when it
// binds. A trial of our own leaves no line in the log, so trying every
// second does not repeat the socket layer's error line.
int bindErrorOf(const std::string& address, std::uint16_t port)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
        return EINVAL;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return errno;
    const int error = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}
}  // namespace

RtpStreamSource::RtpStreamSource(std::string address, std::uint16_t port)
    : m_socket(std::make_unique<ServerUdp>(address, port)), m_address(std::move(address)), m_port(port)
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
    std::lock_guard lock(m_bindMutex);
    m_started = true;
    bind();
}

void RtpStreamSource::stop()
{
    std::lock_guard lock(m_bindMutex);
    m_started = false;
    m_socket->close();
}

bool RtpStreamSource::bind()
{
    m_lastBindAttempt = Clock::now();
    int error = bindErrorOf(m_address, m_port);
    if (error == 0) {
        if (m_socket->open(SOCK_DGRAM, IPPROTO_UDP) == 0) {
            if (m_bindError.exchange(0) != 0)
                Logger::log(level::info, "RTP source bound to %s:%u", m_address.c_str(), static_cast<unsigned>(m_port));
            return true;
        }
        error = EADDRINUSE;  // taken between the trial and the bind; the socket layer logged it
    }
    if (m_bindError.exchange(error) != error)
        Logger::log(level::err, "RTP source cannot bind %s:%u: %s; trying again every %lld s", m_address.c_str(),
                    static_cast<unsigned>(m_port), std::strerror(error), static_cast<long long>(kBindRetry.count()));
    return false;
}

bool RtpStreamSource::waitUntilBound(const std::optional<Clock::time_point>& deadline)
{
    for (;;) {
        Clock::time_point retryAt;
        {
            std::lock_guard lock(m_bindMutex);
            if (!m_started || m_socket->isOpen())
                return true;
            if (Clock::now() >= m_lastBindAttempt + kBindRetry && bind())
                return true;
            retryAt = m_lastBindAttempt + kBindRetry;
        }
        if (m_interrupted)
            return false;
        const auto until = deadline ? std::min(*deadline, retryAt) : retryAt;
        const auto now = Clock::now();
        if (deadline && now >= *deadline)
            return false;
        // Short slices, so that interrupt() is seen as in a receive.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(kPollMs)));
    }
}

std::string RtpStreamSource::fault() const
{
    const int error = m_bindError;
    if (error == 0)
        return {};
    return "Unbound (" + m_address + ":" + std::to_string(m_port) + ": " + std::strerror(error) + ")";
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
    std::optional<Clock::time_point> deadline;
    if (timeoutUs < kNoDeadline)
        deadline = Clock::now() + std::chrono::microseconds(timeoutUs);
    // A byte more than a sample may hold: a datagram that fills the buffer
    // was cut short by the receive.
    const std::size_t room = kBufferSize + 1;
    std::vector<std::byte> buffer(room);
    for (;;) {
        if (!waitUntilBound(deadline))
            return false;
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
