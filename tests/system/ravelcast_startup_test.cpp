// sandbox: --net --tmpfs /tmp
// The real ravelcast at start-up: settings of the wrong type read as their
// defaults while the relay and the device's own client come up, and a stop
// signal at any moment of start-up ends the program within 2 s.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "peer_process.h"
#include "ravelcast_lab.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace ravelcastlab;

TEST(RavelcastStartup, SettingsOfTheWrongTypeReadAsTheirDefaultsAndTheRelayRuns)
{
    testsupport::writeFile(
        "/opt/tarvex/params.json",
        json{{"loggerSettings", {{"logLevel", "debug"}, {"maxSizeKB", "big"}, {"maxFiles", nullptr}}},
             {"serverSettings",
              {{"wsUrl", 42}, {"login", json::array({"dev42"})}, {"stunServers", "stun:10.77.0.2"},
               {"turnServers", {{"url", 5}}}}},
             {"cameraSettings", {{"abr_bitrate", "yes"}, {"cameraType", json::object()}}},
             {"localSettings", {{"wsUrl", "ws://0.0.0.0:8090"}, {"login", "dev42"}}}}
            .dump(),
        0600);
    Streamer streamer("", {"-k", "-v"});
    ASSERT_TRUE(streamer.out.waitFor("Relay server listening on port 8090", 10s));
    EXPECT_TRUE(streamer.out.waitFor("Open: /connect?name=dev42&partnerName=GSdev42", 10s));
    // The refresh keeps reading the settings every 5 s; the program goes on.
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(streamer.running());
    EXPECT_EQ(streamer.stop(), 128 + SIGTERM);
}

struct StopCase {
    const char* name;
    int signal;
    std::chrono::milliseconds after;
};

class RavelcastStopDuringStartup : public ::testing::TestWithParam<StopCase> {};

TEST_P(RavelcastStopDuringStartup, EndsWithinTwoSeconds)
{
    const auto& c = GetParam();
    const auto ca = makeCertificates("/tmp/ca", {"IP:10.77.0.2"});
    writeSettings("wss://10.99.0.1:9/ws");
    Streamer streamer(ca);
    std::this_thread::sleep_for(c.after);
    ::kill(streamer.program.pid(), c.signal);
    EXPECT_EQ(streamer.program.wait(2s), 128 + c.signal);
}

INSTANTIATE_TEST_SUITE_P(Moments, RavelcastStopDuringStartup,
                         ::testing::Values(StopCase{"TermAtOnce", SIGTERM, 0ms},
                                           StopCase{"TermAfter20ms", SIGTERM, 20ms},
                                           StopCase{"TermAfter100ms", SIGTERM, 100ms},
                                           StopCase{"IntAfter300ms", SIGINT, 300ms},
                                           StopCase{"TermAfter1s", SIGTERM, 1000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
