// sandbox: --net --tmpfs /tmp
// What a pilot relies on between the viewer and the aircraft, with the real
// programs on both sides of the device: the real tarvex with its simulated
// flight controller (node-mavlink on a pseudo-terminal) and its simulated
// server, the real ravelcast beside it, and an aiortc viewer in the viewers'
// namespace. The viewer's joystick bytes reach the flight controller as RC
// override, the flight controller's MAVLink reaches the viewer's "telemetry"
// channel byte for byte, the viewer's MAVLink reaches the flight controller
// and its answer comes back; a sender on the network that aims at the
// telemetry proxy's port reaches nobody and hears nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "flight_link_lab.h"
#include "peer_process.h"
#include "ravelcast_lab.h"
#include "viewer_lab.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kRcChannelsOverride = 70;
constexpr int kParamRequestList = 21;
constexpr int kCommandLong = 76;
constexpr int kCommandAck = 77;

const std::string kTelemetryLine = "MESSAGE telemetry binary ";

// One frame packed by node-mavlink (tests/peers/mavlink_dialect.js), as hex:
// the frames the viewer and the foreign sender send come from an
// implementation independent of the product's.
std::string packedFrame(const json& spec)
{
    testsupport::PeerProcess node({"node", "-e",
                                   "const { pack } = require(process.argv[1]);"
                                   "console.log(pack(JSON.parse(process.argv[2])).toString('hex'));",
                                   std::string(TARVEX_PEERS_DIR) + "/mavlink_dialect.js", spec.dump()});
    return node.readLine(20s).value_or("");
}

// The 20 joystick bytes: channels 1 to 10, 16-bit little-endian each.
std::string joystickBytes(const std::vector<std::uint16_t>& channels)
{
    std::string bytes;
    for (const auto value : channels) {
        bytes.push_back(static_cast<char>(value & 0xff));
        bytes.push_back(static_cast<char>(value >> 8));
    }
    return bytes;
}

// From the viewers' namespace, `frameHex` to the device's network address
// on the telemetry proxy's port every 10 ms for 2 s, while listening for
// anything that comes back: the number of datagrams received.
int foreignTelemetrySender(const std::string& frameHex)
{
    const std::string script = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
frame = bytes.fromhex(sys.argv[1])
received = 0
end = time.monotonic() + 2
while time.monotonic() < end:
    s.sendto(frame, ("10.77.0.1", 9010))
    time.sleep(0.01)
    while True:
        try:
            s.recv(4096)
            received += 1
        except OSError:
            break
print("RECEIVED", received, flush=True)
)";
    testsupport::PeerProcess sender(
        ravelcastlab::ViewerNamespace::inside({"/usr/bin/python3", "-c", script, frameHex}));
    const auto line = sender.waitFor("RECEIVED ", 20s);
    return line ? std::stoi(line->substr(9)) : -1;
}

TEST(RavelcastFlight, JoystickTelemetryAndCommandsPassBetweenTheViewerAndTheFlightController)
{
    ravelcastlab::ViewerNamespace net;
    const auto ca = ravelcastlab::makeCertificates("/tmp/ca", {"IP:10.77.0.2"});
    setenv("SSL_CERT_FILE", ca.c_str(), 1);  // for the viewer
    ravelcastlab::SignallingServer server("/tmp/ca");
    const auto camera = ravelcastlab::startCamera();

    // The flight controller streams its heartbeat and attitude at 10 Hz and
    // acknowledges every command, as an autopilot does.
    const json heartbeat = {{"name", "HEARTBEAT"},
                            {"fields", {{"type", 2}, {"autopilot", 3}, {"baseMode", 81}, {"mavlinkVersion", 3}}}};
    const json attitude = {{"name", "ATTITUDE"},
                           {"fields", {{"timeBootMs", 123456}, {"roll", 0.25}, {"pitch", -0.125}, {"yaw", 1.5}}}};
    const json fcScenario = {
        {"answer_commands", true},
        {"steps", {{{"repeat", 1200}, {"every_ms", 100}, {"steps", {{{"send", heartbeat}}, {{"send", attitude}}}}}}}};
    auto flightServer = lab::Peer::udp("server", "listen", "127.0.0.1:10000", lab::acceptingServer());
    auto fc = lab::Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", fcScenario);

    // One settings file for the device: the streamer's, with tarvex's
    // flight-link settings over it.
    ravelcastlab::writeSettings("wss://10.77.0.2:8443/ws");
    lab::FlightLinkLab flightLink(json::parse(testsupport::readFile("/opt/tarvex/params.json")));
    ASSERT_TRUE(flightLink.startConnected()) << flightLink.programLog();

    ravelcastlab::Streamer streamer(ca);
    ASSERT_TRUE(server.waitForEvent({{"event", "open"}, {"name", "dev42"}}, 15s));

    // What the pilot's ground station sends the aircraft through the
    // viewer: an arming command and a request for every parameter.
    const json station = {{"sys", 255}, {"comp", 190}};
    json commandSpec = {{"name", "COMMAND_LONG"},
                        {"fields", {{"targetSystem", 1}, {"targetComponent", 1}, {"command", 400}, {"param1", 1}}}};
    json paramRequestSpec = {{"name", "PARAM_REQUEST_LIST"},
                             {"fields", {{"targetSystem", 1}, {"targetComponent", 1}}}};
    commandSpec.update(station);
    paramRequestSpec.update(station);
    const std::string command = packedFrame(commandSpec);
    const std::string paramRequest = packedFrame(paramRequestSpec);
    // Telemetry that a stranger on the network would make viewers see.
    const std::string spoofed = packedFrame({{"name", "ATTITUDE"}, {"fields", {{"roll", 3.0}}}});
    ASSERT_FALSE(command.empty());
    ASSERT_FALSE(paramRequest.empty());
    ASSERT_FALSE(spoofed.empty());

    const std::vector<std::uint16_t> sticks = {1510, 1490, 1020, 1505, 1100, 1200, 1300, 1700, 1800, 1950};
    setenv("VIEWER_JOYSTICK", testsupport::hexBytes(joystickBytes(sticks)).c_str(), 1);
    setenv("VIEWER_TELEMETRY", (command + "," + paramRequest).c_str(), 1);
    testsupport::PeerProcess viewer(ravelcastlab::aiortcViewer("viewer-1", 10));
    unsetenv("VIEWER_JOYSTICK");
    unsetenv("VIEWER_TELEMETRY");

    // The viewer's lines in order; the stranger sends once telemetry flows.
    std::vector<std::string> telemetry;
    std::set<std::string> lines;
    std::optional<int> foreignReplies;
    std::size_t telemetryBeforeForeign = 0;
    while (auto raw = viewer.readLine(30s)) {
        lines.insert(*raw);
        if (raw->rfind(kTelemetryLine, 0) == 0) {
            telemetry.push_back(raw->substr(kTelemetryLine.size()));
            if (!foreignReplies) {
                foreignReplies = foreignTelemetrySender(spoofed);
                telemetryBeforeForeign = telemetry.size();
            }
        }
        if (*raw == "CLOSED")
            break;
    }
    ASSERT_TRUE(lines.count("STATE connected")) << ::testing::PrintToString(lines);

    // 1. The joystick bytes, as RC override from the joystick's ids.
    const auto overrides = lab::withId(fc->received(), kRcChannelsOverride);
    ASSERT_FALSE(overrides.empty()) << flightLink.programLog();
    const auto& sticksAtFc = overrides.front();
    EXPECT_TRUE(sticksAtFc["crc_ok"].get<bool>());
    EXPECT_EQ(sticksAtFc["sys"], 255);
    EXPECT_EQ(sticksAtFc["comp"], 190);
    EXPECT_EQ(sticksAtFc["fields"]["targetSystem"], 1);
    EXPECT_EQ(sticksAtFc["fields"]["targetComponent"], 1);
    for (int k = 1; k <= 10; ++k)
        EXPECT_EQ(sticksAtFc["fields"]["chan" + std::to_string(k) + "Raw"], sticks[k - 1]) << k;
    for (int k = 11; k <= 18; ++k)
        EXPECT_EQ(sticksAtFc["fields"]["chan" + std::to_string(k) + "Raw"], 0) << k;

    // 2. The flight controller's frames on the viewer's channel, each as the
    // flight controller wrote it, one frame a message.
    const auto fcSent = fc->sentHex();
    const std::set<std::string> fcFrames(fcSent.begin(), fcSent.end());
    ASSERT_FALSE(telemetry.empty());
    std::vector<std::string> notFromFc;
    for (const auto& message : telemetry)
        if (!fcFrames.count(message))
            notFromFc.push_back(message);
    EXPECT_EQ(notFromFc, std::vector<std::string>{});
    auto viewerGot = [&](int msgid) {
        for (const auto& message : telemetry) {
            // MAVLink 2: the message id in bytes 7 to 9, little-endian.
            if (message.size() >= 20 && message.substr(0, 2) == "fd" &&
                std::stoi(message.substr(18, 2) + message.substr(16, 2) + message.substr(14, 2), nullptr, 16) == msgid)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(viewerGot(0)) << "HEARTBEAT";
    EXPECT_TRUE(viewerGot(30)) << "ATTITUDE";

    // 3. The viewer's frames at the flight controller, unchanged, and the
    // flight controller's answer to the command back at the viewer.
    const auto commands = lab::withId(fc->received(), kCommandLong);
    ASSERT_FALSE(commands.empty()) << flightLink.programLog();
    EXPECT_EQ(commands.front()["hex"], command);
    EXPECT_TRUE(commands.front()["crc_ok"].get<bool>());
    const auto requests = lab::withId(fc->received(), kParamRequestList);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front()["hex"], paramRequest);
    EXPECT_TRUE(viewerGot(kCommandAck)) << "COMMAND_ACK";

    // 4. The stranger's frames reached no viewer and nothing came back to
    // it, while the flight controller's telemetry kept coming.
    EXPECT_EQ(foreignReplies, 0);  // -1: the sender did not report
    EXPECT_EQ(std::count(telemetry.begin(), telemetry.end(), spoofed), 0);
    EXPECT_GT(telemetry.size(), telemetryBeforeForeign + 20);
    EXPECT_TRUE(streamer.running());
}

}  // namespace
