// sandbox: --net --tmpfs /tmp
// The real ravelcast streaming to aiortc through its own relay ("-k"): the
// camera's H264 from ffmpeg and Opus from /sample-<n>.opus decoded, the
// joystick bytes at the flight link's port, telemetry echoed back to the
// sender on the proxy port, the bitrate record written, "Stream started" when
// the viewer is ready and "Stream stopped" after it left, and the status lines
// listing the viewer and the stream's state meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "peer_process.h"
#include "ravelcast_lab.h"
#include "viewer_lab.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The viewers' veth pair, the Opus samples, and the settings of a device
// "dev42" whose only signalling is its own relay, without TLS.
void prepareRelayOnlyDevice()
{
    testsupport::makeViewerVeth();
    ASSERT_TRUE(testsupport::writeOpusSamples(50));
    testsupport::writeFile(
        "/opt/tarvex/params.json",
        json{{"loggerSettings", {{"logLevel", 1}, {"maxSizeKB", 1024}, {"maxFiles", 1}}},
             {"serverSettings", {{"wsUrl", ""}, {"login", "dev42"}}},
             {"localSettings", {{"wsUrl", "ws://127.0.0.1:8090"}, {"login", "dev42"}}}}
            .dump(),
        0600);
}

// Once the relay is up with the device's own client on it: a request that
// comes before that is dropped ("not exist or not open"), and the viewer
// asks only once.
void waitForDeviceOnRelay(ravelcastlab::ProgramOutput& out)
{
    ASSERT_TRUE(out.waitFor("Relay server listening on port 8090", 10s));
    ASSERT_TRUE(out.waitFor("Open: /connect?name=dev42&partnerName=GSdev42", 10s));
}

// An aiortc viewer on the relay for `seconds` of media, `mode` as
// webrtc_viewer.py takes it, in the veth pair's far end.
std::unique_ptr<testsupport::PeerProcess> relayViewer(int seconds, const std::string& mode)
{
    auto viewer = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
        "unshare", "--net", "--", "/usr/bin/python3", std::string(TARVEX_PEERS_DIR) + "/webrtc_viewer.py",
        "ws://10.77.0.1:8090/connect?name=GSdev42&partnerName=dev42", "10.77.0.2", std::to_string(seconds), mode});
    testsupport::moveVethIntoViewer(viewer->pid());
    return viewer;
}

// The frames of each kind the viewer decoded, once it closed.
std::map<std::string, int> framesUntilClosed(testsupport::PeerProcess& viewer)
{
    std::map<std::string, int> frames{{"video", 0}, {"audio", 0}};
    while (auto line = viewer.readLine(30s)) {
        testsupport::readFrameCounts(*line, frames);
        if (*line == "CLOSED")
            break;
    }
    return frames;
}

TEST(RavelcastViewer, StreamsToAiortcWithJoystickTelemetryAndBitrate)
{
    ASSERT_NO_FATAL_FAILURE(prepareRelayOnlyDevice());
    testsupport::PeerProcess camera(ravelcastlab::cameraCommand());
    const int flightRc = testsupport::loopbackUdpSocket(9000);
    const int flightTelemetry = testsupport::loopbackUdpSocket(0);

    testsupport::PeerProcess program({RAVELCAST_BIN, "-k"});
    ravelcastlab::ProgramOutput out(program);
    ASSERT_NO_FATAL_FAILURE(waitForDeviceOnRelay(out));

    const std::string frame("\xfd\x09\x00\x00\x07\x01\x01\x00\x00\x00", 10);
    std::atomic<bool> sending{true};
    std::thread flight([&] {
        sockaddr_in proxy{};
        proxy.sin_family = AF_INET;
        proxy.sin_port = htons(9010);
        proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (sending) {
            sendto(flightTelemetry, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy);
            std::this_thread::sleep_for(100ms);
        }
    });

    const auto viewer = relayViewer(5, "echo");

    std::set<std::string> lines;
    std::map<std::string, int> frames;
    while (auto line = viewer->readLine(30s)) {
        lines.insert(*line);
        testsupport::readFrameCounts(*line, frames);
        if (*line == "CLOSED")
            break;
    }
    EXPECT_TRUE(lines.count("STATE connected")) << ::testing::PrintToString(lines);
    EXPECT_GT(frames.at("video"), 10);
    EXPECT_GT(frames["audio"], 0);
    EXPECT_TRUE(lines.count("MESSAGE telemetry binary fd090000070101000000"));
    EXPECT_EQ(out.count("Stream started"), 1);
    // The status lines the user read while it streamed (every 2 s).
    EXPECT_GE(out.count("Stream is Running"), 1);
    EXPECT_GE(out.count("Clients: 1"), 1);
    EXPECT_GE(out.count("\t viewer-1: 'Ready'"), 1);

    char buffer[512];
    bool joystick = false;
    for (int i = 0; i < 30 && !joystick; ++i)
        joystick = recv(flightRc, buffer, sizeof buffer, 0) == 20 && buffer[19] == 19;
    EXPECT_TRUE(joystick);
    bool echoed = false;
    for (int i = 0; i < 30 && !echoed; ++i) {
        const auto n = recv(flightTelemetry, buffer, sizeof buffer, 0);
        echoed = n == static_cast<ssize_t>(frame.size()) && std::string(buffer, static_cast<std::size_t>(n)) == frame;
    }
    EXPECT_TRUE(echoed);

    std::ifstream record("/tmp/abr.lock", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.substr(1), std::string("\xc4\x09\x00\x00\x08\x07\x00\x00", 8));  // 2500, 1800

    EXPECT_TRUE(out.waitFor("Stream stopped", 20s));
    // Once it left: the stream is listed as stopped, the viewer no more.
    EXPECT_TRUE(out.waitFor("Stream is Stopped", 5s));
    const int listed = out.count("Clients: ");
    EXPECT_TRUE(out.waitFor("Queue size: ", 10s, out.count("Queue size: ") + 2));
    EXPECT_EQ(out.count("Clients: "), listed);
    sending = false;
    flight.join();
    close(flightRc);
    close(flightTelemetry);
}

// Another socket registers under the device's own name (the name the page
// URL shows) and leaves again: the device's client, which registered only
// once, at its opening, must hold its name again, so a viewer that comes
// afterwards is answered and streamed.
TEST(RavelcastViewer, AViewerAfterTheDevicesNameWasTakenOverAndGivenBackGetsVideo)
{
    ASSERT_NO_FATAL_FAILURE(prepareRelayOnlyDevice());
    testsupport::PeerProcess camera(ravelcastlab::cameraCommand());
    testsupport::PeerProcess program({RAVELCAST_BIN, "-k"});
    ravelcastlab::ProgramOutput out(program);
    ASSERT_NO_FATAL_FAILURE(waitForDeviceOnRelay(out));

    const std::string scenario = "/tmp/takeover.json";
    const std::string path = "/connect?name=dev42&partnerName=dev42";
    testsupport::writeFile(scenario, json::array({{{"open", "intruder"}, {"path", path}},
                                                  {{"quiet", "intruder"}, {"timeout", 1}},
                                                  {{"close", "intruder"}}})
                                         .dump());
    {
        testsupport::PeerProcess intruder(
            {"/usr/bin/python3", std::string(TARVEX_PEERS_DIR) + "/relay_clients.py", "ws://127.0.0.1:8090", scenario});
        while (auto line = intruder.readLine(20s))
            if (json::parse(*line)["event"] == "done")
                break;
    }
    ASSERT_TRUE(out.waitFor("Open: " + path, 10s));
    ASSERT_TRUE(out.waitFor("Close: " + path, 10s));

    const auto viewer = relayViewer(3, "echo");
    const auto frames = framesUntilClosed(*viewer);
    EXPECT_GT(frames.at("video"), 10);
    EXPECT_EQ(out.count("Connection: dev42 not exist or not open"), 0);
    EXPECT_EQ(out.count("Stream started"), 1);
}

// A stream description written for another host names an address this
// machine does not have: the video source cannot bind it. The log says so
// once with the address instead of a receive error 95 times a second, the
// status lines show it while the stream runs, and once the address is added
// to an interface the camera's picture reaches the viewer.
TEST(RavelcastViewer, AnUnboundVideoAddressIsShownInTheStatusAndVideoFollowsOnceItExists)
{
    ASSERT_NO_FATAL_FAILURE(prepareRelayOnlyDevice());
    const std::string address = "10.66.0.9";
    testsupport::writeFile("/opt/tarvex/rtsp.sdp",
                           "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 " + address +
                               "\r\nt=0 0\r\na=tool:libavformat\r\nm=video 5000 RTP/AVP 96\r\n"
                               "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n",
                           0644);

    testsupport::PeerProcess program({RAVELCAST_BIN, "-k"});
    ravelcastlab::ProgramOutput out(program);
    ASSERT_NO_FATAL_FAILURE(waitForDeviceOnRelay(out));
    const auto viewer = relayViewer(14, "echo");

    const std::string status = "Video source is Unbound (" + address + ":5000: Cannot assign requested address)";
    ASSERT_TRUE(out.waitFor("Stream started", 30s));
    EXPECT_TRUE(out.waitFor(status, 10s));
    // Two status passes later: listed each time, and no receive errors.
    ASSERT_TRUE(out.waitFor("Queue size: ", 10s, out.count("Queue size: ") + 2));
    EXPECT_GE(out.count(status), 2);
    EXPECT_EQ(out.count("recv from"), 0);
    EXPECT_EQ(out.count("RTP source cannot bind " + address + ":5000: Cannot assign requested address"), 1);

    ASSERT_EQ(std::system(("ip addr add " + address + "/32 dev lo").c_str()), 0);
    testsupport::PeerProcess camera(ravelcastlab::cameraCommand(address, false));
    EXPECT_TRUE(out.waitFor("RTP source bound to " + address + ":5000", 5s));
    // Bound, the running stream no longer shows the fault.
    const int shown = out.count(status);
    EXPECT_TRUE(out.waitFor("Stream is Running", 10s, out.count("Stream is Running") + 2));
    EXPECT_EQ(out.count(status), shown);

    const auto frames = framesUntilClosed(*viewer);
    EXPECT_GT(frames.at("video"), 10);
    EXPECT_EQ(out.count("recv from"), 0);
}

}  // namespace
