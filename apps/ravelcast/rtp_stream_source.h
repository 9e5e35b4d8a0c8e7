#pragma once
// The camera's RTP packets as the restreamer sends them, one datagram per
// sample, with the SSRC replaced by the viewers' video SSRC. The socket is
// bound to the address the stream description names (the restreamer sends
// to loopback), so no one outside the aircraft can put packets into the
// picture. A datagram shorter than an RTP header is not a sample, nor is one
// longer than kBufferSize (it would go out cut short).
//
// An address this machine does not have (a description written for another
// host) cannot be bound: the source logs that once, with the address, and
// tries again every kBindRetry while loads wait as they would for a silent
// camera, so it comes up once the address is added to an interface.
//
// A sample's time is when it arrived, in microseconds since start(): the
// pump sends a packet as soon as it is in, whatever clock and origin the
// camera's RTP timestamps have, so the audio beside it keeps its own time.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "stream_source.h"

class ServerUdp;

class RtpStreamSource final : public StreamSource {
public:
    static constexpr std::uint32_t kVideoSsrc = 42;
    static constexpr std::size_t kBufferSize = 2048;
    static constexpr std::chrono::seconds kBindRetry{1};

    RtpStreamSource(std::string address, std::uint16_t port);
    ~RtpStreamSource();

    void start() override;
    void stop() override;
    // Blocks until a datagram arrives (or the socket is closed).
    void loadNextSample() override;
    // False after a receive error or the interrupt, too.
    bool loadNextSampleWithin(std::uint64_t timeoutUs) override;
    std::uint64_t getSampleTime() override { return m_sampleTime; }
    std::uint64_t getSampleDuration() override { return m_sampleDuration; }
    std::vector<std::byte> getSample() override { return m_sample; }

    // The bound port; 0 while stopped.
    int port() const;
    // Ends a receive waiting in loadNextSample() (within 100 ms) and every
    // later one until the next start(); the sample stays as it was. start()
    // begins a new time line with no sample.
    void interrupt() override;
    // "Unbound (<address>:<port>: <reason>)" after a failed bind, until a
    // bind succeeds; empty otherwise.
    std::string fault() const override;

private:
    using Clock = std::chrono::steady_clock;

    // Binds the socket (m_bindMutex held); a failure is logged when it
    // differs from the last one. True once bound.
    bool bind();
    // While started and unbound: tries again every kBindRetry. False at the
    // deadline or the interrupt; true once bound, or when stopped (the
    // receive then reports the closed socket).
    bool waitUntilBound(const std::optional<Clock::time_point>& deadline);

    std::vector<std::byte> m_sample;
    std::unique_ptr<ServerUdp> m_socket;
    std::uint64_t m_sampleDuration = 0;
    std::uint64_t m_sampleTime = 0;
    std::string m_address;
    std::uint16_t m_port;
    std::uint64_t m_startedAt = 0;
    std::atomic<bool> m_interrupted{false};
    // start() and stop() on one thread, a retried bind on the pump's.
    std::mutex m_bindMutex;
    bool m_started = false;
    Clock::time_point m_lastBindAttempt{};
    // errno of the last failed bind; 0 once bound.
    std::atomic<int> m_bindError{0};
};
