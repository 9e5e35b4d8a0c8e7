// The flight-link client's message rules that no peer can show on its own:
// which answers may mark the link up, which checksums are trusted, how raw
// joystick bytes become an override, and which RC channel asks for SIM power.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "brevlon_client.h"
#include "mavlink_pack.h"
#include "raw_rc_channels.h"
#include "url_credentials.h"
#include "tarvex/globals.h"
#include "tarvex/parameters.h"

namespace {

// The client's destructor lowers the run flag: raise it after each client.
struct RunFlag {
    RunFlag() { tarvex::Globals::m_threads_started = true; }
    ~RunFlag() { tarvex::Globals::m_threads_started = false; }
};

mavlink_message_t authResponse(std::uint8_t resp_type)
{
    mavlink_message_t msg;
    packMavlink2(msg, mavlink_brevlon_osk_auth_response_t{resp_type}, {1, 1, 0});
    return msg;
}

TEST(ClientMessages, OnlyAVerifiedAuthResponseFromTheServerConnects)
{
    struct Case {
        LinkSource from;
        bool checksum_ok;
        std::uint8_t resp_type;
        ClientStatus expected;
    };
    const Case cases[] = {
        {LinkSource::Server, true, 0, ClientStatus::CONNECTED},
        {LinkSource::Server, true, 3, ClientStatus::CONNECTED},
        {LinkSource::Server, true, 2, ClientStatus::AUTH},       // asks for the login again
        {LinkSource::Server, false, 0, ClientStatus::AUTH},      // broken checksum
        {LinkSource::Local, true, 0, ClientStatus::AUTH},        // a ground station cannot accept
        {LinkSource::Proxy, true, 0, ClientStatus::AUTH},        // nor can a viewer
        {LinkSource::Joystick, true, 0, ClientStatus::AUTH},
    };
    for (const auto& c : cases) {
        BrevlonClient client;
        RunFlag running;
        client.setStatus(ClientStatus::AUTH);
        const auto msg = authResponse(c.resp_type);
        client.MavlinkHandler(&msg, c.from, c.checksum_ok);
        EXPECT_EQ(client.status(), c.expected) << static_cast<int>(c.from) << " " << c.checksum_ok << " "
                                               << int(c.resp_type);
    }
}

TEST(ClientMessages, AnEmptyAuthResponseAccepts)
{
    BrevlonClient client;
    RunFlag running;
    auto msg = authResponse(0);
    ASSERT_EQ(msg.len, 1);
    msg.len = 0;  // trimmed to nothing by a peer that trims all zeros
    client.MavlinkHandler(&msg, LinkSource::Server, true);
    EXPECT_EQ(client.status(), ClientStatus::CONNECTED);
}

TEST(ClientMessages, NothingIsHandledWhileTheClientStops)
{
    BrevlonClient client;
    const auto msg = authResponse(0);
    client.MavlinkHandler(&msg, LinkSource::Server, true);
    EXPECT_EQ(client.status(), ClientStatus::INIT);
}

TEST(ClientMessages, ChecksumMatchesOnlyTheBytesAsReceived)
{
    mavlink_rc_channels_override_t rc{};
    rc.chan1_raw = 1500;
    rc.target_system = 1;
    rc.target_component = 1;
    mavlink_message_t v2;
    packMavlink2(v2, rc, {255, 190, 7});
    EXPECT_TRUE(checksumMatches(v2, 124));
    EXPECT_FALSE(checksumMatches(v2, 0));

    mavlink_message_t flipped = v2;
    reinterpret_cast<std::uint8_t*>(flipped.payload64)[0] ^= 0x01;
    EXPECT_FALSE(checksumMatches(flipped, 124));

    // MAVLink 1 at full length, as the library packs it on request.
    mavlink_status_t v1_status{};
    v1_status.flags = MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_message_t v1{};
    mavlink_encode_buffer(255, 190, &v1_status, &v1, rc);
    ASSERT_EQ(v1.magic, MAVLINK_STX_MAVLINK1);
    EXPECT_TRUE(checksumMatches(v1, 124));
}

TEST(ClientMessages, RawChannelsBecomeAnOverrideFromTheJoystickIdentity)
{
    RawRcOverrideBuilder builder;
    std::vector<unsigned char> raw(40, 0xEE);
    for (int k = 0; k < 10; ++k) {
        raw[2 * k] = static_cast<unsigned char>((1000 + 100 * k) & 0xFF);
        raw[2 * k + 1] = static_cast<unsigned char>((1000 + 100 * k) >> 8);
    }
    mavlink_message_t msg;
    EXPECT_FALSE(builder.build(raw.data(), 19, msg));

    for (int sequence = 0; sequence < 2; ++sequence) {
        ASSERT_TRUE(builder.build(raw.data(), sequence == 0 ? 20 : 40, msg));
        EXPECT_EQ(msg.magic, MAVLINK_STX);
        EXPECT_EQ(msg.sysid, 255);
        EXPECT_EQ(msg.compid, 190);
        EXPECT_EQ(msg.seq, sequence) << "a counter of its own, from 0";
        EXPECT_TRUE(checksumMatches(msg, 124));
        mavlink_rc_channels_override_t rc;
        mavlink_msg_rc_channels_override_decode(&msg, &rc);
        EXPECT_EQ(rc.chan1_raw, 1000);
        EXPECT_EQ(rc.chan10_raw, 1900);
        EXPECT_EQ(rc.chan11_raw, 0) << "bytes after the 20th are ignored";
        EXPECT_EQ(rc.chan18_raw, 0);
        EXPECT_EQ(rc.target_system, 1);
        EXPECT_EQ(rc.target_component, 1);
    }
}

TEST(ClientMessages, SimPowerFollowsTheConfiguredChannel)
{
    struct Case {
        std::uint8_t channel;
        std::uint16_t value;  // put into that channel (or channel 1 when it is out of range)
        int expected;         // -1: left as it was
    };
    const Case cases[] = {
        {3, 1500, 1},   // at the threshold
        {3, 1499, 0},
        {9, 2000, 1},   // channels above 8 sit after the targets in the record
        {17, 1600, 1},  // the last selectable channel
        {18, 2000, -1}, // out of range: nothing
        {0, 2000, -1},  // off
    };
    for (const auto& c : cases) {
        Parameters parameters("/tmp/sim-power-params.json", true);
        ExternalModuleSettings settings;
        settings.rc_channel_override = c.channel;
        settings.rc_channel_threshold = 1500;
        parameters.setExternalModuleSettings(settings);

        std::uint16_t channels[18] = {};
        const int index = c.channel >= 1 && c.channel <= 18 ? c.channel - 1 : 0;
        channels[index] = c.value;
        mavlink_rc_channels_override_t rc{};
        std::uint16_t* fields[18] = {&rc.chan1_raw,  &rc.chan2_raw,  &rc.chan3_raw,  &rc.chan4_raw,  &rc.chan5_raw,
                                     &rc.chan6_raw,  &rc.chan7_raw,  &rc.chan8_raw,  &rc.chan9_raw,  &rc.chan10_raw,
                                     &rc.chan11_raw, &rc.chan12_raw, &rc.chan13_raw, &rc.chan14_raw, &rc.chan15_raw,
                                     &rc.chan16_raw, &rc.chan17_raw, &rc.chan18_raw};
        for (int k = 0; k < 18; ++k)
            std::memcpy(fields[k], &channels[k], sizeof channels[k]);

        BrevlonClient client;
        client.checkPowerSimChannel(rc, parameters);
        EXPECT_EQ(client.powerSimEnable(), c.expected == -1 ? 0 : c.expected) << int(c.channel);
        if (c.expected == -1) {
            // Unchanged also after a value that would have switched it on.
            client.checkPowerSimChannel(rc, parameters);
            EXPECT_EQ(client.powerSimEnable(), 0);
        }
    }
}

}  // namespace

namespace {

TEST(ClientMessages, TheServerUrlIsShownWithoutItsCredentials)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://pilot:s3cret@example.net/osk", "https://example.net/osk"},
        {"https://pilot@example.net:8443", "https://example.net:8443"},
        {"udp://a:b@c@10.0.0.1?x=1", "udp://10.0.0.1?x=1"},       // the last "@" of the authority ends it
        {"https://example.net/osk", "https://example.net/osk"},   // nothing to hide
        {"https://example.net/a@b", "https://example.net/a@b"},   // "@" in the path
        {"https://example.net?to=a@b", "https://example.net?to=a@b"},
        {"pilot:s3cret@example.net", "example.net"},              // no scheme
        {"", ""},
    };
    for (const auto& [url, shown] : cases)
        EXPECT_EQ(urlWithoutCredentials(url), shown) << url;
}

}  // namespace
