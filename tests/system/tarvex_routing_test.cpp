// sandbox: --net --preload @BIN@/tests/peers/libgpio-double.so
//
// MAVLink routing through tarvex, seen by independent peers: the flight
// controller's frames reach the server, the streamer's telemetry proxy and
// the local ground station byte for byte, and the network's messages are
// answered, consumed or forwarded to the flight controller.

#include <gtest/gtest.h>

#include <algorithm>

#include "flight_link_lab.h"

using namespace lab;

namespace {

constexpr std::uint64_t kImei = 861234567890123ull;

Json send(const std::string& name, const Json& fields, const Json& extra = Json::object())
{
    Json spec = {{"name", name}, {"fields", fields}};
    spec.merge_patch(extra);
    return {{"send", spec}};
}

std::vector<std::string> hexOf(const std::vector<Json>& frames)
{
    std::vector<std::string> hex;
    for (const auto& frame : frames)
        hex.push_back(frame["hex"]);
    return hex;
}

std::vector<Json> notFromClient(const std::vector<Json>& frames)
{
    std::vector<Json> relayed;
    for (const auto& frame : frames)
        if (!(frame["sys"] == 1 && frame["comp"] == 191))
            relayed.push_back(frame);
    return relayed;
}

}  // namespace

TEST(TarvexRouting, FlightControllerFramesReachAllThreeLinksByteForByte)
{
    const std::vector<std::string> noise = {"00117722", "55aa0102"};
    const Json fc_scenario = {
        {"steps",
         {{{"wait_file", "/tmp/go"}},
          send("HEARTBEAT", {{"type", 2}, {"autopilot", 3}, {"mavlinkVersion", 3}}, {{"v", 1}}),
          {{"hex", noise[0]}},
          send("ATTITUDE", {{"roll", 0.25}, {"yaw", -1.5}}),
          send("HEARTBEAT", {{"type", 2}}, {{"trim", false}}),
          send("SYS_STATUS", {{"voltageBattery", 11800}}, {{"signed", true}}),
          send("BREVLON_HEARTBEAT", {{"time", "99"}}, {{"bad_crc", true}}),
          {{"hex", noise[1]}},
          {{"wait_ms", 100}},
          send("GLOBAL_POSITION_INT", {{"lat", 473977420}, {"lon", 85455940}, {"alt", 500000}}, {{"sys", 7}}),
          {{"touch", "/tmp/fc-done"}}}}};
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", acceptingServer());
    auto proxy = Peer::udp("proxy", "listen", "127.0.0.1:9010", Json::object());
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", fc_scenario);
    FlightLinkLab lab;
    ASSERT_TRUE(lab.startConnected(kImei)) << lab.programLog();
    // The ground station speaks first, so the client knows where it is.
    auto station = Peer::udp("ground", "connect", "127.0.0.1:9020", {{"steps", {send("HEARTBEAT", {{"type", 6}})}}});
    // Once the client has written to the station, it has its address; a slow
    // (sanitized, loaded) run may take seconds to get there.
    waitUntil([&] { return !station->received().empty(); }, 3s);

    testsupport::writeFile("/tmp/go", "");
    ASSERT_TRUE(waitUntil([] { return ::access("/tmp/fc-done", F_OK) == 0; }, 10s));
    std::vector<std::string> expected;
    for (const auto& hex : fc->sentHex())
        if (std::find(noise.begin(), noise.end(), hex) == noise.end())
            expected.push_back(hex);
    ASSERT_EQ(expected.size(), 6u);

    for (const Peer* peer : {server.get(), proxy.get(), station.get()}) {
        EXPECT_TRUE(waitUntil([&] { return notFromClient(peer->received()).size() >= expected.size(); }, 5s));
        EXPECT_EQ(hexOf(notFromClient(peer->received())), expected);
    }
}

TEST(TarvexRouting, NetworkMessagesAreAnsweredConsumedOrForwarded)
{
    const Json server_scenario = acceptingServer(
        {{{"wait_file", "/tmp/connected"}},
          send("PARAM_REQUEST_LIST", {{"targetSystem", 1}, {"targetComponent", 191}}),
          send("PARAM_REQUEST_READ", {{"targetSystem", 1}, {"targetComponent", 191}, {"paramIndex", 1}}),
          send("PARAM_REQUEST_READ", {{"targetSystem", 1}, {"targetComponent", 191}, {"paramIndex", -1}}),
          send("PARAM_REQUEST_LIST", {{"targetSystem", 1}, {"targetComponent", 1}}),
          send("BREVLON_OSK_HP", {{"hp", 7}}),
          send("COMMAND_LONG", {{"targetSystem", 1}, {"targetComponent", 1}, {"command", 400}, {"param1", 1}}),
          send("BREVLON_OSK_AUTH_RESPONSE", {{"respType", 1}}),
          send("PARAM_SET", {{"targetSystem", 1}, {"targetComponent", 191}, {"paramId", "X"}}, {{"v", 1}}),
          {{"touch", "/tmp/server-done"}}});
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", server_scenario);
    auto proxy = Peer::udp("proxy", "listen", "127.0.0.1:9010", Json::object());
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    // Without its login the URL fills the status text's 50 characters exactly.
    FlightLinkLab lab(Json::object(), "https://pilot:s3cret@127.0.0.1:8443/a");
    ASSERT_TRUE(lab.startConnected(kImei)) << lab.programLog();
    testsupport::writeFile("/tmp/connected", "");
    ASSERT_TRUE(waitUntil([] { return ::access("/tmp/server-done", F_OK) == 0; }, 10s));
    // A local ground station asks too; the answers still go to the server.
    auto station = Peer::udp("ground", "connect", "127.0.0.1:9020",
                             {{"steps", {send("PARAM_REQUEST_LIST", {{"targetSystem", 1}, {"targetComponent", 191}})}}});

    ASSERT_TRUE(waitUntil([&] { return withId(server->received(), 22).size() >= 4; }, 5s));
    const auto values = withId(server->received(), 22);
    const std::vector<std::pair<std::string, int>> want = {
        {"OSK_CAM_TYPE", 0}, {"OSK_DOMAIN", 1}, {"OSK_CAM_TYPE", 65535}, {"OSK_CAM_TYPE", 0}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(values[i]["fields"]["paramId"], want[i].first) << i;
        EXPECT_EQ(values[i]["fields"]["paramIndex"], want[i].second) << i;
        EXPECT_EQ(values[i]["fields"]["paramType"], 1);
    }
    ASSERT_TRUE(waitUntil([&] { return withId(server->received(), 253).size() >= 4; }, 5s))
        << lab.programLog();
    const auto texts = withId(server->received(), 253);
    EXPECT_EQ(texts[0]["fields"]["text"], "BREVLON OSK: IMEI 861234567890123");
    EXPECT_EQ(texts[1]["fields"]["text"], "BREVLON OSK: Connected to https://127.0.0.1:8443/a")
        << "the server URL goes out without its login and password";
    EXPECT_EQ(texts[1]["len"], 51) << "severity and 50 characters, no terminator";
    EXPECT_EQ(texts[0]["fields"]["severity"], 6);
    EXPECT_TRUE(station->received().empty()) << "answers go to the server only";

    // Forwarded to the flight controller unchanged: the request for
    // component 1, the command and the parameter write; nothing else.
    ASSERT_TRUE(waitUntil([&] { return fc->received().size() >= 3; }, 5s));
    std::this_thread::sleep_for(300ms);
    const auto at_fc = fc->received();
    ASSERT_EQ(at_fc.size(), 3u) << lab.programLog();
    EXPECT_EQ(at_fc[0]["msgid"], 21);
    EXPECT_EQ(at_fc[1]["msgid"], 76);
    EXPECT_EQ(at_fc[2]["msgid"], 23);
    const auto sent = server->sentHex();
    for (const auto& frame : at_fc)
        EXPECT_NE(std::find(sent.begin(), sent.end(), frame["hex"].get<std::string>()), sent.end())
            << "forwarded as received: " << frame["hex"];
    EXPECT_TRUE(lab.logHas("HP from GS recv"));
}
