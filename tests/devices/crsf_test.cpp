#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tarvex/crsf_parser.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::LogCapture;

const Bytes kHeartbeat = {0xC8, 0x04, 0x0B, 0x00, 0x00, 0xB6};

// A valid frame of the given type and payload.
Bytes frame(uint8_t type, const Bytes& payload, uint8_t address = 0xC8)
{
    Bytes f = {address, static_cast<uint8_t>(payload.size() + 2), type};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(crsf_crc8().calc(f.data() + 2, static_cast<uint16_t>(payload.size() + 1)));
    return f;
}

struct Collector {
    CrsfParser parser;
    std::vector<Bytes> frames;
    Collector()
    {
        parser.setOnReadyCallback([this](const crsf_header_s* h) {
            const auto* p = reinterpret_cast<const uint8_t*>(h);
            frames.emplace_back(p, p + h->frame_size + 2);
        });
    }
    void feed(const Bytes& b) { parser.parse(b.data(), static_cast<int>(b.size())); }
};

TEST(CrsfCrc, Crc8OfPolynomialD5IsDvbS2)
{
    const GENERIC_CRC8 crc(0xD5);
    const std::string digits = "123456789";
    EXPECT_EQ(crc.calc(reinterpret_cast<const uint8_t*>(digits.data()), 9), 0xBC);
    const uint8_t head[] = {0x00, 0xD5, 0x7F, 0xAA, 0xFE, 0x2B, 0x81, 0x54};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(crc.calc(static_cast<uint8_t>(i)), head[i]) << i;
    EXPECT_EQ(crc.calc(nullptr, 0), 0);
}

TEST(CrsfCrc, TwoByteCrcOfAnyWidth)
{
    std::string digits = "123456789";
    auto* d = reinterpret_cast<uint8_t*>(digits.data());
    struct {
        uint8_t bits;
        uint16_t poly;
        uint16_t init;
        uint8_t len;
        uint16_t expected;
    } cases[] = {
        {16, 0x1021, 0x0000, 9, 0x31C3},  // CRC-16/XMODEM
        {16, 0x1021, 0xFFFF, 9, 0x29B1},  // CRC-16/CCITT-FALSE
        {8, 0xD5, 0x00, 9, 0xBC},         // the CRSF CRC-8
        {12, 0x80F, 0xFFFF, 0, 0x0FFF},   // no bytes: the initial value, masked
    };
    for (const auto& c : cases) {
        Crc2Byte crc{};
        crc.init(c.bits, c.poly);
        EXPECT_EQ(crc.calc(d, c.len, c.init), c.expected) << int(c.bits) << " " << c.poly;
    }
}

TEST(CrsfFrames, BuildersMakeTheCentreChannelsAndTheHeartbeat)
{
    crsf_channels_t_frame_s ch{};
    make_crsf_channels(&ch, 0xEE);
    const auto* p = reinterpret_cast<const uint8_t*>(&ch);
    EXPECT_EQ(Bytes(p, p + 3), (Bytes{0xEE, 0x18, 0x16}));
    const Bytes pattern = {0xE0, 0x03, 0x1F, 0xF8, 0xC0, 0x07, 0x3E, 0xF0, 0x81, 0x0F, 0x7C};
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(ch.channels[i], pattern[i % 11]) << i;
    EXPECT_EQ(ch.crc, 0xAD);

    crsf_heartbeat_t_frame_s hb{};
    make_crsf_heartbeat(&hb, 0xC8);
    const auto* h = reinterpret_cast<const uint8_t*>(&hb);
    EXPECT_EQ(Bytes(h, h + 6), kHeartbeat);
}

TEST(CrsfFrames, ChannelsPackElevenBitsLeastSignificantFirst)
{
    uint16_t in[16], out[16];
    for (int i = 0; i < 16; ++i)
        in[i] = static_cast<uint16_t>(i * 131 + 1);
    in[15] = 2047;
    uint8_t packed[22];
    crsf_pack_channels(in, packed);
    EXPECT_EQ(packed[0], 1);     // channel 1 = 1 in bit 0
    EXPECT_EQ(packed[1], 0x20);  // channel 2 = 132 starts at bit 11: its low 5 bits (4) << 3
    EXPECT_EQ(packed[21], 0xFF);  // channel 16 fills the last 11 bits
    crsf_unpack_channels(packed, out);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], in[i]) << i;
}

TEST(CrsfParser, DeliversGoodFramesAcrossReadsAndSkipsNoise)
{
    Collector c;
    c.feed({0x00, 0xEE, 0x13});  // noise before the first sync byte
    c.feed(Bytes(kHeartbeat.begin(), kHeartbeat.begin() + 2));
    EXPECT_TRUE(c.frames.empty());
    c.feed(Bytes(kHeartbeat.begin() + 2, kHeartbeat.end()));
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], kHeartbeat);

    // The longest frame (length byte 62, 64 bytes), then another right behind.
    const Bytes longest = frame(0x7F, Bytes(60, 0x5A));
    ASSERT_EQ(longest.size(), 64u);
    Bytes two = longest;
    two.insert(two.end(), kHeartbeat.begin(), kHeartbeat.end());
    c.feed(two);
    ASSERT_EQ(c.frames.size(), 3u);
    EXPECT_EQ(c.frames[1], longest);
    EXPECT_EQ(c.frames[2], kHeartbeat);

    c.parser.parse(kHeartbeat.data(), 0);
    c.parser.parse(kHeartbeat.data(), -1);
    EXPECT_EQ(c.frames.size(), 3u);

    LogCapture log;
    c.parser.process_crsf_packet(reinterpret_cast<const crsf_header_s*>(kHeartbeat.data()));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"CRSFUart process_crsf_packet: 11"});
}

TEST(CrsfParser, BadCrcIsLoggedAndDropped)
{
    Collector c;
    LogCapture log;
    Bytes bad = kHeartbeat;
    bad[5] = 0x11;
    c.feed(bad);
    EXPECT_TRUE(c.frames.empty());
    EXPECT_TRUE(log.contains(tarvex::level::warn, "Calculated CRC: 0xB6, Expected CRC: 0x11"));

    // A sync byte inside a rejected frame does not start a frame.
    Bytes inner = frame(0x7F, {0xC8, 0x04, 0x0B, 0x00, 0x00, 0xB6});
    inner.back() ^= 0xFF;
    c.feed(inner);
    EXPECT_TRUE(c.frames.empty());
    c.feed(kHeartbeat);
    EXPECT_EQ(c.frames.size(), 1u);
}

TEST(CrsfParser, LengthOutsideTheFrameDropsThePartialFrame)
{
    for (uint8_t len : {uint8_t{0}, uint8_t{63}, uint8_t{0xFF}}) {
        Collector c;
        c.feed({0xC8, len, 0x0B});
        c.feed(kHeartbeat);
        ASSERT_EQ(c.frames.size(), 1u) << int(len);
        EXPECT_EQ(c.frames[0], kHeartbeat);
    }
}

TEST(CrsfHelpers, ShiftBufferLeft)
{
    struct {
        unsigned count;
        Bytes expected;
    } cases[] = {
        {0, {1, 2, 3, 4, 5}}, {2, {3, 4, 5, 0, 0}}, {4, {5, 0, 0, 0, 0}}, {5, {1, 2, 3, 4, 5}}, {9, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        Bytes b = {1, 2, 3, 4, 5};
        shift_buffer_left(b.data(), 5, c.count);
        EXPECT_EQ(b, c.expected) << c.count;
    }
    crsf_ext_header_s ext{};
    EXPECT_EQ(packetChannelsPacked(&ext), &ext);
}

}  // namespace
