#pragma once
// The camera's RTP packets as the restreamer sends them, one datagram per
// sample, with the SSRC replaced by the viewers' video SSRC. The socket is
// bound to the address the stream description names (the restreamer sends
// to loopback), so no one outside the aircraft can put packets into the
// picture. A datagram shorter than an RTP header is not a sample, nor is one
// longer than kBufferSize (it would go out cut short).
//
// A sample's time is when it arrived, in microseconds since start(): the
// pump sends a packet as soon as it is in, whatever clock and origin the
// camera's RTP timestamps have, so the audio beside it keeps its own time.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "stream_source.h"

class ServerUdp;

class RtpStreamSource final : public StreamSource {
public:
    static constexpr std::uint32_t kVideoSsrc = 42;
    static constexpr std::size_t kBufferSize = 2048;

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

private:
    std::vector<std::byte> m_sample;
    std::unique_ptr<ServerUdp> m_socket;
    std::uint64_t m_sampleDuration = 0;
    std::uint64_t m_sampleTime = 0;
    std::string m_address;
    std::uint64_t m_startedAt = 0;
    std::atomic<bool> m_interrupted{false};
};
