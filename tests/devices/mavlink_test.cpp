/*
 * Builds MAVLink frames byte by byte and checks the library and MavlinkParser against them: the
 * CRC, which ids the dialect table holds, how packing trims payloads and counts sequence numbers,
 * and how the parser frames, verifies and relays. frame1 and frame2 compute checksums over exactly
 * the bytes sent, so tests can make untrimmed, short or damaged frames. Recorder owns a parser on
 * its own channel and stores each reported frame with its result, re-serialised bytes and a copy
 * of the message, so a test can compare what came out with what went in. Signed frames get their
 * signature from OpenSSL's SHA-256 through sign().
 */
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "tarvex/mavlink_parser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the checksum over the bytes after the start byte, then the extra.
Bytes withChecksum(Bytes f, uint8_t crc_extra)
{
    // crc_accumulate folds the extra byte in after the data, and the result is stored low byte
    // first.
    uint16_t crc = crc_calculate(f.data() + 1, static_cast<uint16_t>(f.size() - 1));
    crc_accumulate(crc_extra, &crc);
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

// A MAVLink 2 frame put together byte by byte, with its checksum computed
// over the bytes actually sent (so it may be untrimmed, or damaged later).
Bytes frame2(uint32_t msgid, const Bytes& payload, uint8_t crc_extra, uint8_t seq = 7, uint8_t incompat = 0)
{
    // The ten header bytes are 0xFD, payload length, incompat flags, compat flags 0, seq, system
    // 1, component 1 and the 24-bit id low byte first, so the payload starts at index 10.
    Bytes f = {0xFD, static_cast<uint8_t>(payload.size()), incompat, 0, seq, 1, 1, static_cast<uint8_t>(msgid),
               static_cast<uint8_t>(msgid >> 8), static_cast<uint8_t>(msgid >> 16)};
    f.insert(f.end(), payload.begin(), payload.end());
    return withChecksum(f, crc_extra);
}

Bytes frame1(uint8_t msgid, const Bytes& payload, uint8_t crc_extra, uint8_t seq = 3)
{
    // A MAVLink 1 header has six bytes: 0xFE, length, seq, system 1, component 1 and a one-byte
    // id.
    Bytes f = {0xFE, static_cast<uint8_t>(payload.size()), seq, 1, 1, msgid};
    f.insert(f.end(), payload.begin(), payload.end());
    return withChecksum(f, crc_extra);
}

Bytes serialise(const mavlink_message_t* msg)
{
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(buf, msg);
    return Bytes(buf, buf + n);
}

// Holds what Recorder keeps per reported frame. msg is a copy made inside the callback, so later
// frames cannot change it.
struct Seen {
    mavlink_framing_t result;
    uint32_t msgid;
    Bytes wire;
    mavlink_message_t msg;
};

// A parser on its own channel that records every frame it reports.
struct Recorder {
    MavlinkParser parser;
    std::vector<Seen> seen;
    explicit Recorder(uint8_t channel) : parser(channel)
    {
        // The channel status is reset so state left on the channel elsewhere cannot affect this
        // recorder. The tests here use different channel numbers.
        mavlink_reset_channel_status(channel);
        parser.setOnReadyCallback([this](mavlink_message_t* m, mavlink_framing_t r) {
            seen.push_back({r, m->msgid, serialise(m), *m});
        });
    }
    void feed(const Bytes& b) { parser.parse(b.data(), static_cast<int>(b.size())); }
};

TEST(MavlinkCrc, MatchesTheCheckValue)
{
    const char* digits = "123456789";
    // The nine ASCII digits are the customary check input for a CRC-16, and the result pins down
    // both the polynomial and the start value.
    EXPECT_EQ(crc_calculate(reinterpret_cast<const uint8_t*>(digits), 9), 0x6F91);
}

TEST(MavlinkDialect, EntriesAreFoundByIdAndOnlyTheDialectIsThere)
{
    // Ids 0 and 70, the neighbours 7999, 8007, 52019 and 52027, and the largest 24-bit id must be
    // missing. For the present ids, the minimum and maximum lengths are equal.
    struct {
        uint32_t id;
        int crc_extra;  // -1: not in the table
        int len;
    } cases[] = {
        {8000, 144, 2},   {8001, 78, 129},  {8004, 136, 9},   {8005, 28, 8},   {8006, 102, 1},
        {52004, 39, 1},   {52020, 18, 16},  {52021, 121, 1},  {52023, 132, 26}, {52026, 68, 1},
        {0, -1, 0},       {70, -1, 0},      {7999, -1, 0},    {8007, -1, 0},   {52019, -1, 0},
        {52027, -1, 0},   {0xFFFFFF, -1, 0},
    };
    for (const auto& c : cases) {
        const mavlink_msg_entry_t* e = mavlink_get_msg_entry(c.id);
        if (c.crc_extra < 0) {
            EXPECT_EQ(e, nullptr) << c.id;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.id;
        EXPECT_EQ(e->crc_extra, c.crc_extra) << c.id;
        EXPECT_EQ(e->min_msg_len, c.len) << c.id;
        EXPECT_EQ(e->max_msg_len, c.len) << c.id;
    }
}

TEST(MavlinkPack, TrimsTrailingZerosButNeverBelowOneByte)
{
    mavlink_status_t status{};
    mavlink_message_t msg{};

    // BREVLON_BIND before any heartbeat: time 0 goes out as one zero byte.
    mavlink_encode_buffer(1, 191, &status, &msg, mavlink_brevlon_bind_t{0});
    // The 13 bytes are 10 header bytes, the single payload byte left after trimming, and 2
    // checksum bytes. Bytes 7 to 9 give id 0x1F45 = 8005 low byte first, and seq is 0 because the
    // status is new.
    Bytes bind = serialise(&msg);
    ASSERT_EQ(bind.size(), 13u);
    EXPECT_EQ(Bytes(bind.begin(), bind.begin() + 11), (Bytes{0xFD, 1, 0, 0, 0, 1, 191, 0x45, 0x1F, 0x00, 0x00}));

    // BREVLON_OSK_AUTH with version 67841: the IMEI's 8 bytes and three of the version.
    mavlink_encode_buffer(1, 191, &status, &msg, mavlink_brevlon_osk_auth_t{356938035643809ULL, 67841});
    // 67841 is 0x010901, stored as 01 09 01 00. The zero top byte is trimmed, so len is 8 + 3 =
    // 11, and the version bytes sit at 18 to 20, after the 10-byte header and the 8-byte IMEI.
    Bytes auth = serialise(&msg);
    ASSERT_EQ(msg.len, 11);
    EXPECT_EQ(msg.seq, 1);  // the status's transmit counter advanced
    EXPECT_EQ(Bytes(auth.begin() + 18, auth.begin() + 21), (Bytes{0x01, 0x09, 0x01}));

    // What we pack verifies when parsed back.
    Recorder rec(10);
    // Both ids are in the dialect, so both frames verify, and the parsed auth frame re-serialises
    // to the same bytes.
    rec.feed(bind);
    rec.feed(auth);
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[0].result, MAVLINK_FRAMING_OK);
    EXPECT_EQ(rec.seen[1].result, MAVLINK_FRAMING_OK);
    EXPECT_EQ(rec.seen[1].wire, auth);
    mavlink_brevlon_osk_auth_t back{};
    mavlink_msg_brevlon_osk_auth_decode(&rec.seen[1].msg, &back);
    EXPECT_EQ(back.imei, 356938035643809ULL);
    EXPECT_EQ(back.version, 67841u);

    // The transmit counter wraps after 255.
    status.current_tx_seq = 255;
    mavlink_encode_buffer(1, 191, &status, &msg, mavlink_brevlon_bind_t{1});
    EXPECT_EQ(msg.seq, 255);
    EXPECT_EQ(status.current_tx_seq, 0);
}

TEST(MavlinkPack, WritesMavlink1WhenTheChannelAsksForIt)
{
    mavlink_status_t status{};
    status.flags = MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_message_t msg{};
    mavlink_heartbeat_t hb{0, 18, 8, 0, 4, 3};
    // The flag makes packing write MAVLink 1. The result must equal frame1 with heartbeat's extra
    // 50, seq 0, and a payload of four zero bytes followed by 18, 8, 0, 4, 3.
    mavlink_encode_buffer(1, 1, &status, &msg, hb);
    const Bytes wire = serialise(&msg);
    EXPECT_EQ(wire, frame1(0, {0, 0, 0, 0, 18, 8, 0, 4, 3}, 50, 0));
}

TEST(MavlinkParser, RelaysFramesOutsideTheDialectUnchanged)
{
    // The flight controller's heartbeat (v1 and v2, the latter untrimmed and
    // so ending in zero bytes) cannot verify here, yet goes out byte for byte.
    const Bytes hb2 = frame2(0, {0, 0, 0, 0, 2, 3, 0x51, 4, 0}, 50);
    const Bytes hb1 = frame1(0, {0, 0, 0, 0, 2, 3, 0x51, 4, 3}, 50);
    const Bytes rc = frame2(70, {0xDC, 0x05, 0xDC, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, 124);
    Recorder rec(11);
    for (const Bytes* f : {&hb2, &hb1, &rc})
        rec.feed(*f);
    ASSERT_EQ(rec.seen.size(), 3u);
    EXPECT_EQ(rec.seen[0].wire, hb2);
    EXPECT_EQ(rec.seen[1].wire, hb1);
    EXPECT_EQ(rec.seen[2].wire, rc);
    // Ids 0 and 70 are absent from the table, so their checksums cannot be checked and are
    // reported as BAD_CRC, yet the frames are still delivered.
    for (const auto& s : rec.seen)
        EXPECT_EQ(s.result, MAVLINK_FRAMING_BAD_CRC);
    EXPECT_EQ(rec.seen[1].msg.magic, MAVLINK_STX_MAVLINK1);
}

TEST(MavlinkParser, DialectFramesVerifyAndDamagedOnesKeepTheirChecksum)
{
    const Bytes good = frame2(8004, {0x10, 0x27, 0, 0, 0, 0, 0, 0, 2}, 136);
    Bytes flipped = good;
    // Byte 10 is the first payload byte, right after the 10-byte header.
    flipped[10] ^= 0x01;  // one payload bit
    // These are the same bytes checksummed with extra 0 instead of 136, so only the extra is
    // wrong.
    Bytes wrong_extra = frame2(8004, {0x10, 0x27, 0, 0, 0, 0, 0, 0, 2}, 0);

    Recorder rec(12);
    rec.feed(good);
    rec.feed(flipped);
    rec.feed(wrong_extra);
    ASSERT_EQ(rec.seen.size(), 3u);
    EXPECT_EQ(rec.seen[0].result, MAVLINK_FRAMING_OK);
    EXPECT_EQ(rec.seen[1].result, MAVLINK_FRAMING_BAD_CRC);
    EXPECT_EQ(rec.seen[2].result, MAVLINK_FRAMING_BAD_CRC);
    EXPECT_EQ(rec.seen[0].wire, good);
    EXPECT_EQ(rec.seen[1].wire, flipped);
    // The damaged message keeps the checksum it arrived with, from bytes 19 and 20 (after 10
    // header and 9 payload bytes). That is why re-serialising it reproduces the received bytes.
    EXPECT_EQ(rec.seen[1].msg.checksum, flipped[19] | (flipped[20] << 8));

    mavlink_brevlon_heartbeat_t hb{};
    mavlink_msg_brevlon_heartbeat_decode(&rec.seen[0].msg, &hb);
    // The payload 0x10, 0x27 and six zeros is the 64-bit time 0x2710 = 10000, and the last byte is
    // sender_type 2.
    EXPECT_EQ(hb.time, 10000u);
    EXPECT_EQ(hb.sender_type, 2);
    // Counters advance only on the good frame; the status reports seq + 1.
    EXPECT_EQ(rec.parser.status().packet_rx_success_count, 1);
    EXPECT_EQ(rec.parser.status().current_rx_seq, 8);
}

TEST(MavlinkParser, TruncatedDialectPayloadIsPaddedWithZeros)
{
    Recorder rec(13);
    // Leave non-zero bytes in the channel buffer first.
    rec.feed(frame2(52023, Bytes(26, 0xAA), 132));
    Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes short_frame = frame2(52023, ten, 132);
    // Only ten bytes of a 26-byte message are sent. The frame still verifies because the checksum
    // covers just the bytes sent.
    rec.feed(short_frame);
    ASSERT_EQ(rec.seen.size(), 2u);
    const auto& m = rec.seen[1].msg;
    EXPECT_EQ(rec.seen[1].result, MAVLINK_FRAMING_OK);
    EXPECT_EQ(m.len, 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(static_cast<uint8_t>(_MAV_PAYLOAD(&m)[i]), i + 1);
    for (int i = 10; i < 26; ++i)
        EXPECT_EQ(_MAV_PAYLOAD(&m)[i], 0) << i;
    // Relayed with the length it arrived with.
    EXPECT_EQ(rec.seen[1].wire, short_frame);
}

TEST(MavlinkParser, HandlesSplitFramesGarbageAndSeveralFramesPerCall)
{
    const Bytes a = frame2(52021, {1}, 121, 1);
    const Bytes b = frame1(30, Bytes(28, 0x11), 39, 2);
    const Bytes c = frame2(52004, {5}, 39, 3);

    Recorder rec(14);
    // The first five bytes stop inside the header, so nothing is reported until the rest arrives.
    rec.feed(Bytes(a.begin(), a.begin() + 5));
    EXPECT_TRUE(rec.seen.empty());
    rec.feed(Bytes(a.begin() + 5, a.end()));
    ASSERT_EQ(rec.seen.size(), 1u);

    // Garbage before b and between b and c must be skipped, and both frames must be found within a
    // single parse call.
    Bytes stream = {0x00, 0x55, 0x13};
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), {0x42, 0x42});
    stream.insert(stream.end(), c.begin(), c.end());
    rec.feed(stream);
    ASSERT_EQ(rec.seen.size(), 3u);
    EXPECT_EQ(rec.seen[1].wire, b);
    EXPECT_EQ(rec.seen[2].wire, c);
    // c is in the dialect and verifies, while b (MAVLink 1, id 30) is only checked for being
    // relayed unchanged.
    EXPECT_EQ(rec.seen[2].result, MAVLINK_FRAMING_OK);

    // Nothing happens for an empty or negative length.
    rec.parser.parse(c.data(), 0);
    rec.parser.parse(c.data(), -3);
    EXPECT_EQ(rec.seen.size(), 3u);
}

TEST(MavlinkParser, DropsFramesWithUnknownIncompatibilityFlags)
{
    Recorder rec(15);
    // 0x02 in the incompat flags is a bit the parser does not accept. That frame is dropped
    // without a callback, and the following frame in the same buffer is still found.
    Bytes odd = frame2(8006, {1}, 102, 1, 0x02);
    const Bytes next = frame2(8006, {1}, 102, 2);
    odd.insert(odd.end(), next.begin(), next.end());
    rec.feed(odd);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].wire, next);
}

// The signature block of MAVLink 2: link id, 48-bit timestamp, then the first
// six bytes of SHA-256 over key, frame (without signature) up to the checksum,
// link id and timestamp.
Bytes sign(Bytes frame, const uint8_t key[32])
{
    // Link id 7 and timestamp bytes 1 to 6 are fixed, so signing the same frame twice gives the
    // same block.
    const Bytes block = {7, 1, 2, 3, 4, 5, 6};
    Bytes data(key, key + 32);
    data.insert(data.end(), frame.begin(), frame.end());
    data.insert(data.end(), block.begin(), block.end());
    uint8_t digest[32];
    SHA256(data.data(), data.size(), digest);
    frame.insert(frame.end(), block.begin(), block.end());
    frame.insert(frame.end(), digest, digest + 6);
    return frame;
}

TEST(MavlinkParser, SignedFramesCompleteAfterTheirSignature)
{
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(i * 3);
    // The 26 bytes are 10 header, 1 payload, 2 checksum and 13 signature bytes. forged alters only
    // the last hash byte, and damaged alters one payload bit.
    const Bytes hp = sign(frame2(52004, {9}, 39, 4, MAVLINK_IFLAG_SIGNED), key);
    Bytes forged = hp;
    ASSERT_EQ(forged.size(), 26u);
    forged[25] ^= 0xFF;
    Bytes damaged = hp;
    damaged[10] ^= 0x01;

    // Without signing configured (the system's case): the checksum decides.
    Recorder rec(9);
    rec.feed(Bytes(hp.begin(), hp.end() - 1));
    EXPECT_TRUE(rec.seen.empty());  // not complete before the last signature byte
    rec.feed(Bytes(hp.end() - 1, hp.end()));
    // Without a key the signature is not checked, so the forged frame passes as OK just like the
    // genuine one.
    rec.feed(forged);
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[0].result, MAVLINK_FRAMING_OK);
    EXPECT_EQ(rec.seen[1].result, MAVLINK_FRAMING_OK);
    EXPECT_EQ(rec.seen[0].wire, hp);
    EXPECT_EQ(rec.seen[1].wire, forged);

    // With a key: every framing result, each reported once, at the frame's end.
    mavlink_signing_t signing{};
    std::memcpy(signing.secret_key, key, 32);
    // rx, out and st persist across runs. Each run feeds whole frames, so the state sits between
    // frames when the next run starts.
    mavlink_message_t rx{}, out{};
    mavlink_status_t st{};
    st.signing = &signing;
    auto run = [&](const Bytes& b) {
        std::vector<uint8_t> results;
        for (uint8_t ch : b)
            if (uint8_t r = mavlink_frame_char_buffer(&rx, &st, ch, &out, nullptr))
                results.push_back(r);
        return results;
    };
    EXPECT_EQ(run(hp), (std::vector<uint8_t>{MAVLINK_FRAMING_OK}));
    EXPECT_EQ(run(forged), (std::vector<uint8_t>{MAVLINK_FRAMING_BAD_SIGNATURE}));
    // Even after a bad signature, out holds the complete frame, forged signature included.
    EXPECT_EQ(serialise(&out), forged);
    // A damaged payload fails the checksum before any signature check, so it is reported as
    // BAD_CRC.
    EXPECT_EQ(run(damaged), (std::vector<uint8_t>{MAVLINK_FRAMING_BAD_CRC}));
    // Two bytes that start no frame report nothing.
    EXPECT_EQ(run({0x00, 0x01}), std::vector<uint8_t>{});
}

TEST(MavlinkParser, RefusesChannelsBeyondTheLibrarysTable)
{
    EXPECT_NO_THROW(MavlinkParser(15));
    // Channel 16 is refused with a runtime_error carrying this text, while 15 is accepted.
    EXPECT_EQ(testsupport::errorTextOf<std::runtime_error>([] { MavlinkParser p(16); }),
              "MAVLink parser channel must be below 16");
    // The library agrees: there is no buffer for channel 16. A channel far out of range, such as
    // 200, returns incomplete even with null message and status pointers.
    EXPECT_EQ(mavlink_get_channel_buffer(16), nullptr);
    EXPECT_EQ(mavlink_frame_char(200, 0xFD, nullptr, nullptr), MAVLINK_FRAMING_INCOMPLETE);
}

TEST(MavlinkParser, OneArgumentCallbackAndEmptyCallback)
{
    const Bytes f = frame2(8003, {1}, 44);
    MavlinkParser parser(8);
    mavlink_reset_channel_status(8);
    // With no callback set, the completed frame is dropped without error.
    parser.parse(f.data(), static_cast<int>(f.size()));  // no callback: dropped
    int calls = 0;
    // A callback taking only the message is accepted as well as the two-argument form.
    parser.setOnReadyCallback([&](mavlink_message_t* m) {
        ++calls;
        EXPECT_EQ(m->msgid, 8003u);
    });
    parser.parse(f.data(), static_cast<int>(f.size()));
    EXPECT_EQ(calls, 1);
}

}  // namespace
