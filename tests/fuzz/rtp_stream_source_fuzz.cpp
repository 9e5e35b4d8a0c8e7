// Datagrams on the camera's RTP port through the video source's own receive
// path: a loopback UDP socket sends them, one at a time, to the source bound
// on 127.0.0.1, and each sample goes on through a viewer's video handler
// chain (sender reports, the store NACKs are answered from) as the sample
// handler sends it; a NACK for it brings it back.
//
// Whatever the lengths, marker bits, timestamps and sequence numbers: a
// datagram of at least an RTP header and at most the source's buffer is the
// next sample, byte for byte but the viewers' SSRC, with a time that never
// goes back; anything shorter (an empty one included) or longer is no sample
// and leaves the last one as it was.
//
// Input: datagrams, each a two-byte big-endian length (modulo 2304, so some
// exceed the source's 2048-byte buffer) and that many bytes, the last one
// cut short by the end of the input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_quiet_logger.h"
#include "rtc/rtc.hpp"
#include "rtp_stream_source.h"
#include "stream_manager.h"

namespace {

constexpr std::size_t kLengthRange = 2304;
constexpr std::uint64_t kArrivalUs = 1000000;  // a datagram sent on loopback is in long before

struct Lab {
    RtpStreamSource source{"127.0.0.1", 0};
    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::shared_ptr<rtc::RtpPacketizationConfig> config =
        std::make_shared<rtc::RtpPacketizationConfig>(RtpStreamSource::kVideoSsrc, "video-stream", 96, 90000, 0);
    std::shared_ptr<rtc::RtcpSrReporter> reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    std::shared_ptr<rtc::MediaHandler> chain = std::make_shared<rtc::MediaHandler>();

    Lab()
    {
        if (sender < 0)
            __builtin_trap();
        chain->addToChain(reporter);
        chain->addToChain(std::make_shared<rtc::RtcpNackResponder>(rtc::RtcpNackResponder::DefaultMaxSize));
    }
};

Lab& lab()
{
    static Lab* const instance = new Lab;
    return *instance;
}

void sendTo(int sender, int port, const std::uint8_t* bytes, std::size_t size)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::sendto(sender, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(size))
        __builtin_trap();
}

// What the sample handler does with a viewer's video sample: the track's
// timestamp from the sample time (stampSample), then the handler chain,
// which passes the sample on unchanged (a sender report may follow it) and
// stores it, so that the viewer's NACK for its sequence number brings it
// back once.
void sendThroughChain(Lab& state, std::uint64_t sampleTime, const std::vector<std::byte>& sample)
{
    stampSample(*state.reporter, sampleTime);
    rtc::message_vector out{rtc::binary(sample)};
    state.chain->outgoingChain(out, [](rtc::binary) {});
    if (out.empty() || out[0] != sample)
        __builtin_trap();
    for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i].size() < 2 || out[i][1] != std::byte{200})
            __builtin_trap();

    // A payload type in RTCP's range (RFC 5761) makes the chain take the
    // sample for RTCP: neither counted nor stored.
    if (rtc::isRtcp(sample.data(), sample.size()))
        return;
    const std::byte seqHigh = sample[2];
    const std::byte seqLow = sample[3];
    const rtc::binary nack{std::byte{0x81}, std::byte{205}, std::byte{0},    std::byte{3},
                           std::byte{0},    std::byte{0},   std::byte{0},    std::byte{1},
                           std::byte{0},    std::byte{0},   std::byte{0},    std::byte{RtpStreamSource::kVideoSsrc},
                           seqHigh,         seqLow,         std::byte{0},    std::byte{0}};
    rtc::message_vector in{nack};
    int resent = 0;
    state.chain->incomingChain(in, [&](rtc::binary packet) {
        if (packet != sample)
            __builtin_trap();
        ++resent;
    });
    if (resent != 1)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Lab& state = lab();
    RtpStreamSource& source = state.source;
    source.start();
    const int port = source.port();
    if (port <= 0)
        __builtin_trap();

    std::vector<std::byte> last;  // the source's sample: none after start()
    std::uint64_t lastTime = 0;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t wanted = ((std::size_t(data[at]) << 8 | data[at + 1]) % kLengthRange);
        at += 2;
        const std::size_t length = std::min(wanted, size - at);
        const std::uint8_t* datagram = data + at;
        at += length;
        sendTo(state.sender, port, datagram, length);

        if (length < 12 || length > RtpStreamSource::kBufferSize) {
            // Taken off the socket at once, or by the next receive: never a sample.
            if (source.loadNextSampleWithin(0) || source.getSample() != last)
                __builtin_trap();
            continue;
        }
        if (!source.loadNextSampleWithin(kArrivalUs))
            __builtin_trap();
        const auto sample = source.getSample();
        const std::uint8_t ssrc[4] = {0, 0, 0, RtpStreamSource::kVideoSsrc};
        if (sample.size() != length || std::memcmp(sample.data(), datagram, 8) != 0 ||
            std::memcmp(sample.data() + 8, ssrc, 4) != 0 ||
            std::memcmp(sample.data() + 12, datagram + 12, length - 12) != 0)
            __builtin_trap();
        const std::uint64_t time = source.getSampleTime();
        if (time < lastTime || source.getSampleDuration() != time - lastTime)
            __builtin_trap();
        lastTime = time;
        last = sample;
        sendThroughChain(state, time, sample);
    }
    // Nothing is left for the source: every short datagram was dropped.
    if (source.loadNextSampleWithin(0) || source.getSample() != last)
        __builtin_trap();
    source.stop();
    return 0;
}
