// Cross-checks of our MAVLink library against node-mavlink, a decoder and
// encoder written by others: it must decode what we pack, and frames it makes
// must pass through our parser byte for byte.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarvex/command_runner.h"
#include "tarvex/crsf_converters.h"
#include "tarvex/mavlink_parser.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// This is the Node script that drives node-mavlink. peer() runs it with "node" and the given
// arguments as one command line.
const std::string kPeer = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/mavlink_peer.js";

// Runs the peer and returns its output.
std::string peer(const std::string& args)
{
    // The command's output arrives in pieces, which are joined here in order. An empty result
    // means the peer printed nothing.
    std::string out;
    for (const auto& piece : execute_command_ret(("node " + kPeer + " " + args).c_str()).output)
        out += piece;
    return out;
}

// Parses each output line as one JSON value. The decode command prints one line per frame and then
// a summary line.
std::vector<json> jsonLines(const std::string& text)
{
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(json::parse(line));  // a line that is no JSON fails the test with the peer's message
    return out;
}

Bytes wire(const mavlink_message_t& m)
{
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    return Bytes(buf, buf + mavlink_msg_to_send_buffer(buf, &m));
}

// Turns hex into bytes two digits at a time, so "fd0a" gives {0xFD, 0x0A}. A trailing odd digit is
// ignored.
Bytes fromHex(const std::string& hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

void writeBytes(const std::string& path, const Bytes& b)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class NodeMavlink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test here needs node-mavlink installed. Without it, each test fails with the
        // install command instead of running the peer.
        if (std::ifstream(std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/node_modules/node-mavlink/package.json").fail())
            GTEST_FAIL() << "node-mavlink is missing: npm ci --prefix tests/peers";
    }
};

TEST_F(NodeMavlink, DecodesEveryMessageWePack)
{
    mavlink_status_t status{};
    mavlink_message_t m{};
    Bytes stream;
    // add appends the wire bytes of whatever m holds at that moment, so it must follow each
    // encode.
    auto add = [&] { const Bytes w = wire(m); stream.insert(stream.end(), w.begin(), w.end()); };

    // The nine directly packed messages share one status, so they get sequence numbers 0 to 8,
    // which are checked at the end.
    mavlink_encode_buffer(1, 191, &status, &m, mavlink_heartbeat_t{0, 18, 8, 0, 4, 3});
    add();
    mavlink_param_value_t pv{};
    std::strncpy(pv.param_id, "OSK_DOMAIN", sizeof pv.param_id);
    pv.param_index = 1;
    pv.param_type = 1;
    mavlink_encode_buffer(1, 191, &status, &m, pv);
    add();
    mavlink_statustext_t st{};
    // "BREVLON OSK: " plus the digits is exactly 50 characters, filling the field. The peer must
    // still read all of it without a terminator.
    std::memcpy(st.text, "BREVLON OSK: 0123456789012345678901234567890123456", 50);  // all 50, no terminator
    st.severity = 6;
    mavlink_encode_buffer(1, 191, &status, &m, st);
    add();
    mavlink_rc_channels_override_t rc{};
    rc.chan1_raw = 1500;
    rc.chan10_raw = 2000;
    rc.target_system = 1;
    rc.target_component = 1;
    mavlink_encode_buffer(255, 190, &status, &m, rc);
    add();
    mavlink_encode_buffer(1, 191, &status, &m, mavlink_brevlon_heartbeat_t{1700000000123ULL, 2});
    add();
    mavlink_encode_buffer(1, 191, &status, &m, mavlink_brevlon_bind_t{0});
    add();
    mavlink_encode_buffer(1, 191, &status, &m, mavlink_brevlon_osk_auth_t{356938035643809ULL, 67841});
    add();
    mavlink_encode_buffer(1, 191, &status, &m, mavlink_brevlon_osk_hp_t{7});
    add();
    mavlink_encode_buffer(1, 191, &status, &m, mavlink_brevlon_osk_auth_response_t{2});
    add();

    // The converter's messages (VFR_HUD, BATTERY_STATUS, RADIO_STATUS, ATTITUDE).
    CrsfToMavlink conv{};
    conv.system_id = 1;
    conv.component_id = 191;
    // Wraps a payload in a CRSF frame: 0xC8 first, then a length of the payload size plus two,
    // then the type, with the rest of buf zero. m is cleared so each result comes only from this
    // conversion.
    auto convert = [&](uint8_t type, Bytes payload) {
        uint8_t buf[64] = {0xC8, static_cast<uint8_t>(payload.size() + 2), type};
        std::memcpy(buf + 3, payload.data(), payload.size());
        m = {};
        ASSERT_TRUE(conv.process(reinterpret_cast<const crsf_header_s*>(buf), &m));
        add();
    };
    // Worked values for the checks below: 0x271A is 10010, and battery voltage 0x00A8 = 168 comes
    // out as 16800. Link statistics byte 7 (70) becomes remrssi, and attitude yaw 0x2710 = 10000
    // becomes 1.0.
    convert(CRSF_FRAMETYPE_BARO_ALTITUDE, {0x27, 0x1A});
    convert(CRSF_FRAMETYPE_BATTERY_SENSOR, {0x00, 0xA8, 0x00, 0x7B, 0x00, 0x02, 0x00, 0x01});
    convert(CRSF_FRAMETYPE_LINK_STATISTICS, {90, 91, 100, 5, 0, 1, 2, 70, 99, 4});
    convert(CRSF_FRAMETYPE_ATTITUDE, {0x13, 0x88, 0xF6, 0x3C, 0x27, 0x10});

    // MAVLink 1 as well.
    mavlink_status_t v1{};
    // A fresh status flagged for MAVLink 1 packs rc again and starts its own sequence at 0.
    v1.flags = MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_encode_buffer(1, 191, &v1, &m, rc);
    add();

    writeBytes("/tmp/ours.bin", stream);
    const auto lines = jsonLines(peer("decode /tmp/ours.bin"));
    // Fourteen frames plus the summary line. The summary must count all fourteen as valid, so the
    // peer knows every id sent and each checksum matches.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines.back(), (json{{"valid", 14}, {"invalid", 0}, {"unknown", 0}}));

    // Expected ids in the order the frames were added: nine direct, four from the converter, then
    // the MAVLink 1 override.
    const uint32_t ids[] = {0, 22, 253, 70, 8004, 8005, 52020, 52004, 52021, 74, 147, 109, 30, 70};
    for (size_t i = 0; i < 14; ++i)
        EXPECT_EQ(lines[i]["msgid"], ids[i]) << i;
    EXPECT_EQ(lines[0]["fields"]["type"], 18);
    EXPECT_EQ(lines[0]["fields"]["mavlink_version"], 3);
    EXPECT_EQ(lines[0]["compid"], 191);
    EXPECT_EQ(lines[1]["fields"]["param_id"], "OSK_DOMAIN");
    EXPECT_EQ(lines[1]["fields"]["param_index"], 1);
    EXPECT_EQ(lines[2]["fields"]["text"], "BREVLON OSK: 0123456789012345678901234567890123456");
    EXPECT_EQ(lines[3]["fields"]["chan10_raw"], 2000);
    EXPECT_EQ(lines[3]["sysid"], 255);
    // The time, imei and version fields come back from the peer as decimal strings.
    EXPECT_EQ(lines[4]["fields"]["time"], "1700000000123");
    EXPECT_EQ(lines[5]["len"], 1);  // time 0, trimmed to one byte
    EXPECT_EQ(lines[6]["len"], 11);
    EXPECT_EQ(lines[6]["fields"]["imei"], "356938035643809");
    EXPECT_EQ(lines[6]["fields"]["version"], "67841");
    EXPECT_EQ(lines[8]["fields"]["resp_type"], 2);
    EXPECT_NEAR(lines[9]["fields"]["alt"].get<double>(), 1.0, 1e-3);  // 10,010 dm over the 10,000 offset
    EXPECT_EQ(lines[10]["fields"]["voltages"][0], 16800);
    EXPECT_EQ(lines[10]["fields"]["battery_remaining"], 1);  // its own byte
    EXPECT_EQ(lines[11]["fields"]["remrssi"], 70);
    EXPECT_NEAR(lines[12]["fields"]["yaw"].get<double>(), 1.0, 1e-6);
    EXPECT_EQ(lines[13]["v"], 1) << lines[13].dump();
    // Sequence numbers are 0 to 8 from the shared status, 0 to 3 from the converter's own counter
    // (hence i - 9), and 0 for the frame packed with the fresh MAVLink 1 status.
    for (size_t i = 0; i < 14; ++i)
        EXPECT_EQ(lines[i]["seq"], i < 9 ? i : (i == 13 ? 0 : i - 9)) << i;
}

TEST_F(NodeMavlink, RelaysItsFramesByteForByteThroughNoise)
{
    // The peer writes 600 frames with noise between them to node.bin, and each frame alone as a
    // hex line to node.txt. It prints nothing on success.
    const std::string out = peer("make /tmp/node.bin /tmp/node.txt 600");
    ASSERT_EQ(out, "");
    std::ifstream in("/tmp/node.bin", std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> expected;
    std::ifstream frames("/tmp/node.txt");
    for (std::string line; std::getline(frames, line);)
        expected.push_back(fromHex(line));
    ASSERT_EQ(expected.size(), 600u);

    MavlinkParser parser(5);
    // Channel 5 is reset first, so state left from earlier parsing on that channel cannot shift
    // the first frames.
    mavlink_reset_channel_status(5);
    std::vector<Bytes> relayed;
    int verified = 0, dialect = 0, signed_frames = 0, v1 = 0;
    // Frames outside our dialect cannot verify here because their CRC extra is unknown. They
    // arrive as MAVLINK_FRAMING_BAD_CRC and are still relayed. The counters prove the mix held
    // dialect, signed and MAVLink 1 frames.
    parser.setOnReadyCallback([&](mavlink_message_t* m, mavlink_framing_t result) {
        relayed.push_back(wire(*m));
        const bool in_dialect = mavlink_get_msg_entry(m->msgid) != nullptr;
        dialect += in_dialect;
        verified += result == MAVLINK_FRAMING_OK;
        EXPECT_EQ(result, in_dialect ? MAVLINK_FRAMING_OK : MAVLINK_FRAMING_BAD_CRC) << m->msgid;
        signed_frames += (m->incompat_flags & MAVLINK_IFLAG_SIGNED) != 0;
        v1 += m->magic == MAVLINK_STX_MAVLINK1;
    });
    // Reads of odd sizes, as a serial port delivers them.
    for (size_t pos = 0; pos < stream.size();) {
        // Chunk sizes run from 1 to 97 bytes: pos 0 reads 1 byte, pos 1 reads 2, pos 3 reads 4, so
        // frames and noise are split at many points.
        const size_t n = std::min<size_t>(stream.size() - pos, 1 + pos % 97);
        parser.parse(stream.data() + pos, static_cast<int>(n));
        pos += n;
    }
    ASSERT_EQ(relayed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(relayed[i], expected[i]) << "frame " << i;
    // Every dialect frame verified and none of the others did.
    EXPECT_EQ(verified, dialect);
    EXPECT_GT(dialect, 0);
    EXPECT_GT(signed_frames, 0);
    EXPECT_GT(v1, 0);
}

TEST_F(NodeMavlink, SignaturesMadeByNodeVerifyWithTheSameKey)
{
    // The peer prints the signed frame and then the 32-byte key, each as one hex line.
    std::istringstream out(peer("sign secret"));
    std::string signed_hex, key_hex;
    ASSERT_TRUE(std::getline(out, signed_hex));
    ASSERT_TRUE(std::getline(out, key_hex));
    Bytes frame = fromHex(signed_hex);
    const Bytes key = fromHex(key_hex);
    ASSERT_EQ(key.size(), 32u);

    mavlink_signing_t signing{};
    std::memcpy(signing.secret_key, key.data(), 32);
    // Feeds a frame to fresh parser state with signing enabled and returns the last non-zero
    // framing result.
    auto result = [&](const Bytes& f) {
        mavlink_message_t rx{}, msg{};
        mavlink_status_t st{};
        st.signing = &signing;
        uint8_t r = MAVLINK_FRAMING_INCOMPLETE;
        for (uint8_t b : f)
            if (uint8_t got = mavlink_frame_char_buffer(&rx, &st, b, &msg, nullptr))
                r = got;
        return r;
    };
    EXPECT_EQ(result(frame), MAVLINK_FRAMING_OK);
    // The last byte belongs to the signature, so flipping one bit there must fail the signature
    // check, not the checksum.
    frame[frame.size() - 1] ^= 0x01;
    EXPECT_EQ(result(frame), MAVLINK_FRAMING_BAD_SIGNATURE);
}

}  // namespace
