// sandbox: --net --tmpfs /tmp
// Our offering peer connection against aiortc as the viewer, the way the
// streamer uses it: signalling over our WebSocket server, an H264 video track
// fed with ffmpeg's RTP packets, an Opus audio track through the packetizer,
// three unordered data channels without retransmissions, NACK answers, and
// the end of the connection when the viewer leaves. And the TURN allocation
// a connection gives back when it closes, also at the end of the program.
//
// aiortc skips loopback candidates, so the viewer runs in a network namespace
// of its own, joined to ours by a veth pair with private addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "peer_process.h"
#include "rtc/rtc.hpp"
#include "rtc/testing.hpp"
#include "sdptransform.hpp"
#include "turn_server.h"
#include "viewer_lab.h"
// The support folder's viewer_lab.h, whose name the one here hides.
#include "../support/viewer_lab.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using viewerlab::makeVeth;
using viewerlab::moveVethInto;

const std::string kViewer = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/webrtc_viewer.py";

// Hang guards only, for what comes later on a loaded machine (a browser's
// start on cores shared with others): a viewer's whole run, from its start
// to its "CLOSED" (a few seconds of media after it connected), and a step
// of the TURN server or of a connection that takes milliseconds when quiet.
constexpr auto kViewerLimit = 150s;
constexpr auto kStepLimit = 30s;

// One viewer's side of the streamer, reduced to what the layer must carry.
struct Device {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> video, audio;
    std::shared_ptr<rtc::RtpPacketizationConfig> audioConfig;
    std::shared_ptr<rtc::RtcpSrReporter> videoReporter;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    std::vector<std::string> received;  // "<label> text|binary <content>"
    std::vector<rtc::PeerConnection::State> states;
    std::string offer;

    void add(std::vector<std::string>& list, std::string entry)
    {
        std::lock_guard lock(mutex);
        list.push_back(std::move(entry));
        changed.notify_all();
    }

    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }

    rtc::Configuration peerConfig;

    void create(std::weak_ptr<rtc::WebSocket> socket, const std::string& id)
    {
        peerConfig.disableAutoNegotiation = true;
        auto peer = std::make_shared<rtc::PeerConnection>(peerConfig);
        peer->onStateChange([this](rtc::PeerConnection::State s) {
            std::lock_guard lock(mutex);
            states.push_back(s);
            changed.notify_all();
        });
        std::weak_ptr<rtc::PeerConnection> weakPeer = peer;
        peer->onGatheringStateChange([this, weakPeer, socket, id](rtc::PeerConnection::GatheringState s) {
            if (s != rtc::PeerConnection::GatheringState::Complete)
                return;
            auto p = weakPeer.lock();
            auto ws = socket.lock();
            if (!p || !ws)
                return;
            const auto description = p->localDescription();
            {
                std::lock_guard lock(mutex);
                offer = std::string(*description);
            }
            ws->send(json{{"id", id}, {"type", description->typeString()}, {"sdp", std::string(*description)}}.dump());
        });

        rtc::Description::Video videoMedia("video-stream", rtc::Description::Direction::SendOnly);
        videoMedia.addVideoCodec(96, "H264");
        videoMedia.addSSRC(42, "video-stream", "stream0", "video-stream");
        auto videoTrack = peer->addTrack(videoMedia);
        auto videoConfig = std::make_shared<rtc::RtpPacketizationConfig>(42, "video-stream", 96, 90000);
        auto videoChain = std::make_shared<rtc::MediaHandler>();
        auto reporter = std::make_shared<rtc::RtcpSrReporter>(videoConfig);
        videoChain->addToChain(reporter);
        videoChain->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
        videoTrack->setMediaHandler(videoChain);

        rtc::Description::Audio audioMedia("audio-stream", rtc::Description::Direction::SendOnly);
        audioMedia.addOpusCodec(111, "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
        audioMedia.addSSRC(2, "audio-stream", "stream0", "audio-stream");
        auto audioTrack = peer->addTrack(audioMedia);
        auto config = std::make_shared<rtc::RtpPacketizationConfig>(2, "audio-stream", 111, 48000);
        auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(config);
        packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
        packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
        audioTrack->setMediaHandler(packetizer);

        std::map<std::string, std::shared_ptr<rtc::DataChannel>> made;
        for (const char* label : {"joystick", "telemetry", "bitrate"}) {
            rtc::DataChannelInit init;
            init.reliability.unordered = true;
            init.reliability.maxRetransmits = 0;
            auto channel = peer->createDataChannel(label, init);
            std::string name = label;
            channel->onMessage(
                [this, name](rtc::binary b) {
                    add(received, name + " binary " + std::to_string(b.size()) + " " +
                                      std::to_string(b.empty() ? -1 : std::to_integer<int>(b.back())));
                },
                [this, name](std::string s) { add(received, name + " text " + s); });
            std::weak_ptr<rtc::DataChannel> weak = channel;
            if (name == "telemetry")
                channel->onOpen([weak] {
                    if (auto c = weak.lock()) {
                        const rtc::byte frame[] = {std::byte{0xfd}, std::byte{0x09}, std::byte{0x00}};
                        c->send(frame, sizeof frame);
                        c->send(std::string("telemetry-text"));
                    }
                });
            made[name] = channel;
        }
        peer->setLocalDescription();
        std::lock_guard lock(mutex);
        pc = peer;
        video = videoTrack;
        audio = audioTrack;
        audioConfig = config;
        videoReporter = reporter;
        channels = made;
    }
};

// Streams to the viewer that `argv` starts in a network namespace of its own
// and checks what it saw; `turnCommand` (turnServerCommand) runs first, on
// our side, until it listens.
void streamToViewer(const std::vector<std::string>& argv, const rtc::Configuration& config = {},
                    const std::vector<std::string>& turnCommand = {}, std::chrono::seconds endWithin = 15s)
{
    makeVeth();
    std::unique_ptr<testsupport::PeerProcess> turnServer;
    if (!turnCommand.empty()) {
        turnServer = std::make_unique<testsupport::PeerProcess>(turnCommand);
        ASSERT_TRUE(testsupport::waitForTurnServer(*turnServer, "10.77.0.1", testsupport::kPeerReadyLimit));
    }
    Device device;
    device.peerConfig = config;
    rtc::WebSocketServerConfiguration serverConfig;
    serverConfig.port = 8090;
    serverConfig.bindAddress = "0.0.0.0";
    rtc::WebSocketServer server(serverConfig);
    std::shared_ptr<rtc::WebSocket> signalling;
    server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
        std::weak_ptr<rtc::WebSocket> weak = ws;
        ws->onMessage([&device, weak](rtc::message_variant m) {
            const auto message = json::parse(std::get<std::string>(m));
            if (message["type"] == "request")
                device.create(weak, message["id"]);
            else if (message["type"] == "answer")
                device.pc->setRemoteDescription(rtc::Description(message["sdp"].get<std::string>(), "answer"));
        });
        std::lock_guard lock(device.mutex);
        signalling = ws;
    });

    // Lost packets come back through the NACK responder: the drop hook sees
    // the dropped sequence number a second time.
    std::mutex dropMutex;
    int videoPackets = 0;
    int droppedSeq = -1;
    int droppedSeen = 0;
    rtc::testing::setOutgoingRtpDropHook([&](const rtc::binary& p) {
        const auto* header = reinterpret_cast<const rtc::RtpHeader*>(p.data());
        if (header->ssrc() != 42)
            return false;
        std::lock_guard lock(dropMutex);
        if (header->seqNumber() == droppedSeq) {
            ++droppedSeen;
            return false;
        }
        if (++videoPackets == 30) {
            droppedSeq = header->seqNumber();
            droppedSeen = 1;
            return true;
        }
        return false;
    });

    const int videoIn = testsupport::loopbackUdpSocket(5000);
    const int audioIn = testsupport::loopbackUdpSocket(5002);
    testsupport::PeerProcess ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=15", "-f", "lavfi", "-i", "sine=frequency=440",
                                     "-map", "0:v", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v",
                                     "baseline", "-tune", "zerolatency", "-g", "15", "-f", "rtp",
                                     "rtp://127.0.0.1:5000?pkt_size=1200", "-map", "1:a", "-c:a", "libopus",
                                     "-f", "rtp", "rtp://127.0.0.1:5002"});
    std::atomic<bool> pumping{true};
    std::thread pump([&] {
        std::uint32_t firstAudioTimestamp = 0;
        bool haveAudio = false;
        char buffer[2048];
        while (pumping) {
            for (int fd : {videoIn, audioIn}) {
                const auto n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 12)
                    continue;
                auto* header = reinterpret_cast<rtc::RtpHeader*>(buffer);
                std::shared_ptr<rtc::Track> track;
                std::shared_ptr<rtc::RtpPacketizationConfig> config;
                {
                    std::lock_guard lock(device.mutex);
                    track = fd == videoIn ? device.video : device.audio;
                    config = device.audioConfig;
                }
                if (!track || !track->isOpen())
                    continue;
                if (fd == videoIn) {
                    EXPECT_FALSE(track->send(rtc::binary{})) << "an empty sample is not sent";
                    header->setSsrc(42);
                    track->send(reinterpret_cast<const rtc::byte*>(buffer), static_cast<std::size_t>(n));
                } else {
                    if (!haveAudio)
                        firstAudioTimestamp = header->timestamp();
                    haveAudio = true;
                    config->timestamp = config->startTimestamp + (header->timestamp() - firstAudioTimestamp);
                    const auto offset = header->getSize();
                    track->send(reinterpret_cast<const rtc::byte*>(buffer) + offset, static_cast<std::size_t>(n) - offset);
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    testsupport::PeerProcess viewer(argv);
    moveVethInto(viewer.pid());

    std::set<std::string> lines;
    std::map<std::string, int> frames;
    // Until the viewer has closed or its output ended: a browser may stay
    // silent for long while it starts on a busy machine.
    const auto viewerEnd = std::chrono::steady_clock::now() + kViewerLimit;
    while (auto raw = viewer.readLine(
               std::chrono::duration_cast<std::chrono::milliseconds>(viewerEnd - std::chrono::steady_clock::now()))) {
        const auto line = testsupport::viewerLine(*raw);
        lines.insert(line);
        if (line.rfind("FRAMES", 0) == 0) {
            std::istringstream in(line.substr(7));
            std::string part;
            while (in >> part)
                frames[part.substr(0, part.find('='))] = std::stoi(part.substr(part.find('=') + 1));
        }
        if (line == "CLOSED")
            break;
    }
    EXPECT_TRUE(lines.count("STATE connected")) << ::testing::PrintToString(lines);
    for (const char* label : {"joystick", "telemetry", "bitrate"})
        EXPECT_TRUE(lines.count(std::string("CHANNEL ") + label + " ordered=False maxRetransmits=0")) << label;
    EXPECT_TRUE(lines.count("MESSAGE telemetry binary fd0900"));
    EXPECT_TRUE(lines.count("MESSAGE telemetry text 74656c656d657472792d74657874"));
    EXPECT_TRUE(lines.count("TRACK video"));
    EXPECT_TRUE(lines.count("TRACK audio"));
    EXPECT_GT(frames["video"], 10);
    EXPECT_GT(frames["audio"], 10);

    // The viewer's messages arrived, text as text and bytes as bytes.
    EXPECT_TRUE(device.waitUntil(
        [&] {
            return std::count(device.received.begin(), device.received.end(), "joystick binary 20 19") == 1 &&
                   std::count(device.received.begin(), device.received.end(),
                              R"(bitrate text {"available": 2500, "incoming": 1800})") == 1;
        },
        kStepLimit))
        << ::testing::PrintToString(device.received);
    {
        std::lock_guard lock(dropMutex);
        EXPECT_GE(droppedSeen, 2) << "the dropped packet was not sent again";
    }
    EXPECT_GT(device.videoReporter->packetCount(), 50u);

    // The viewer closed: the connection reports it.
    EXPECT_TRUE(device.waitUntil(
        [&] {
            for (auto s : device.states)
                if (s == rtc::PeerConnection::State::Closed || s == rtc::PeerConnection::State::Disconnected ||
                    s == rtc::PeerConnection::State::Failed)
                    return true;
            return false;
        },
        endWithin));

    // The offer had the shape viewers need.
    const auto offer = sdptransform::parse(device.offer);
    ASSERT_EQ(offer["media"].size(), 3u);
    EXPECT_EQ(offer["groups"][0]["mids"], "video-stream audio-stream data");
    EXPECT_EQ(offer["media"][0]["fmtp"][0]["config"],
              "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
    EXPECT_EQ(offer["media"][1]["fmtp"][0]["config"],
              "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
    EXPECT_EQ(offer["media"][2]["protocol"], "UDP/DTLS/SCTP");
    for (const auto& m : offer["media"]) {
        EXPECT_EQ(m["setup"], "actpass");
        EXPECT_EQ(m["endOfCandidates"], "end-of-candidates");
        EXPECT_FALSE(m.contains("ext"));
        EXPECT_FALSE(m.contains("iceOptions"));
    }
    EXPECT_FALSE(offer["media"][0]["candidates"].empty());
    if (config.iceTransportPolicy == rtc::TransportPolicy::Relay) {
        for (const auto& c : offer["media"][0]["candidates"])
            EXPECT_EQ(c["type"], "relay");
    }

    pumping = false;
    pump.join();
    rtc::testing::setOutgoingRtpDropHook(nullptr);
    close(videoIn);
    close(audioIn);
}

const std::string kSignalling = "ws://10.77.0.1:8090/connect?name=GSdev&partnerName=dev";

// The aiortc viewer in a network namespace of its own, for five seconds;
// `mode` changes how it answers or leaves.
std::vector<std::string> aiortcViewer(const char* mode = nullptr)
{
    std::vector<std::string> argv{"unshare", "--net", "--", "/usr/bin/python3", kViewer, kSignalling, "10.77.0.2", "5"};
    if (mode)
        argv.push_back(mode);
    return argv;
}

TEST(PeerConnection, StreamsToAiortcAndEndsWhenTheViewerLeaves)
{
    streamToViewer(aiortcViewer());
}

// Browsers in a namespace may answer without any candidate: the connection
// comes from the viewer's checks (peer-reflexive candidates).
TEST(PeerConnection, ConnectsToAnAnswerWithoutCandidates)
{
    streamToViewer(aiortcViewer("no-candidates"));
}

// A viewer whose network goes away closes nothing: consent checks end it.
TEST(PeerConnection, EndsWhenTheViewerVanishes)
{
    streamToViewer(aiortcViewer("vanish"), {}, {}, 45s);
}

// Relay candidates only, from coturn on our side of the veth pair (user
// "viewer", password "secret").
rtc::Configuration relayOnlyThroughCoturn()
{
    rtc::Configuration config;
    rtc::IceServer relay("turn:10.77.0.1:3478");
    relay.username = "viewer";
    relay.password = "secret";
    config.iceServers.push_back(relay);
    config.iceTransportPolicy = rtc::TransportPolicy::Relay;
    return config;
}

// Relay only, through coturn on our side of the veth pair.
TEST(PeerConnection, StreamsToAiortcThroughCoturn)
{
    const rtc::Configuration config = relayOnlyThroughCoturn();
    streamToViewer(aiortcViewer(), config, testsupport::turnServerCommand("10.77.0.1", "viewer", "secret"));
}

// ---- TURN allocations given back -----------------------------------------

// coturn on our end of the veth pair, that link up with both its ends here
// (there is no viewer), until it listens.
void startTurnServer(std::unique_ptr<testsupport::PeerProcess>& server)
{
    makeVeth();
    viewerlab::sh("ip link set rv1 up");
    server = std::make_unique<testsupport::PeerProcess>(testsupport::turnServerCommand("10.77.0.1", "viewer", "secret"));
    ASSERT_TRUE(testsupport::waitForTurnServer(*server, "10.77.0.1", testsupport::kPeerReadyLimit));
}

// coturn's lines for an allocation released with a refresh of lifetime 0, and
// for its end on the server.
const std::string kReleased = "refreshed, realm=<tarvex.test>, username=<viewer>, lifetime=0";
const std::string kDeleted = "delete: realm=<tarvex.test>, username=<viewer>";

// A relay-only connection through startTurnServer's coturn that has gathered
// its relay candidate, so that its allocation exists; null when it gathered
// none (or, a hang, not within kStepLimit).
std::shared_ptr<rtc::PeerConnection> gatherThroughTurn()
{
    const rtc::Configuration config = relayOnlyThroughCoturn();
    auto pc = std::make_shared<rtc::PeerConnection>(config);
    auto gathered = std::make_shared<std::promise<void>>();
    pc->onGatheringStateChange([gathered, told = false](rtc::PeerConnection::GatheringState s) mutable {
        if (s == rtc::PeerConnection::GatheringState::Complete && !std::exchange(told, true))
            gathered->set_value();
    });
    pc->createDataChannel("joystick");
    pc->setLocalDescription();
    if (gathered->get_future().wait_for(kStepLimit) != std::future_status::ready ||
        std::string(*pc->localDescription()).find("typ relay") == std::string::npos)
        return nullptr;
    return pc;
}

// Sends this process's standard error (libnice's warnings, such as the one
// about TURN refreshes dropped with the agent) to `path` for the life of the
// object.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path)
    {
        std::fflush(stderr);
        m_saved = dup(2);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 2);
        ::close(file);
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        dup2(m_saved, 2);
        ::close(m_saved);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

private:
    int m_saved = -1;
};

const std::string kDroppedRefreshes = "alive TURN refreshes";

// A connection that ends gives its relay back to the TURN server at once: a
// streamer with many short-lived viewers would otherwise hold an allocation
// per viewer until each lapses (600 s) and use up the TURN user's quota.
TEST(PeerConnection, ReleasesItsTurnAllocationWhenClosed)
{
    std::unique_ptr<testsupport::PeerProcess> turnServer;
    ASSERT_NO_FATAL_FAILURE(startTurnServer(turnServer));
    auto pc = gatherThroughTurn();
    ASSERT_TRUE(pc);
    std::vector<std::string> seen;
    ASSERT_TRUE(testsupport::waitForTurnLog(*turnServer, "ALLOCATE processed, success", kStepLimit, &seen)) << ::testing::PrintToString(seen);

    const std::string errors = "/tmp/turn-close-stderr";
    {
        StderrToFile redirect(errors);
        pc->close();
        pc.reset();
        EXPECT_TRUE(testsupport::waitForTurnLog(*turnServer, kReleased, kStepLimit, &seen))
            << ::testing::PrintToString(seen);
        // coturn ends the allocation within a second of the release (not
        // lapsing 600 s later); by then the agent is gone too.
        EXPECT_TRUE(testsupport::waitForTurnLog(*turnServer, kDeleted, kStepLimit, &seen))
            << ::testing::PrintToString(seen);
    }
    const auto errorText = testsupport::readFile(errors);
    EXPECT_EQ(errorText.find(kDroppedRefreshes), std::string::npos) << errorText;
}

// A program that closes its connection and ends at once still gives the
// allocation back (the network thread waits for the release on its way out),
// and ends promptly all the same, also when the TURN server no longer answers.
// This test program itself ends so too, with a close that cannot finish:
// under the sanitizers that end must report no leak and no fault.
TEST(PeerConnection, ReleasesItsTurnAllocationWhenTheProgramEndsRightAfterClosing)
{
    std::unique_ptr<testsupport::PeerProcess> turnServer;
    ASSERT_NO_FATAL_FAILURE(startTurnServer(turnServer));
    std::vector<std::string> seen;

    // The connection lives in a child, which gathers, tells `gathered`, waits
    // for a byte on `go`, closes and exits: the static destructors run, the
    // network thread's among them. Exit codes: 0 ended, 2 no relay candidate,
    // 3 the pipes to the test failed.
    auto endRightAfterClosing = [](int gathered, int go, const std::string& errors) {
        StderrToFile redirect(errors);
        auto pc = gatherThroughTurn();
        if (!pc)
            return 2;
        char byte = 'g';
        if (write(gathered, &byte, 1) != 1 || read(go, &byte, 1) != 1)
            return 3;
        pc->close();
        pc.reset();
        std::exit(0);
    };
    for (const bool serverAnswers : {true, false}) {
        SCOPED_TRACE(serverAnswers ? "the TURN server answers" : "the TURN server is stopped");
        int gathered[2], go[2];
        ASSERT_EQ(pipe(gathered), 0);
        ASSERT_EQ(pipe(go), 0);
        const std::string errors = "/tmp/turn-exit-stderr";
        testsupport::ChildProcess child([&] { return endRightAfterClosing(gathered[1], go[0], errors); });
        ::close(gathered[1]);
        ::close(go[0]);
        // The child's own gathering is bounded (kStepLimit); a child that
        // ends closes the pipe, which wakes this too.
        pollfd ready{gathered[0], POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kStepLimit + 10s).count())), 1);
        char byte = 0;
        ASSERT_EQ(read(gathered[0], &byte, 1), 1) << "exit code " << child.wait();
        ASSERT_TRUE(testsupport::waitForTurnLog(*turnServer, "ALLOCATE processed, success", kStepLimit, &seen)) << ::testing::PrintToString(seen);
        if (!serverAnswers)
            kill(turnServer->pid(), SIGSTOP);
        ASSERT_EQ(write(go[1], &byte, 1), 1);
        EXPECT_EQ(child.wait(2s), 0);
        ::close(gathered[0]);
        ::close(go[1]);
        if (serverAnswers) {
            EXPECT_TRUE(testsupport::waitForTurnLog(*turnServer, kReleased, kStepLimit, &seen))
                << ::testing::PrintToString(seen);
            const auto errorText = testsupport::readFile(errors);
            EXPECT_EQ(errorText.find(kDroppedRefreshes), std::string::npos) << errorText;
        }
    }

    // Here (after the children: they fork from a process without the network
    // thread), a connection whose close is still under way when this ends.
    kill(turnServer->pid(), SIGCONT);
    auto ours = gatherThroughTurn();
    ASSERT_TRUE(ours);
    kill(turnServer->pid(), SIGSTOP);
    ours->close();
}

// Chromium in a namespace answers without candidates and connects through
// peer-reflexive checks. It starts once its end of the veth pair has its
// address (the test moves it there right after the start; a minute guards a
// hang). On cores shared with other browsers its start alone can take a
// minute: tests/CMakeLists.txt gives this case more than the usual time.
TEST(PeerConnection, StreamsToHeadlessChromium)
{
    const std::string command =
        "for i in $(seq 1200); do ip -4 addr show dev rv1 2>/dev/null | grep -q 10.77.0.2 && break; sleep 0.05; done; " +
        testsupport::chromiumViewerCommand(kSignalling, 5);
    streamToViewer({"unshare", "--net", "--", "sh", "-c", command});
}

}  // namespace
