// sandbox: --net
// A viewer's client as signalling makes it, without a viewer on the other
// side: what it is given, how its teardown leaves the registry, and how the
// status loop removes it when it never connects.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "client.h"
#include "client_registry.h"
#include "dispatch_queue.h"
#include "log_capture.h"
#include "rtc/datachannel.hpp"
#include "rtc/peerconnection.hpp"
#include "streamer_globals.h"
#include "streamer_status.h"
#include "tarvex/defaults.h"
#include "tarvex/globals.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// Lets every task posted to the main queue so far run.
void drainMainQueue()
{
    std::promise<void> done;
    mainQueue.post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

std::shared_ptr<Client> registered(const std::string& id)
{
    std::shared_ptr<Client> found;
    clientRegistry.forEach([&](const std::string& key, std::shared_ptr<Client> c) {
        if (key == id)
            found = c;
    });
    return found;
}

TEST(ViewerClientMaking, WithoutAStreamDescriptionAViewerGetsChannelsOnly)
{
    testsupport::LogCapture log;
    std::filesystem::remove(tarvex::Defaults::rtsp_sdp_file);
    auto client = createClientConnection({}, "viewer-1", false);
    EXPECT_TRUE(log.contains(tarvex::level::err,
                             "createPeerConnection: Cannot open file '" + tarvex::Defaults::rtsp_sdp_file + "'"));
    EXPECT_FALSE(client->video);
    EXPECT_FALSE(client->audio);
    ASSERT_EQ(client->dataChannels.size(), 3u);
    for (const char* label : {"joystick", "telemetry", "bitrate"})
        EXPECT_EQ(client->dataChannels.at(label)->label(), label);
    EXPECT_EQ(client->getState(), Client::State::Waiting);
    EXPECT_FALSE(client->isConnected());
}

TEST(ViewerClientMaking, AMalformedVideoSectionFailsTheRequestAndKeepsNothing)
{
    std::filesystem::create_directories(std::filesystem::path(tarvex::Defaults::rtsp_sdp_file).parent_path());
    std::ofstream(tarvex::Defaults::rtsp_sdp_file) << "v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 5000 RTP/AVP 96\r\n";
    EXPECT_ANY_THROW(createClientConnection({}, "viewer-1", false));
    // The configuration lock was let go: the next viewer is made.
    std::ofstream(tarvex::Defaults::rtsp_sdp_file)
        << "v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    auto client = createClientConnection({}, "viewer-2", true);
    EXPECT_TRUE(client->video);
    EXPECT_TRUE(client->audio);
}

// The viewer reconnected under the same id: the old connection's teardown
// must not remove the new client.
TEST(ViewerClientRemoval, TheOldConnectionsTeardownLeavesTheNewClient)
{
    auto first = createClientConnection({}, "viewer-1", false);
    clientRegistry.insert("viewer-1", first);
    // A second "request" with that id replaces the client.
    clientRegistry.remove("viewer-1");
    auto second = createClientConnection({}, "viewer-1", false);
    clientRegistry.insert("viewer-1", second);

    first->peerConnection()->close();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return first->peerConnection()->state() == rtc::PeerConnection::State::Closed; }, 5s));
    drainMainQueue();
    EXPECT_EQ(registered("viewer-1"), second);

    // Its own teardown removes it.
    second->peerConnection()->close();
    EXPECT_TRUE(testsupport::waitUntil([&] { return registered("viewer-1") == nullptr; }, 5s));
}

// A viewer that asked for the stream and never connected (its offer went
// nowhere) would keep its peer connection and ports for good: the status
// loop lists it while it has time, then removes it with a line, and lists
// it no more.
TEST(ViewerClientRemoval, TheStatusLoopRemovesAViewerNotConnectedByTheDeadline)
{
    testsupport::LogCapture log;
    clientRegistry.insert("silent", createClientConnection({}, "silent", false));
    const std::string removal = "Client 'silent' not connected 1 s after its request: removed";
    const auto removalAndAPassAfter = [&] {
        const auto texts = log.texts();
        const auto at = std::find(texts.begin(), texts.end(), removal);
        return at != texts.end() && std::find(at, texts.end(), "Queue size: 0") != texts.end();
    };
    tarvex::Globals::m_threads_started = true;
    std::thread status([] { loop(1s); });
    const bool removed = testsupport::waitUntil(removalAndAPassAfter, 6s);
    tarvex::Globals::m_threads_started = false;
    status.join();

    ASSERT_TRUE(removed) << ::testing::PrintToString(log.texts());
    EXPECT_EQ(registered("silent"), nullptr);
    EXPECT_TRUE(log.contains(tarvex::level::warn, removal));
    const auto texts = log.texts();
    const auto at = std::find(texts.begin(), texts.end(), removal);
    EXPECT_NE(std::find(texts.begin(), at, "\t silent: 'Waiting'"), at) << "listed while it had time";
    EXPECT_EQ(std::find(at, texts.end(), "Clients: 1"), texts.end()) << "listed after its removal";
}

}  // namespace
