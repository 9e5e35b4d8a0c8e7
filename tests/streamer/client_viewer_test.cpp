// sandbox: --net
// A viewer's whole path through the streamer's viewer side, against aiortc
// in a network namespace of its own: the offer our client makes, H264 from
// ffmpeg's RTP and Opus from the sample files decoded, the three unordered
// channels, joystick bytes to the flight link, telemetry both ways through
// the proxy, the bitrate report to the controller, "Stream started" when the
// viewer is ready and "Stream stopped" once it has left.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.h"
#include "client_registry.h"
#include "dispatch_queue.h"
#include "log_capture.h"
#include "streamer_signalling.h"
#include "peer_process.h"
#include "viewer_lab.h"
#include "rc_override_client.h"
#include "rtc/rtc.hpp"
#include "sdptransform.hpp"
#include "stream_manager.h"
#include "streamer_globals.h"
#include "tarvex/adaptive_bitrate_controller.h"
#include "tarvex/defaults.h"
#include "telemetry_proxy.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kViewer = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/webrtc_viewer.py";
const std::string kSignalling = "ws://10.77.0.1:8090/connect?name=GSdev&partnerName=dev";

using testsupport::Signalling;

TEST(ViewerClient, StreamsAndCarriesTheDataChannelsToAiortc)
{
    testsupport::LogCapture log;
    testsupport::makeViewerVeth();
    ASSERT_TRUE(testsupport::writeOpusSamples(60));

    std::filesystem::create_directories(std::filesystem::path(tarvex::Defaults::rtsp_sdp_file).parent_path());
    testsupport::PeerProcess camera({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=15", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                     "-profile:v", "baseline", "-tune", "zerolatency", "-g", "15", "-f", "rtp",
                                     "-sdp_file", tarvex::Defaults::rtsp_sdp_file,
                                     "rtp://127.0.0.1:5000?pkt_size=1200"});
    ASSERT_TRUE(testsupport::waitUntil([] { return std::filesystem::exists(tarvex::Defaults::rtsp_sdp_file); }, 10s));

    // The flight link's two ends.
    const int flightRc = testsupport::loopbackUdpSocket(tarvex::Defaults::rc_override_proxy_port);
    const int flightTelemetry = testsupport::loopbackUdpSocket(0);
    rcOverrideClient = std::make_unique<RcOverrideClient>("127.0.0.1", tarvex::Defaults::rc_override_proxy_port);
    telemetryProxy = std::make_unique<TelemetryProxy>(tarvex::Defaults::mavlink_proxy_port);
    telemetryProxy->setOnRecvCallback(telemetryOnRecvCallback);
    telemetryProxy->start();

    // The controller is the process's: a report may still come after this
    // test, into what its callback holds.
    struct Bitrates {
        std::mutex mutex;
        std::vector<std::pair<int, int>> seen;
    };
    const auto bitrates = std::make_shared<Bitrates>();
    bitrateController.onCalculated([bitrates](const AdaptiveBitrateController::BitrateInfo& info) {
        std::lock_guard lock(bitrates->mutex);
        const int available = info.available;  // the record is packed: copy, never bind a reference
        const int incoming = info.incoming;
        bitrates->seen.emplace_back(available, incoming);
    });
    streamManager.addHandler([](Stream::StreamSourceType type, std::uint64_t time, rtc::binary sample) {
        onStreamSample(type, time, sample);
    });

    Signalling signalling;
    testsupport::PeerProcess viewer(
        {"unshare", "--net", "--", "/usr/bin/python3", kViewer, kSignalling, "10.77.0.2", "8", "echo"});
    testsupport::moveVethIntoViewer(viewer.pid());

    // The flight link sends telemetry all along; the viewer echoes it.
    const std::string frame("\xfd\x09\x00\x00\x07\x01\x01\x00\x00\x00", 10);
    std::atomic<bool> sending{true};
    std::thread flight([&] {
        sockaddr_in proxy = testsupport::loopbackAddress(tarvex::Defaults::mavlink_proxy_port);
        while (sending) {
            sendto(flightTelemetry, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy);
            std::this_thread::sleep_for(100ms);
        }
    });

    std::set<std::string> lines;
    std::map<std::string, int> frames;
    std::string offer;
    while (auto line = viewer.readLine(30s)) {
        lines.insert(*line);
        if (line->rfind("OFFER ", 0) == 0)
            offer = json::parse(line->substr(6)).get<std::string>();
        testsupport::readFrameCounts(*line, frames);
        if (*line == "CLOSED")
            break;
    }

    EXPECT_TRUE(lines.count("STATE connected")) << ::testing::PrintToString(lines);
    for (const char* label : {"joystick", "telemetry", "bitrate"})
        EXPECT_TRUE(lines.count(std::string("CHANNEL ") + label + " ordered=False maxRetransmits=0")) << label;
    EXPECT_TRUE(lines.count("TRACK video"));
    EXPECT_TRUE(lines.count("TRACK audio"));
    EXPECT_GT(frames["video"], 10);
    // Audio flows at 50 frames a second for the viewer's 8 s, whatever RTP
    // timestamps the camera starts from (at most 4.3 s of audio when they
    // set the pump's pace).
    EXPECT_GE(frames["audio"], 300);
    EXPECT_TRUE(lines.count("MESSAGE telemetry binary " + testsupport::hexBytes(frame)));
    EXPECT_TRUE(log.contains(tarvex::level::info, "Stream started"));

    // The offer: codec, payload type and clock rate from the description,
    // our SSRCs in the media stream "stream0".
    const auto parsed = sdptransform::parse(offer);
    ASSERT_EQ(parsed["media"].size(), 3u) << offer;
    const auto& video = parsed["media"][0];
    EXPECT_EQ(video["rtp"][0]["payload"], 96);
    EXPECT_EQ(video["rtp"][0]["codec"], "H264");
    EXPECT_EQ(video["rtp"][0]["rate"], 90000);
    EXPECT_NE(offer.find("a=ssrc:42 msid:stream0 video-stream"), std::string::npos) << offer;
    const auto& audio = parsed["media"][1];
    EXPECT_EQ(audio["rtp"][0]["payload"], 111);
    EXPECT_EQ(audio["rtp"][0]["codec"], "opus");
    EXPECT_EQ(audio["fmtp"][0]["config"], "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
    EXPECT_NE(offer.find("a=ssrc:2 msid:stream0 audio-stream"), std::string::npos) << offer;

    // Joystick bytes reached the flight link unchanged, one datagram.
    char buffer[512];
    bool joystick = false;
    for (int i = 0; i < 30 && !joystick; ++i) {
        const auto n = recv(flightRc, buffer, sizeof buffer, 0);
        if (n == 20) {
            joystick = true;
            for (int b = 0; b < 20; ++b)
                EXPECT_EQ(buffer[b], b);
        }
    }
    EXPECT_TRUE(joystick);
    // The echo of our telemetry came back to the flight link's socket.
    bool echoed = false;
    for (int i = 0; i < 30 && !echoed; ++i) {
        const auto n = recv(flightTelemetry, buffer, sizeof buffer, 0);
        echoed = n == static_cast<ssize_t>(frame.size()) && std::string(buffer, static_cast<std::size_t>(n)) == frame;
    }
    EXPECT_TRUE(echoed);
    {
        std::lock_guard lock(bitrates->mutex);
        EXPECT_EQ(bitrates->seen, (std::vector<std::pair<int, int>>{{2500, 1800}}));
    }

    // The viewer closed: its client goes, and the stream stops.
    EXPECT_TRUE(testsupport::waitUntil([] { return clientRegistry.empty(); }, 15s));
    EXPECT_TRUE(testsupport::waitUntil([&] { return log.contains(tarvex::level::info, "Stream stopped"); }, 5s));
    EXPECT_EQ(ledState.load(), 0);

    sending = false;
    flight.join();
    telemetryProxy.reset();
    rcOverrideClient.reset();
    close(flightRc);
    close(flightTelemetry);
}

// A viewer that stops reading (its process frozen) while the flight link
// floods telemetry: what waits for it stays within 64 KiB, instead of
// growing with every datagram until the connection finally fails.
TEST(ViewerClient, TelemetryWaitingForAViewerThatStopsReadingStaysWithin64KiB)
{
    testsupport::makeViewerVeth();
    telemetryProxy = std::make_unique<TelemetryProxy>(tarvex::Defaults::mavlink_proxy_port);
    telemetryProxy->setOnRecvCallback(telemetryOnRecvCallback);
    telemetryProxy->start();
    const int flight = testsupport::loopbackUdpSocket(0);
    sockaddr_in proxy = testsupport::loopbackAddress(tarvex::Defaults::mavlink_proxy_port);
    const std::string frame(280, '\x5a');
    auto sendFrame = [&] {
        sendto(flight, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy);
    };

    Signalling signalling;
    testsupport::PeerProcess viewer(
        {"unshare", "--net", "--", "/usr/bin/python3", kViewer, kSignalling, "10.77.0.2", "30"});
    testsupport::moveVethIntoViewer(viewer.pid());
    bool flowing = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!flowing && std::chrono::steady_clock::now() < deadline) {
        sendFrame();
        while (auto line = viewer.readLine(50ms))
            flowing = flowing || line->rfind("MESSAGE telemetry", 0) == 0;
    }
    ASSERT_TRUE(flowing);

    kill(viewer.pid(), SIGSTOP);
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 20000; ++i) {  // 5.6 MB
        sendFrame();
        if (i % 50 == 0)
            std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(500ms);
    std::size_t waiting = 0;
    clientRegistry.forEach([&](const std::string&, std::shared_ptr<Client> client) {
        waiting = std::max(waiting, client->dataChannels.at("telemetry")->bufferedAmount());
    });
    EXPECT_LE(waiting, 64u * 1024);
    EXPECT_GT(waiting, 16u * 1024) << "the frozen viewer never held anything back";
    kill(viewer.pid(), SIGKILL);
    kill(viewer.pid(), SIGCONT);
    telemetryProxy.reset();
    close(flight);
}

}  // namespace
