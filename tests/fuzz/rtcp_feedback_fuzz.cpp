// RTCP from a viewer (NACKs, receiver reports, anything at all) runs through
// a track's handler chain, sender reports and NACK answers: it must neither
// crash nor read past the packet, and a NACK may only bring back packets that
// were stored for that stream, each at most once per message.
#include <cstdint>
#include <memory>
#include <set>

#include "rtc/rtc.hpp"

namespace {

constexpr std::uint32_t kSsrc = 42;
constexpr std::uint16_t kFirst = 65500;  // the stored sequence numbers wrap
constexpr int kStored = 64;

rtc::binary rtpPacket(std::uint16_t seq, std::uint32_t ssrc)
{
    rtc::binary p(40, std::byte{0x5A});
    auto* h = reinterpret_cast<rtc::RtpHeader*>(p.data());
    h->prepareHeader();
    h->setPayloadType(96);
    h->setSeqNumber(seq);
    h->setSsrc(ssrc);
    return p;
}

bool stored(std::uint16_t seq)
{
    return static_cast<std::uint16_t>(seq - kFirst) < kStored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "video", 96, 90000);
    auto chain = std::make_shared<rtc::MediaHandler>();
    chain->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
    chain->addToChain(std::make_shared<rtc::RtcpNackResponder>(kStored));
    rtc::message_vector out;
    for (int i = 0; i < kStored; ++i)
        out.push_back(rtpPacket(static_cast<std::uint16_t>(kFirst + i), kSsrc));
    chain->outgoingChain(out, [](rtc::binary) {});

    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    rtc::message_vector in{rtc::binary(bytes, bytes + size)};
    std::set<std::uint16_t> resent;
    chain->incomingChain(in, [&](rtc::binary packet) {
        if (packet.size() != 40)
            __builtin_trap();
        const auto* h = reinterpret_cast<const rtc::RtpHeader*>(packet.data());
        if (h->ssrc() != kSsrc || !stored(h->seqNumber()) || !resent.insert(h->seqNumber()).second)
            __builtin_trap();
    });
    return 0;
}
