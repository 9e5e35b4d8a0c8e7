// The track handler chain: the Opus packetizer, sender reports and NACK
// answers, on packets built here byte by byte.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/rtc.hpp"

namespace {

rtc::binary rtpPacket(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload)
{
    rtc::binary p(12 + payload, std::byte{0xAB});
    auto* h = reinterpret_cast<rtc::RtpHeader*>(p.data());
    h->prepareHeader();
    h->setPayloadType(96);
    h->setSeqNumber(seq);
    h->setTimestamp(1000);
    h->setSsrc(ssrc);
    return p;
}

std::uint32_t be32(const rtc::binary& p, std::size_t at)
{
    return (std::to_integer<std::uint32_t>(p[at]) << 24) | (std::to_integer<std::uint32_t>(p[at + 1]) << 16) |
           (std::to_integer<std::uint32_t>(p[at + 2]) << 8) | std::to_integer<std::uint32_t>(p[at + 3]);
}

// Generic NACK (RFC 4585 6.2.1) for `mediaSsrc`: one (pid, blp) pair per entry.
rtc::binary nack(std::uint32_t mediaSsrc, std::vector<std::pair<std::uint16_t, std::uint16_t>> entries)
{
    rtc::binary p;
    auto put = [&p](std::uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            p.push_back(static_cast<std::byte>(v >> (8 * i)));
    };
    put(0x81, 1);
    put(205, 1);
    put(2 + entries.size(), 2);
    put(1, 4);
    put(mediaSsrc, 4);
    for (auto [pid, blp] : entries) {
        put(pid, 2);
        put(blp, 2);
    }
    return p;
}

std::vector<std::uint16_t> answeredSequences(rtc::RtcpNackResponder& responder, rtc::binary request)
{
    std::vector<std::uint16_t> resent;
    rtc::message_vector in{std::move(request)};
    responder.incoming(in, [&](rtc::binary p) { resent.push_back(reinterpret_cast<rtc::RtpHeader*>(p.data())->seqNumber()); });
    return resent;
}

// A responder that sent sequence numbers 65530..5 (wrapping) and keeps 8.
std::unique_ptr<rtc::RtcpNackResponder> responderAfterSending()
{
    auto responder = std::make_unique<rtc::RtcpNackResponder>(8);
    rtc::message_vector out;
    for (std::uint16_t seq = 65530; seq != 6; ++seq)  // wraps around
        out.push_back(rtpPacket(seq, 42, 100));
    responder->outgoing(out, nullptr);
    EXPECT_EQ(out.size(), 12u) << "outgoing packets pass unchanged";
    EXPECT_EQ(responder->stored(), 8u) << "only the last 8 are kept";
    return responder;
}

TEST(NackResponder, ResendsExactlyTheRequestedStoredPackets)
{

    struct Case {
        const char* what;
        rtc::binary request;
        std::vector<std::uint16_t> expected;
    };
    const Case cases[] = {
        {"one packet", nack(42, {{2, 0}}), {2}},
        {"bitmask across the wrap", nack(42, {{65535, 0b101}}), {65535, 0, 2}},  // bit i: pid + i + 1
        {"two entries", nack(42, {{0, 0}, {5, 0}}), {0, 5}},
        {"evicted or never sent", nack(42, {{65530, 0}, {100, 0}}), {}},
        {"another stream's SSRC", nack(7, {{2, 0}}), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answeredSequences(*responderAfterSending(), c.request), c.expected) << c.what;

    const auto responder = responderAfterSending();
    // Truncated or non-NACK RTCP is ignored without reading past its end.
    auto truncated = nack(42, {{2, 0}});
    truncated.resize(14);
    EXPECT_TRUE(answeredSequences(*responder, truncated).empty());
    auto pli = nack(42, {{2, 0}});
    pli[0] = std::byte{0x81};
    pli[1] = std::byte{206};
    EXPECT_TRUE(answeredSequences(*responder, pli).empty());
}

// One NACK that names the same few packets hundreds of times (what a
// broken or hostile viewer sends) gets each packet once, and asking again
// within 100 ms gets nothing more.
TEST(NackResponder, ResendsAPacketOncePerNackAndAtMostEvery100Ms)
{
    const auto responder = responderAfterSending();
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;
    for (int i = 0; i < 297; ++i)
        entries.push_back({static_cast<std::uint16_t>(65535 + i % 3), 0xFFFF});  // 65535..5 and beyond
    const auto request = nack(42, entries);
    const std::vector<std::uint16_t> stored = {65534, 65535, 0, 1, 2, 3, 4, 5};
    auto first = answeredSequences(*responder, request);
    std::sort(first.begin(), first.end());
    auto expected = stored;
    expected.erase(expected.begin());  // 65534 is not named
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(first, expected);
    EXPECT_TRUE(answeredSequences(*responder, request).empty()) << "again within 100 ms";
    EXPECT_TRUE(answeredSequences(*responder, nack(42, {{65534, 0}})) == std::vector<std::uint16_t>{65534})
        << "a packet not sent yet is not held back by the others";
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(answeredSequences(*responder, nack(42, {{2, 0}, {2, 0}})), std::vector<std::uint16_t>{2});
}

// Numbers out of order or with gaps (a packetizer restarted, packets of
// another sender on the chain): every kept packet is still found, the oldest
// sent is the one dropped, and a number sent again replaces its packet.
TEST(NackResponder, FindsPacketsSentOutOfOrder)
{
    rtc::RtcpNackResponder responder(4);
    rtc::message_vector out;
    for (std::uint16_t seq : {10, 12, 11, 30, 7})  // 10 is dropped for 7
        out.push_back(rtpPacket(seq, 42, 100));
    out.push_back(rtpPacket(30, 42, 50));  // again: replaces, drops nothing
    responder.outgoing(out, nullptr);
    EXPECT_EQ(responder.stored(), 4u);
    auto resent = answeredSequences(responder, nack(42, {{7, 0}, {10, 0b11}, {30, 0}}));
    std::sort(resent.begin(), resent.end());
    EXPECT_EQ(resent, (std::vector<std::uint16_t>{7, 11, 12, 30}));
    std::size_t size = 0;
    rtc::message_vector in{nack(42, {{30, 0}})};
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    responder.incoming(in, [&](rtc::binary p) { size = p.size(); });
    EXPECT_EQ(size, rtpPacket(30, 42, 50).size()) << "the packet sent last under that number";

    // In order again: the whole ring numbered one after the other.
    rtc::message_vector more;
    for (std::uint16_t seq = 100; seq < 110; ++seq)
        more.push_back(rtpPacket(seq, 42, 100));
    responder.outgoing(more, nullptr);
    EXPECT_EQ(answeredSequences(responder, nack(42, {{105, 0xFFFF}, {30, 0}})),
              (std::vector<std::uint16_t>{106, 107, 108, 109}));
}

TEST(OpusPacketizer, WrapsFramesWithTheConfiguredIdentityAndTime)
{
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(2, "audio-stream", 111, 48000);
    const auto firstSeq = config->sequenceNumber;
    EXPECT_EQ(config->timestamp, config->startTimestamp);
    rtc::OpusRtpPacketizer packetizer(config);
    config->timestamp = config->startTimestamp + 960;
    rtc::message_vector frames{rtc::binary(40, std::byte{1}), rtc::binary(3, std::byte{2})};
    packetizer.outgoing(frames, nullptr);
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto* h = reinterpret_cast<const rtc::RtpHeader*>(frames[i].data());
        EXPECT_EQ(h->version(), 2);
        EXPECT_EQ(h->payloadType(), 111);
        EXPECT_EQ(h->ssrc(), 2u);
        EXPECT_EQ(h->timestamp(), config->startTimestamp + 960);
        EXPECT_EQ(h->seqNumber(), static_cast<std::uint16_t>(firstSeq + i));
    }
    EXPECT_EQ(frames[0].size(), 52u);
    EXPECT_EQ(frames[1][12], std::byte{2});
}

TEST(SrReporter, CountsWhatPassesAndReportsWhenAsked)
{
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(42, "video-stream", 96, 90000);
    auto chain = std::make_shared<rtc::MediaHandler>();
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    chain->addToChain(reporter);
    chain->addToChain(std::make_shared<rtc::RtcpNackResponder>());

    rtc::message_vector out{rtpPacket(1, 42, 100), rtpPacket(2, 42, 50)};
    chain->outgoingChain(out, nullptr);
    EXPECT_EQ(out.size(), 2u) << "no report unless asked";
    EXPECT_EQ(reporter->packetCount(), 2u);
    EXPECT_EQ(reporter->octetCount(), 150u);

    config->timestamp = config->startTimestamp + config->secondsToTimestamp(2.0);
    reporter->setNeedsToReport();
    out = {rtpPacket(3, 42, 10)};
    chain->outgoingChain(out, nullptr);
    ASSERT_EQ(out.size(), 2u);
    const auto& sr = out[1];
    ASSERT_TRUE(rtc::isRtcp(sr.data(), sr.size()));
    EXPECT_EQ(std::to_integer<int>(sr[1]), 200);
    const std::size_t srLength = (static_cast<std::size_t>(be32(sr, 0) & 0xFFFF) + 1) * 4;
    EXPECT_EQ(srLength, 28u);
    EXPECT_EQ(be32(sr, 4), 42u);
    EXPECT_EQ(be32(sr, 16), config->timestamp);
    EXPECT_EQ(be32(sr, 20), 3u);
    EXPECT_EQ(be32(sr, 24), 160u);
    // SDES with the CNAME follows, its length matching the bytes present.
    EXPECT_EQ(std::to_integer<int>(sr[srLength + 1]), 202);
    EXPECT_EQ((static_cast<std::size_t>(be32(sr, srLength) & 0xFFFF) + 1) * 4, sr.size() - srLength);
    const std::string cname(reinterpret_cast<const char*>(sr.data()) + srLength + 10, 12);
    EXPECT_EQ(cname, "video-stream");
    EXPECT_EQ(reporter->lastReportedTimestamp(), config->timestamp);
    EXPECT_DOUBLE_EQ(config->timestampToSeconds(config->timestamp - reporter->lastReportedTimestamp()), 0.0);

    // The report itself is not stored for retransmission, and asking once reports once.
    out = {rtpPacket(4, 42, 10)};
    chain->outgoingChain(out, nullptr);
    EXPECT_EQ(out.size(), 1u);
}

TEST(RtpPacketizationConfig, ConvertsSecondsAndWrapsTheClock)
{
    EXPECT_EQ(rtc::RtpPacketizationConfig::secondsToTimestamp(1.0, 90000), 90000u);
    EXPECT_EQ(rtc::RtpPacketizationConfig::secondsToTimestamp(0.02, 48000), 960u);
    // 2^32 / 90000 s later the clock is back where it started.
    EXPECT_EQ(rtc::RtpPacketizationConfig::secondsToTimestamp(4294967296.0 / 90000 + 1.0, 90000), 90000u);
    EXPECT_DOUBLE_EQ(rtc::RtpPacketizationConfig::timestampToSeconds(45000, 90000), 0.5);
}

}  // namespace
