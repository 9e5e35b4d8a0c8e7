#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer_process.h"

#include "tarvex/crsf_converters.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A CRSF frame as the parser hands it on: inside a 64-byte buffer whose bytes
// after the frame hold leftovers of earlier frames.
struct Frame {
    uint8_t buf[64];
    Frame(uint8_t type, const Bytes& payload)
    {
        std::memset(buf, 0x7E, sizeof buf);
        buf[0] = 0xC8;
        buf[1] = static_cast<uint8_t>(payload.size() + 2);
        buf[2] = type;
        std::memcpy(buf + 3, payload.data(), payload.size());
        buf[3 + payload.size()] = crsf_crc8().calc(buf + 2, static_cast<uint16_t>(payload.size() + 1));
    }
    const crsf_header_s* head() const { return reinterpret_cast<const crsf_header_s*>(buf); }
};

CrsfToMavlink converter()
{
    CrsfToMavlink c{};
    c.system_id = 1;
    c.component_id = 191;
    return c;
}

TEST(RawChannels, TenLittleEndianChannelsAndTheTargets)
{
    Bytes raw(24, 0);
    raw[2] = 0xE8;
    raw[3] = 0x03;  // channel 2 = 1000
    raw[18] = 0xD0;
    raw[19] = 0x07;  // channel 10 = 2000
    raw[20] = 0xFF;  // beyond the 20 bytes: ignored
    __mavlink_rc_channels_override_t rc{};
    rc.chan11_raw = 77;
    raw_channels_to_mavlink_rc_channels_override(reinterpret_cast<const char*>(raw.data()), rc, 0x101, 0x1BF);
    EXPECT_EQ(rc.chan1_raw, 0);
    EXPECT_EQ(rc.chan2_raw, 1000);
    EXPECT_EQ(rc.chan10_raw, 2000);
    EXPECT_EQ(rc.chan11_raw, 77);
    EXPECT_EQ(rc.target_system, 1);
    EXPECT_EQ(rc.target_component, 191);
}

TEST(MicrosecondsToCrsf, MapsTheStickRangeAndNeverWraps)
{
    struct {
        uint16_t us;
        uint16_t crsf;
    } cases[] = {
        {0, 992},    {65534, 992}, {65535, 992},  // ignored or released channels
        {988, 172},  {1000, 191},  {1500, 992},   {1501, 993}, {2000, 1792}, {2012, 1811},
        {880, 0},    {2159, 2046},
        // Beyond the field's ends the value stops there: a value just below
        // the range must not turn into full deflection.
        {879, 0},    {1, 0},       {2160, 2047},  {5000, 2047},
    };
    for (const auto& c : cases)
        EXPECT_EQ(us_to_crsf_channel(c.us), c.crsf) << c.us;
}

TEST(CrsfToMicroseconds, MapsTheCrsfRangeOntoOneToTwoMilliseconds)
{
    struct {
        uint16_t crsf;
        uint16_t us;
    } cases[] = {
        {992, 1500}, {172, 1000}, {993, 1501}, {1811, 2000}, {0, 1000}, {2047, 2000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crsf_channel_to_us(c.crsf), c.us) << c.crsf;
}

TEST(MavlinkToCrsf, BuildsACompleteChannelsFrame)
{
    __mavlink_rc_channels_override_t rc{};
    crsf_channels_t_frame_s frame{}, centre{};
    mavlink_channels_to_crsf_channels(&rc, &frame, 0xEE);
    make_crsf_channels(&centre, 0xEE);
    EXPECT_EQ(std::memcmp(&frame, &centre, sizeof frame), 0);
    EXPECT_EQ(frame.crc, 0xAD);

    rc.chan1_raw = 879;
    rc.chan2_raw = 2012;
    rc.chan16_raw = 1501;
    rc.chan17_raw = 2000;  // not a CRSF channel
    mavlink_channels_to_crsf_channels(&rc, &frame, 0xC8);
    uint16_t ch[16];
    crsf_unpack_channels(frame.channels, ch);
    EXPECT_EQ(ch[0], 0);
    EXPECT_EQ(ch[1], 1811);
    EXPECT_EQ(ch[2], 992);
    EXPECT_EQ(ch[15], 993);
    EXPECT_EQ(frame.device_addr, 0xC8);
    EXPECT_EQ(frame.crc, crsf_crc8().calc(&frame.type, 23));
}

TEST(CrsfToMavlinkConverter, RcChannelsBecomeAnOverride)
{
    uint16_t ch[16];
    for (auto& c : ch)
        c = 992;
    ch[1] = 0;
    ch[2] = 2047;
    Bytes payload(22);
    crsf_pack_channels(ch, payload.data());
    Frame f(CRSF_FRAMETYPE_RC_CHANNELS_PACKED, payload);

    auto conv = converter();
    mavlink_message_t msg{};
    ASSERT_TRUE(conv.process(f.head(), &msg));
    EXPECT_EQ(msg.msgid, MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE);
    EXPECT_EQ(msg.magic, MAVLINK_STX);
    EXPECT_EQ(msg.sysid, 1);
    EXPECT_EQ(msg.compid, 191);
    mavlink_rc_channels_override_t rc{};
    mavlink_msg_rc_channels_override_decode(&msg, &rc);
    EXPECT_EQ(rc.chan1_raw, 1500);
    EXPECT_EQ(rc.chan2_raw, 1000);
    EXPECT_EQ(rc.chan3_raw, 2000);
    EXPECT_EQ(rc.chan16_raw, 1500);
    EXPECT_EQ(rc.chan17_raw, 0);
    EXPECT_EQ(rc.chan18_raw, 0);
    EXPECT_EQ(rc.target_system, 0);
    EXPECT_EQ(rc.target_component, 0);
    // Trailing zeros (chan17, chan18) are trimmed.
    EXPECT_EQ(msg.len, 34);
}

TEST(CrsfToMavlinkConverter, TelemetryFrames)
{
    auto conv = converter();
    conv.airspeed = 12.5f;
    conv.heading = 270;
    mavlink_message_t msg{};

    // Vario: stored only.
    EXPECT_FALSE(conv.process(Frame(CRSF_FRAMETYPE_VARIO, {0xFF, 0x38}).head(), &msg));  // -200 cm/s
    EXPECT_EQ(msg.len, 0);
    EXPECT_FLOAT_EQ(conv.climb, -2.0f);

    // Barometric altitude: 10123 raw is +12.3 m; the climb rides along.
    ASSERT_TRUE(conv.process(Frame(CRSF_FRAMETYPE_BARO_ALTITUDE, {0x27, 0x8B}).head(), &msg));
    mavlink_vfr_hud_t hud{};
    mavlink_msg_vfr_hud_decode(&msg, &hud);
    EXPECT_EQ(msg.msgid, MAVLINK_MSG_ID_VFR_HUD);
    EXPECT_NEAR(hud.alt, 12.3f, 0.001);
    EXPECT_FLOAT_EQ(hud.climb, -2.0f);
    EXPECT_FLOAT_EQ(hud.airspeed, 12.5f);
    EXPECT_EQ(hud.heading, 270);

    msg = {};
    ASSERT_TRUE(conv.process(Frame(CRSF_FRAMETYPE_HEARTBEAT, {0x00, 0x00}).head(), &msg));
    mavlink_heartbeat_t hb{};
    mavlink_msg_heartbeat_decode(&msg, &hb);
    EXPECT_EQ(msg.msgid, MAVLINK_MSG_ID_HEARTBEAT);
    EXPECT_EQ(hb.type, 18);
    EXPECT_EQ(hb.autopilot, 0);
    EXPECT_EQ(hb.mavlink_version, 3);

    msg = {};
    ASSERT_TRUE(conv.process(Frame(CRSF_FRAMETYPE_LINK_STATISTICS, {90, 91, 100, 5, 0, 1, 2, 70, 99, 4}).head(), &msg));
    mavlink_radio_status_t radio{};
    mavlink_msg_radio_status_decode(&msg, &radio);
    EXPECT_EQ(msg.msgid, MAVLINK_MSG_ID_RADIO_STATUS);
    EXPECT_EQ(radio.rssi, 90);
    EXPECT_EQ(radio.fixed, 100);
    EXPECT_EQ(radio.remrssi, 70);
    EXPECT_EQ(radio.rxerrors, 0);
    EXPECT_EQ(radio.noise, 0);

    msg = {};
    // pitch 0.5 rad, roll -0.25 rad, yaw 1.0 rad (big-endian, 1/10000 rad)
    ASSERT_TRUE(conv.process(Frame(CRSF_FRAMETYPE_ATTITUDE, {0x13, 0x88, 0xF6, 0x3C, 0x27, 0x10}).head(), &msg));
    mavlink_attitude_t att{};
    mavlink_msg_attitude_decode(&msg, &att);
    EXPECT_EQ(msg.msgid, MAVLINK_MSG_ID_ATTITUDE);
    EXPECT_FLOAT_EQ(att.roll, -0.25f);
    EXPECT_FLOAT_EQ(att.pitch, -0.5f);
    EXPECT_FLOAT_EQ(att.yaw, 1.0f);
    EXPECT_EQ(att.time_boot_ms, 0u);
}

// Frames from an encoder written from the CRSF protocol description
// (tests/peers/crsf_telemetry_frames.py), with the physical values each carries.
std::vector<nlohmann::json> generatedFrames()
{
    testsupport::PeerProcess gen({"/usr/bin/python3", std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/crsf_telemetry_frames.py"});
    std::vector<nlohmann::json> frames;
    while (auto line = gen.readLine(std::chrono::seconds(10)))
        frames.push_back(nlohmann::json::parse(*line));
    EXPECT_EQ(gen.wait(std::chrono::seconds(5)), 0);
    return frames;
}

// The parser's buffer holding one whole frame from its hex text.
Bytes fromHex(const std::string& hex)
{
    Bytes out(64, 0x7E);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out[i / 2] = static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(CrsfToMavlinkConverter, BatteryAndAltitudeAsTheProtocolLaysThemOut)
{
    const auto frames = generatedFrames();
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) {
        SCOPED_TRACE(f.dump());
        const Bytes buf = fromHex(f["hex"]);
        auto conv = converter();
        conv.climb = 1.5f;
        mavlink_message_t msg{};
        ASSERT_TRUE(conv.process(reinterpret_cast<const crsf_header_s*>(buf.data()), &msg));
        if (f["kind"] == "battery") {
            mavlink_battery_status_t bat{};
            mavlink_msg_battery_status_decode(&msg, &bat);
            EXPECT_EQ(msg.msgid, MAVLINK_MSG_ID_BATTERY_STATUS);
            EXPECT_EQ(bat.voltages[0], std::min<long>(std::lround(f["volts"].get<double>() * 1000), 65534));
            for (int i = 1; i < 10; ++i)
                EXPECT_EQ(bat.voltages[i], 65535);
            // cA, held at the field's end rather than wrapped.
            EXPECT_EQ(bat.current_battery, std::min<long>(std::lround(f["amps"].get<double>() * 100), 32767));
            EXPECT_EQ(bat.current_consumed, f["used_mah"].get<int32_t>());
            EXPECT_EQ(bat.battery_remaining, f["percent"].get<int>());
            EXPECT_EQ(bat.temperature, 32767);
            EXPECT_EQ(bat.battery_function, 1);
            EXPECT_EQ(bat.type, 1);
            EXPECT_EQ(bat.energy_consumed, 0);
        } else {
            mavlink_vfr_hud_t hud{};
            mavlink_msg_vfr_hud_decode(&msg, &hud);
            EXPECT_EQ(msg.msgid, MAVLINK_MSG_ID_VFR_HUD);
            EXPECT_NEAR(hud.alt, f["metres"].get<double>(), 0.01);
            EXPECT_NEAR(conv.altitude, f["metres"].get<double>(), 0.01);
            EXPECT_FLOAT_EQ(hud.climb, 1.5f);
        }
    }
}

TEST(CrsfToMavlinkConverter, BatteryRemainderStaysAPercentage)
{
    // A remaining byte past 100 is held at 100.
    auto conv = converter();
    mavlink_message_t msg{};
    ASSERT_TRUE(conv.process(Frame(CRSF_FRAMETYPE_BATTERY_SENSOR, {0x00, 0xA8, 0x00, 0x7B, 0x00, 0x05, 0xDC, 0xC8}).head(),
                             &msg));
    mavlink_battery_status_t bat{};
    mavlink_msg_battery_status_decode(&msg, &bat);
    EXPECT_EQ(bat.battery_remaining, 100);
    EXPECT_EQ(bat.current_consumed, 1500);
}

TEST(CrsfToMavlinkConverter, ShortAndUnknownFramesProduceNothing)
{
    struct {
        uint8_t type;
        Bytes payload;
    } cases[] = {
        {0x02, {1, 2, 3}},                                    // a type it does not convert
        {CRSF_FRAMETYPE_BATTERY_SENSOR, {0x00, 0xA8}},        // 2 of 8 bytes
        {CRSF_FRAMETYPE_LINK_STATISTICS, {90, 91, 100}},      // 3 of 10
        {CRSF_FRAMETYPE_RC_CHANNELS_PACKED, Bytes(11, 0)},    // half the channels
        {CRSF_FRAMETYPE_ATTITUDE, {0x13, 0x88}},
        {CRSF_FRAMETYPE_BARO_ALTITUDE, {0x27}},
    };
    for (const auto& c : cases) {
        auto conv = converter();
        mavlink_message_t msg{}, zero{};
        EXPECT_FALSE(conv.process(Frame(c.type, c.payload).head(), &msg)) << int(c.type);
        EXPECT_EQ(std::memcmp(&msg, &zero, sizeof msg), 0) << int(c.type);
    }
}

TEST(CrsfToMavlinkConverter, MessagesAreNumberedOneAfterAnother)
{
    auto conv = converter();
    mavlink_message_t a{}, b{};
    ASSERT_TRUE(conv.process(Frame(CRSF_FRAMETYPE_HEARTBEAT, {0, 0}).head(), &a));
    ASSERT_TRUE(conv.process(Frame(CRSF_FRAMETYPE_HEARTBEAT, {0, 0}).head(), &b));
    EXPECT_EQ(static_cast<uint8_t>(a.seq + 1), b.seq);
}

}  // namespace
