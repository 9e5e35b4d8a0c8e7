// sandbox: --net --preload @BIN@/tests/peers/libgpio-double.so
//
// Stick input on its way to the aircraft: raw RC datagrams from the streamer
// on port 9000 become RC_CHANNELS_OVERRIDE on the MAVLink link and channel
// frames on the CRSF link, and move the SIM-power request; the CRSF link's
// pacing and heartbeats; CRSF telemetry reaching the network.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>


#include "flight_link_lab.h"

using namespace lab;

namespace {

constexpr int kRcOverride = 70;

std::vector<unsigned char> rawChannels(const std::vector<std::uint16_t>& values, std::size_t size)
{
    std::vector<unsigned char> bytes(size, 0xAB);
    for (std::size_t i = 0; i < values.size() && 2 * i + 1 < size; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(values[i]);
        bytes[2 * i + 1] = static_cast<unsigned char>(values[i] >> 8);
    }
    return bytes;
}

// CRSF channel k of a 26-byte RC channels frame, given as hex.
int crsfChannel(const std::string& hex, int k)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    int value = 0;
    for (int bit = 0; bit < 11; ++bit) {
        const int at = (k - 1) * 11 + bit;
        if (bytes[3 + at / 8] & (1 << (at % 8)))
            value |= 1 << bit;
    }
    return value;
}

std::vector<Json> crsfOfType(const Peer& peer, int type)
{
    std::vector<Json> frames;
    for (const auto& frame : peer.received())
        if (frame["type"] == type)
            frames.push_back(frame);
    return frames;
}

// Without the test's LD_PRELOAD: the sanitizer runtime would fail `ip` on
// its own leaks.
void sh(const std::string& command)
{
    Process shell({"sh", "-c", command}, "/tmp/sh.out");
    ASSERT_EQ(shell.waitExit(10s), 0) << command << ": " << shell.output();
}

}  // namespace

TEST(TarvexJoystick, RawDatagramsDriveBothSerialLinksAndTheSimPowerRequest)
{
    Json bad_override = {{"name", "RC_CHANNELS_OVERRIDE"},
                         {"fields", {{"targetSystem", 1}, {"targetComponent", 1}, {"chan3Raw", 2000}}},
                         {"bad_crc", true}};
    const Json server_scenario = acceptingServer({{{"wait_file", "/tmp/bad-override"}}, {{"send", bad_override}}});
    const Json crsf_scenario = {
        {"steps",
         {{{"wait_file", "/tmp/telemetry"}},
          // attitude: pitch 0.1 rad, roll -0.2 rad, yaw 0.3 rad, big-endian 1/10000 rad
          {{"crsf", {{"type", 0x1E}, {"payload", "03e8f8300bb8"}}}},
          {{"touch", "/tmp/telemetry-sent"}}}}};
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", server_scenario);
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    auto crsf = Peer::serial("crsf", "/tmp/fc-crsf", "crsf", crsf_scenario);
    FlightLinkLab lab(Json{{"crsfSerialPath", "/tmp/fc-crsf"},
                       {"crsfBaud", 420000},
                       {"externalModuleSettings", {{"rc_channel_override", 3}, {"rc_channel_threshold", 1500}}}});
    ASSERT_TRUE(lab.startConnected()) << lab.programLog();

    // Before any stick input the CRSF link carries heartbeats, one every 2 ms.
    std::this_thread::sleep_for(1s);
    const auto heartbeats = crsfOfType(*crsf, 0x0B);
    ASSERT_GT(heartbeats.size(), 100u);
    EXPECT_EQ(heartbeats.back()["hex"], "ee040b0000b6");
    EXPECT_TRUE(crsfOfType(*crsf, 0x16).empty());

    // A stick override with a broken checksum goes to the MAVLink link as it
    // came, but never becomes a CRSF frame with a fresh CRC.
    testsupport::writeFile("/tmp/bad-override", "");
    ASSERT_TRUE(waitUntil([&] { return !withId(fc->received(), kRcOverride).empty(); }, 5s));
    EXPECT_EQ(withId(fc->received(), kRcOverride)[0]["hex"], server->sentHex().back());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(crsfOfType(*crsf, 0x16).empty());
    EXPECT_EQ(lab.record().power_sim_enable, 0);

    // Too short: logged and dropped.
    sendDatagram("127.0.0.1", 9000, rawChannels({1500}, 19));
    ASSERT_TRUE(lab.waitForLog("Unexpected raw channels size 19 < 20", 3s));

    const std::vector<std::uint16_t> sticks = {1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900};
    sendDatagram("127.0.0.1", 9000, rawChannels(sticks, 20));
    ASSERT_TRUE(waitUntil([&] { return withId(fc->received(), kRcOverride).size() >= 2; }, 3s));
    const auto first = withId(fc->received(), kRcOverride)[1];
    EXPECT_TRUE(first["crc_ok"].get<bool>());
    EXPECT_EQ(first["sys"], 255);
    EXPECT_EQ(first["comp"], 190);
    EXPECT_EQ(first["seq"], 0);
    EXPECT_EQ(first["v"], 2);
    for (int k = 1; k <= 10; ++k)
        EXPECT_EQ(first["fields"]["chan" + std::to_string(k) + "Raw"], sticks[k - 1]) << k;
    for (int k = 11; k <= 18; ++k)
        EXPECT_EQ(first["fields"]["chan" + std::to_string(k) + "Raw"], 0) << k;
    EXPECT_EQ(first["fields"]["targetSystem"], 1);
    EXPECT_EQ(first["fields"]["targetComponent"], 1);

    // The newest frame is repeated every 10 to 12 ms for just under 500 ms.
    ASSERT_TRUE(waitUntil([&] { return !crsfOfType(*crsf, 0x16).empty(); }, 2s));
    std::this_thread::sleep_for(900ms);
    const auto channels = crsfOfType(*crsf, 0x16);
    EXPECT_GE(channels.size(), 25u);
    EXPECT_LE(channels.size(), 52u);
    const auto& frame = channels.front();
    EXPECT_TRUE(frame["crc_ok"].get<bool>());
    EXPECT_EQ(frame["addr"], 0xEE);
    EXPECT_EQ(frame["len"], 24);
    EXPECT_EQ(crsfChannel(frame["hex"], 1), 191);   // 1000 us
    EXPECT_EQ(crsfChannel(frame["hex"], 6), 992);   // 1500 us
    EXPECT_EQ(crsfChannel(frame["hex"], 11), 992);  // no value: centre
    const double span = channels.back()["t"].get<double>() - channels.front()["t"].get<double>();
    EXPECT_GT(span, 350);
    EXPECT_LT(span, 560);
    EXPECT_GT(crsfOfType(*crsf, 0x0B).back()["t"].get<double>(), channels.back()["t"].get<double>())
        << "heartbeats follow once the sticks went quiet";
    EXPECT_EQ(lab.record().power_sim_enable, 0) << "channel 3 at 1200 is below the threshold";

    // A longer datagram: its first 20 bytes count; channel 3 at the
    // threshold asks for SIM power.
    auto longer = sticks;
    longer[2] = 1500;
    sendDatagram("127.0.0.1", 9000, rawChannels(longer, 40));
    ASSERT_TRUE(waitUntil([&] { return withId(fc->received(), kRcOverride).size() >= 3; }, 3s));
    const auto second = withId(fc->received(), kRcOverride)[2];
    EXPECT_EQ(second["seq"], 1);
    EXPECT_EQ(second["fields"]["chan3Raw"], 1500);
    EXPECT_EQ(second["fields"]["chan11Raw"], 0);
    EXPECT_TRUE(waitUntil([&] { return lab.record().power_sim_enable == 1; }, 2s));

    // CRSF telemetry reaches the network as MAVLink from the client.
    testsupport::writeFile("/tmp/telemetry", "");
    ASSERT_TRUE(waitUntil([&] { return !withId(server->received(), 30).empty(); }, 5s));
    const auto attitude = withId(server->received(), 30).front();
    EXPECT_TRUE(attitude["crc_ok"].get<bool>());
    EXPECT_EQ(attitude["sys"], 1);
    EXPECT_EQ(attitude["comp"], 191);
    EXPECT_NEAR(attitude["fields"]["roll"].get<double>(), -0.2, 1e-4);
    EXPECT_NEAR(attitude["fields"]["pitch"].get<double>(), -0.1, 1e-4);
}

TEST(TarvexJoystick, RawDatagramsFromTheNetworkAreRefused)
{
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", acceptingServer());
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    FlightLinkLab lab;
    ASSERT_TRUE(lab.startConnected()) << lab.programLog();

    // A second namespace reaches this one over a veth pair.
    sh("ip netns add joy && ip link add jy0 type veth peer name jy1 && ip link set jy1 netns joy");
    sh("ip addr add 10.77.0.1/24 dev jy0 && ip link set jy0 up");
    sh("ip netns exec joy sh -c 'ip addr add 10.77.0.2/24 dev jy1 && ip link set jy1 up && ip link set lo up'");
    const std::string send_from_joy =
        "ip netns exec joy /usr/bin/python3 -c \"import socket; s = socket.socket(socket.AF_INET, "
        "socket.SOCK_DGRAM); [s.sendto(bytes([0xdc, 0x05] * 10), ('10.77.0.1', 9000)) for _ in range(5)]\"";

    // The path works: the same datagram reaches a socket of this namespace.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9000);
    ::inet_pton(AF_INET, "10.77.0.1", &address.sin_addr);
    ASSERT_EQ(::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << "the client must not hold port 9000 on the network address";
    timeval wait{3, 0};
    ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::this_thread::sleep_for(1s);  // the veth pair's carrier
    sh(send_from_joy);
    unsigned char buffer[64];
    EXPECT_EQ(::recv(probe, buffer, sizeof buffer, 0), 20);
    ::close(probe);

    sh(send_from_joy);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(withId(fc->received(), kRcOverride).empty()) << lab.programLog();

    sendDatagram("127.0.0.1", 9000, rawChannels({1500}, 20));
    EXPECT_TRUE(waitUntil([&] { return withId(fc->received(), kRcOverride).size() == 1; }, 3s));
    sh("ip netns del joy");
}
