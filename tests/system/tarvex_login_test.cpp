// sandbox: --net --preload @BIN@/tests/peers/libgpio-double.so
//
// The login to the server as the server and the status screen see it: the
// tries, the reopened socket, the no-data flag, the answers, the heartbeats
// while connected and the fall-back when the server goes silent.

#include <gtest/gtest.h>

#include <set>

#include "flight_link_lab.h"

using namespace lab;

namespace {

constexpr std::uint64_t kImei = 861234567890123ull;
constexpr int kAuth = 52020;
constexpr int kBrevlonHeartbeat = 8004;

std::vector<Json> logins(const Peer& server)
{
    return withId(server.received(), kAuth);
}

}  // namespace

TEST(TarvexLogin, UnansweredLoginsReopenTheSocketEveryThirdTryAndRaiseNoDataAfterTenCycles)
{
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", Json::object());
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    FlightLinkLab lab;
    lab.publishImei(kImei);
    lab.start();

    ASSERT_TRUE(lab.waitForLog("Closing 'mavlink_remote'...", 15s)) << lab.programLog();
    EXPECT_TRUE(lab.logHas("Try auth... 1 of 3"));
    EXPECT_TRUE(lab.logHas("Try auth... 3 of 3"));
    EXPECT_FALSE(lab.logHas("Try auth... 4 of 3"));
    EXPECT_TRUE(lab.logHas("\t with imei: '861234567890123', version: '67841'"));
    ASSERT_TRUE(lab.waitForStatus("Authorization...", 2s));
    EXPECT_EQ(lab.record().state, 2);

    ASSERT_TRUE(waitUntil([&] { return logins(*server).size() >= 4; }, 5s));
    const auto sent = logins(*server);
    for (const auto& login : sent) {
        EXPECT_TRUE(login["crc_ok"].get<bool>());
        EXPECT_EQ(login["sys"], 1);
        EXPECT_EQ(login["comp"], 191);
        EXPECT_EQ(login["len"], 11) << "8 bytes of identity and 3 of the version, trailing zeros trimmed";
        EXPECT_EQ(login["fields"]["imei"], std::to_string(kImei));
        EXPECT_EQ(login["fields"]["version"], "67841");
    }
    const double gap = sent[1]["t"].get<double>() - sent[0]["t"].get<double>();
    EXPECT_GT(gap, 700);
    EXPECT_LT(gap, 1600);
    EXPECT_EQ(sent[0]["port"], sent[2]["port"]);
    EXPECT_NE(sent[2]["port"], sent[3]["port"]) << "the fourth login must come from a reopened socket";

    // "No Data" shows only until the next status pass (250 ms); the flag stays.
    const auto first_close = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return lab.record().no_data == 1; }, 45s)) << lab.programLog();
    EXPECT_GT(std::chrono::steady_clock::now() - first_close, 25s) << "ten cycles of three logins";
    EXPECT_EQ(lab.logCount("Closing 'mavlink_remote'..."), 10u);
    std::set<int> ports;
    for (const auto& login : logins(*server))
        ports.insert(login["port"].get<int>());
    EXPECT_GE(ports.size(), 10u);
    // The socket is reopened within the same pass: a login from a new socket
    // follows the last one from the old as closely as logins from one socket
    // follow each other, not a pass later. Averaged over the ten cycles, as
    // a loaded machine stretches single gaps by more than half a pass.
    double reopenedGaps = 0, sameGaps = 0;
    int reopened = 0, same = 0;
    const auto all = logins(*server);
    for (size_t i = 1; i < all.size(); ++i) {
        const double gap = all[i]["t"].get<double>() - all[i - 1]["t"].get<double>();
        if (all[i]["port"] != all[i - 1]["port"]) {
            reopenedGaps += gap;
            ++reopened;
        } else {
            sameGaps += gap;
            ++same;
        }
    }
    ASSERT_GE(reopened, 5);
    ASSERT_GE(same, 5);
    EXPECT_LT(reopenedGaps / reopened - sameGaps / same, 500) << "reopened within the same pass";
    EXPECT_TRUE(lab.waitForStatus("Authorization...", 2s)) << "the status returns at the next status pass";
    EXPECT_EQ(lab.record().no_data, 1) << "the flag stays until the uplink manager clears it";
}

TEST(TarvexLogin, RespType2AsksAgainAndAnyOtherConnectsThenHeartbeatsUntilTheServerFallsSilent)
{
    const Json scenario = {
        {"auth", {{{"after", 0}, {"resp_type", 2}, {"times", 1}}, {{"after", 1}, {"resp_type", 0}}}},
        {"steps",
         {{{"wait_file", "/tmp/connected"}},
          {{"heartbeat", {{"every_ms", 300}, {"time", "1765700000123"}}}},
          {{"wait_file", "/tmp/silence"}},
          {{"silent", true}}}}};
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", scenario);
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    FlightLinkLab lab;
    lab.publishImei(kImei);
    lab.start();

    ASSERT_TRUE(lab.waitForStatus("Connected", 10s)) << lab.programLog();
    EXPECT_EQ(lab.record().state, 3);
    EXPECT_EQ(lab.record().no_data, 0);
    const auto sent = logins(*server);
    ASSERT_GE(sent.size(), 2u);
    // resp_type 2 sends the login again from the handler, not from the next
    // pass of the login loop.
    const std::string log = lab.programLog();
    const auto answer = log.find("\tresp_type: 2");
    ASSERT_NE(answer, std::string::npos);
    EXPECT_LT(log.find("SendAuth msg...", answer), log.find("Try auth...", answer));
    testsupport::writeFile("/tmp/connected", "");

    // Heartbeats every 500 ms while connected.
    std::this_thread::sleep_for(3s);
    const auto frames = server->received();
    const auto ours = withId(frames, kBrevlonHeartbeat);
    const auto system = withId(frames, 0);
    ASSERT_GE(ours.size(), 5u);
    EXPECT_LE(ours.size(), 8u);
    EXPECT_EQ(ours.size(), system.size());
    const double period = (ours.back()["t"].get<double>() - ours.front()["t"].get<double>()) / (ours.size() - 1);
    EXPECT_NEAR(period, 500, 120);
    EXPECT_EQ(ours.back()["fields"]["senderType"], 2);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_NEAR(std::stod(ours.back()["fields"]["time"].get<std::string>()), now_ms, 10000);
    const auto& heartbeat = system.back();
    EXPECT_TRUE(heartbeat["crc_ok"].get<bool>());
    EXPECT_EQ(heartbeat["comp"], 191);
    EXPECT_EQ(heartbeat["fields"]["type"], 18);
    EXPECT_EQ(heartbeat["fields"]["autopilot"], 8);
    EXPECT_EQ(heartbeat["fields"]["systemStatus"], 4);
    EXPECT_EQ(heartbeat["fields"]["mavlinkVersion"], 3);

    // Own messages share one sequence counter.
    int previous = -1;
    for (const auto& frame : frames) {
        if (frame["comp"] != 191 || frame["t"].get<double>() < sent[1]["t"].get<double>())
            continue;
        if (previous >= 0) {
            EXPECT_EQ(frame["seq"].get<int>(), (previous + 1) % 256);
        }
        previous = frame["seq"];
    }

    testsupport::writeFile("/tmp/silence", "");
    ASSERT_TRUE(lab.waitForLog("Server not response: 5 of 5", 20s)) << lab.programLog();
    EXPECT_TRUE(lab.waitForStatus("Authorization...", 2s));
    const auto before = logins(*server).size();
    EXPECT_TRUE(waitUntil([&] { return logins(*server).size() > before; }, 3s)) << "the login starts again";
}

TEST(TarvexLogin, OnlyAVerifiedAnswerFromTheServerConnects)
{
    // A forged acceptance: from a local ground station, and from the server
    // with a broken checksum. Neither may mark the link up.
    const Json forged = {{"name", "BREVLON_OSK_AUTH_RESPONSE"}, {"fields", {{"respType", 0}}}};
    Json ground = {{"steps", Json::array()}};
    for (int i = 0; i < 8; ++i) {
        ground["steps"].push_back({{"send", forged}});
        ground["steps"].push_back({{"wait_ms", 500}});
    }
    Json bad = forged;
    bad["bad_crc"] = true;
    const Json server_scenario = {
        {"steps", {{{"wait_file", "/tmp/logging-in"}}, {{"send", bad}}, {{"wait_ms", 500}}, {{"send", bad}}}}};
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", server_scenario);
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    FlightLinkLab lab;
    lab.publishImei(kImei);
    lab.start();
    ASSERT_TRUE(lab.waitForLog("Try auth... 1 of 3", 10s)) << lab.programLog();
    testsupport::writeFile("/tmp/logging-in", "");
    auto station = Peer::udp("ground", "connect", "127.0.0.1:9020", ground);

    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(lab.logHas("status: CONNECTED")) << lab.programLog();
    EXPECT_STREQ(lab.record().status_str, "Authorization...");
    EXPECT_GE(server->sentHex().size(), 2u) << "the server peer did send its broken answers";
}
