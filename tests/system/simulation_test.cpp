// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --overlay /dev --devpts
// The whole board in simulation, as `scripts/run.sh --for SECONDS` runs it:
// the five programs started by their init scripts against the simulated
// flight controller, server, ground station, modems, camera and a headless
// chromium viewer; the run ends by itself, every program stops by its init
// script, and every figure of the summary is there. The board gets network
// and mount namespaces of its own, as in the sandbox run.sh starts, and this
// test's network plays the host's: the forwarded ports are reached here.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "peer_process.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The exit code the run printed for a program ("  NAME   exit code N ..."),
// or "" when it printed none.
std::string exitCode(const std::string& output, const std::string& program)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, exit, code, value;
        if (words >> name >> exit >> code >> value && name == program && exit == "exit" && code == "code")
            return value;
    }
    return "";
}

// The summary's line for `what` ("  ok       WHAT: figure"), or "".
std::string summaryLine(const std::string& output, const std::string& what)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(what + ":");
        if (at != std::string::npos && (line.find("  ok ") == 0 || line.find("  MISSING ") == 0))
            return line;
    }
    return "";
}

// Each test's own output folder: tests that run side by side must not share
// the status screen's files.
std::string testName()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Runs the simulation for `seconds` with `options`, each line of its output
// handed to `onLine` as it comes; the whole output and the exit code.
std::pair<std::string, int> simulate(const std::string& seconds, const std::vector<std::string>& options,
                                     const std::function<void(const std::string&)>& onLine = {})
{
    std::vector<std::string> argv{"unshare", "--net", "--mount", "--", "/usr/bin/python3",
                                  TARVEX_SOURCE_DIR "/scripts/simulation/device.py", "--build", TARVEX_BUILD_DIR,
                                  "--out", TARVEX_BUILD_DIR "/simulation-test/" + testName(), "--for", seconds, "--host-net",
                                  "/proc/" + std::to_string(getpid()) + "/ns/net"};
#ifdef TARVEX_SANITIZER_RUNTIME
    argv.insert(argv.end(), {"--sanitizer-runtime", TARVEX_SANITIZER_RUNTIME});
#endif
    argv.insert(argv.end(), options.begin(), options.end());
    testsupport::PeerProcess run(argv);
    std::string output;
    while (auto line = run.readLine(120s)) {
        output += *line + "\n";
        if (onLine)
            onLine(*line);
    }
    return {output, run.wait(10s)};
}

std::vector<Json> jsonLines(const std::string& path)
{
    std::vector<Json> records;
    std::istringstream lines(testsupport::readFile(path));
    for (std::string line; std::getline(lines, line);) {
        auto record = Json::parse(line, nullptr, false);
        if (!record.is_discarded())
            records.push_back(record);
    }
    return records;
}

}  // namespace

TEST(Simulation, AShortRunShowsEveryFigureAndStopsEveryProgram)
{
    const auto [output, code] = simulate("30", {});
    ASSERT_EQ(code, 0) << output;
    EXPECT_NE(output.find("all shown"), std::string::npos) << output;
    // Each program ended on its stop signal as it is meant to: the uplink
    // manager returns 0, the flight link exits with the signal's number, the
    // streamer and the SMS monitor have no handler (128 + 15); none was
    // killed or crashed.
    EXPECT_EQ(exitCode(output, "S80tarvex-connect"), "0") << output;
    EXPECT_EQ(exitCode(output, "S81tarvex-updater"), "0") << output;
    EXPECT_EQ(exitCode(output, "_S84tarvex"), "15") << output;
    EXPECT_EQ(exitCode(output, "_S83streamer"), "143") << output;
    EXPECT_EQ(exitCode(output, "pellary"), "143") << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}

// Without service the server, behind the cellular link, is out of reach:
// no login, no frames to it, no signalling, no update check; the local
// ground station, the relay and the viewer keep working.
TEST(Simulation, WithoutServiceTheServerIsOutOfReachAndTheLocalPartsWork)
{
    const auto [output, code] = simulate("30", {"--modem", "no-service"});
    ASSERT_EQ(code, 0) << output;
    EXPECT_NE(output.find("all shown"), std::string::npos) << output;
    for (const char* down : {"flight link connected", "frames relayed to the server",
                             "server signalling over TLS (test CA)", "uplink connected", "update checked"}) {
        const std::string line = summaryLine(output, std::string(down) + " (down: no service)");
        EXPECT_EQ(line.find("  ok "), 0u) << down << "\n" << output;
    }
    EXPECT_NE(summaryLine(output, "flight link connected (down: no service)").find("no login answered"),
              std::string::npos)
        << output;
    for (const char* up : {"frames relayed to the ground station (9020)", "viewer decoding video",
                           "telemetry on the viewer's channel", "joystick reaching the flight controller"})
        EXPECT_EQ(summaryLine(output, up).find("  ok "), 0u) << up << "\n" << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}

// The user's own tools on the host's forwarded ports, the built-in ground
// station left out and the built-in viewer only watching: a ground station
// here gets the flight controller's telemetry whole, the page and the relay
// answer here; meanwhile the packet service drops and returns, and the
// server's link comes back with it. (The flight controller of this
// simulation sends HEARTBEAT and GLOBAL_POSITION_INT, no GPS_RAW_INT.)
TEST(Simulation, HostToolsOnTheForwardedPortsWhileThePacketServiceDropsAndReturns)
{
    const std::string gsLog = "/tmp/host-ground-station.log";
    testsupport::writeFile("/tmp/host-ground-station.json",
                           Json{{"steps",
                                 {{{"repeat", 100000},
                                   {"every_ms", 1000},
                                   {"steps",
                                    {{{"send",
                                       {{"name", "HEARTBEAT"},
                                        {"sys", 255},
                                        {"comp", 190},
                                        {"fields", {{"type", 6}, {"autopilot", 8}, {"mavlink_version", 3}}}}}}}}}}}}
                               .dump());
    std::unique_ptr<testsupport::PeerProcess> groundStation;
    std::string page, relay;
    int pagePort = 0, relayPort = 0;
    const std::regex ports(R"(host ports\s+page (\d+)/tcp\s+relay (\d+)/tcp\s+ground station (\d+)/udp)");
    const std::regex video(R"(viewer video (\d+))");
    const auto [output, code] = simulate(
        "50", {"--modem", "drop-and-return", "--ground-station", "none", "--viewer", "watch"},
        [&](const std::string& line) {
            std::smatch m;
            if (!groundStation && std::regex_search(line, m, ports)) {
                pagePort = std::stoi(m[1]);
                relayPort = std::stoi(m[2]);
                groundStation = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
                    "node", TARVEX_SOURCE_DIR "/tests/peers/udp_peer.js", "--connect",
                    "127.0.0.1:" + std::string(m[3]), "--scenario", "/tmp/host-ground-station.json", "--log", gsLog});
            }
            // Once the viewer decodes video, the relay listens: the page and
            // the relay's TLS answer on their host ports.
            if (page.empty() && std::regex_search(line, m, video) && std::stoi(m[1]) > 0) {
                testsupport::PeerProcess get({"curl", "-s", "--max-time", "5",
                                              "http://127.0.0.1:" + std::to_string(pagePort) +
                                                  "/scripts/simulation/viewer.html"});
                while (auto l = get.readLine(10s))
                    page += *l + "\n";
                testsupport::PeerProcess tls(
                    {"sh", "-c", "openssl s_client -brief -connect 127.0.0.1:" + std::to_string(relayPort) +
                                     " </dev/null 2>&1"});
                while (auto l = tls.readLine(10s))
                    relay += *l + "\n";
            }
        });
    groundStation.reset();
    ASSERT_EQ(code, 0) << output;
    EXPECT_NE(output.find("all shown"), std::string::npos) << output;
    EXPECT_EQ(summaryLine(output, "uplink dropped and came back").find("  ok "), 0u) << output;
    // The built-in ground station and the built-in sticks are left out.
    EXPECT_EQ(summaryLine(output, "frames relayed to the ground station (9020)"), "") << output;
    EXPECT_EQ(summaryLine(output, "joystick reaching the flight controller"), "") << output;

    EXPECT_NE(page.find("tarvex simulation viewer"), std::string::npos) << page;
    EXPECT_NE(relay.find("CONNECTION ESTABLISHED"), std::string::npos) << relay;

    std::vector<double> positions;
    int heartbeats = 0;
    for (const Json& r : jsonLines(gsLog)) {
        if (r.value("event", "") != "rx" || r["frame"].value("sys", 0) != 1)
            continue;
        const int id = r["frame"].value("msgid", -1);
        heartbeats += id == 0;
        if (id == 33)
            positions.push_back(r.value("t", 0.0) / 1000.0);
    }
    EXPECT_GT(heartbeats, 5) << output;
    ASSERT_GT(positions.size(), 10u) << output;
    // No other ground station draws the telemetry away: the flight
    // controller's five positions a second arrive here, not a share of them.
    const double span = positions.back() - positions.front();
    EXPECT_GT(static_cast<double>(positions.size() - 1) / span, 4.0) << positions.size() << " in " << span << " s";
}
