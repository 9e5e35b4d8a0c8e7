// sandbox: --net --tmpfs /tmp
// The real ravelcast against the simulated signalling server over TLS (its
// certificate from a test CA, trusted through SSL_CERT_FILE), with aiortc
// viewers in a network namespace of their own: several viewers negotiating at
// once through the one device socket, a server that sends junk among the
// viewers' messages, and a viewer that asks for the stream but never answers.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ravelcast_lab.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace ravelcastlab;

// A server and the streamer connected to it, the camera running.
class RemoteSignalling : public ::testing::Test {
protected:
    void start(const json& scenario = json::object())
    {
        const auto ca = makeCertificates("/tmp/ca", {"IP:10.77.0.2"});
        setenv("SSL_CERT_FILE", ca.c_str(), 1);  // for the viewers
        server = std::make_unique<SignallingServer>("/tmp/ca", scenario);
        camera = startCamera();
        writeSettings("wss://10.77.0.2:8443/ws");
        streamer = std::make_unique<Streamer>(ca);
        ASSERT_TRUE(server->waitForEvent({{"event", "open"}, {"name", "dev42"}}, 15s));
    }

    // The offers the server passed to viewer `id`.
    std::size_t offersTo(const std::string& id)
    {
        std::size_t n = 0;
        for (const auto& event : server->events({{"dir", "out"}, {"name", "GSdev42"}})) {
            const auto message = json::parse(event["data"].get<std::string>(), nullptr, false);
            n += message.is_object() && message.value("type", "") == "offer" && message.value("id", "") == id;
        }
        return n;
    }

    ViewerNamespace net;
    std::unique_ptr<SignallingServer> server;
    std::unique_ptr<testsupport::PeerProcess> camera;
    std::unique_ptr<Streamer> streamer;
};

TEST_F(RemoteSignalling, SeveralViewersNegotiateAtOnceAndEachDecodes)
{
    start();
    const std::vector<std::string> ids{"viewer-a", "viewer-b", "viewer-c"};
    std::vector<std::unique_ptr<testsupport::PeerProcess>> viewers;
    for (const auto& id : ids)
        viewers.push_back(std::make_unique<testsupport::PeerProcess>(aiortcViewer(id, 6)));
    std::vector<std::future<ViewerReport>> reports;
    for (auto& viewer : viewers)
        reports.push_back(std::async(std::launch::async, [&viewer] { return readViewer(*viewer, 40s); }));

    // The status loop lists all three while they stream.
    EXPECT_TRUE(streamer->out.waitFor("Clients: 3", 40s));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto report = reports[i].get();
        EXPECT_TRUE(report.connected()) << ids[i];
        EXPECT_GT(report.framesOf("video"), 10) << ids[i];
        EXPECT_TRUE(report.lines.count("TRACK audio")) << ids[i];
        EXPECT_EQ(offersTo(ids[i]), 1u) << ids[i];
    }
    EXPECT_GE(streamer->out.count("'Ready'"), 1);
    EXPECT_TRUE(streamer->out.waitFor("Stream stopped", 20s));
    EXPECT_EQ(streamer->out.count("Stream started"), 1);
    // Gone from the status lines once they left.
    const int listed = streamer->out.count("Clients: ");
    EXPECT_TRUE(streamer->out.waitFor("Queue size: ", 10s, streamer->out.count("Queue size: ") + 2));
    EXPECT_EQ(streamer->out.count("Clients: "), listed);
    EXPECT_EQ(streamer->stop(), 128 + SIGTERM);
}

// A well-formed answer, for a viewer the device does not know.
const std::string kAnswer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\na=mid:0\r\n";

// Junk from the server, before and while a viewer negotiates: each message
// is logged and dropped, the device answers the pings around it, the viewer
// streams, and the program still stops at once.
TEST_F(RemoteSignalling, JunkIsLoggedAndTheViewerStillStreams)
{
    const std::string deep(50000, '[');
    const json junk = json::array({
        {{"text", "{not json"}},
        {{"text", deep}},
        {{"json", {{"type", "request"}}}},
        {{"json", {{"id", "v9"}}}},
        {{"json", json::array({1, 2, 3})}},
        {{"json", {{"id", "v9"}, {"type", "PING"}}}},
        {{"json", {{"id", "v9"}, {"type", "answer"}}}},
        {{"json", {{"id", "v9"}, {"type", "answer"}, {"sdp", "v=0\r\n"}}}},
        {{"json", {{"id", "nobody"}, {"type", "answer"}, {"sdp", kAnswer}}}},
        {{"json", {{"id", 7}, {"type", "request"}}}},
        {{"json", {{"id", "v9"}, {"type", 3}}}},
        {{"binary", "00ff7b7d"}, {"repeat", 50}},
        {{"json", {{"id", "flood"}, {"type", "ping"}}}, {"repeat", 300}},
    });
    json steps = json::array({{{"json", {{"id", "probe"}, {"type", "ping"}, {"extra", {{"b", 1}, {"a", 2}}}}}},
                              {{"expect", {{"id", "probe"}}}}});
    for (const auto& step : junk)
        steps.push_back(step);
    // The viewer joins in the meantime: the same junk again while it negotiates.
    steps.push_back({{"sleep", 2}});
    for (const auto& step : junk)
        steps.push_back(step);
    steps.push_back({{"json", {{"id", "after"}, {"type", "ping"}}}});
    steps.push_back({{"expect", {{"id", "after"}}}, {"timeout", 20}});
    start({{"device", "dev42"}, {"on_connect", steps}});

    testsupport::PeerProcess viewer(aiortcViewer("viewer-1", 5));
    const auto report = readViewer(viewer, 40s);
    EXPECT_TRUE(report.connected());
    EXPECT_GT(report.framesOf("video"), 10);
    EXPECT_TRUE(report.lines.count("TRACK audio"));

    ASSERT_TRUE(server->waitForEvent({{"event", "expect-met"}, {"expect", {{"id", "after"}}}}, 20s));
    // The ping came back whole, compact, its members in key order; every
    // ping of the flood too.
    EXPECT_EQ(server->events({{"dir", "in"}, {"data", R"({"extra":{"a":2,"b":1},"id":"probe","type":"ping"})"}}).size(),
              1u);
    EXPECT_TRUE(server->waitForEvent({{"dir", "in"}, {"data", R"({"id":"flood","type":"ping"})"}}, 10s, 600));
    for (const char* line : {"WebSocket: JSON parse error", "message missing 'id' or 'type'",
                             "Unknown message type: PING", "message missing 'sdp' for answer",
                             "client id 'nobody' not found", "Main: task failed: Invalid SDP",
                             "Main: task failed: [json.exception.type_error"})
        EXPECT_GE(streamer->out.count(line), 2) << line;
    EXPECT_EQ(streamer->out.count("Stream started"), 1);
    EXPECT_TRUE(streamer->out.waitFor("Stream stopped", 20s));
    EXPECT_TRUE(streamer->running());
    EXPECT_EQ(streamer->stop(), 128 + SIGTERM);
}

// A viewer that sends "request" and never answers the offer: its client
// would otherwise keep a peer connection, its ports and TURN allocations for
// good. It is removed and logged about 30 s after its request, it leaves the
// status lines, and viewers that do answer stream meanwhile and afterwards.
TEST_F(RemoteSignalling, AViewerThatNeverAnswersIsRemovedAfterThirtySeconds)
{
    // The server asks for the stream in the name of a viewer that is not
    // there: the device's offer to it goes nowhere.
    const json request = {{"json", {{"id", "silent"}, {"type", "request"}}}};
    start({{"device", "dev42"}, {"once", true}, {"on_connect", json::array({request})}});
    ASSERT_TRUE(server->waitForEvent({{"event", "undelivered"}, {"id", "silent"}}, 10s));
    const auto offered = std::chrono::steady_clock::now();
    const std::string removal = "Client 'silent' not connected 30 s after its request: removed";

    // Meanwhile a viewer that answers streams, both listed in the status.
    {
        testsupport::PeerProcess viewer(aiortcViewer("viewer-1", 5));
        const auto report = readViewer(viewer, 40s);
        EXPECT_TRUE(report.connected());
        EXPECT_GT(report.framesOf("video"), 10);
        EXPECT_TRUE(report.lines.count("TRACK audio"));
    }
    EXPECT_GE(streamer->out.count("Clients: 2"), 1);
    EXPECT_GE(streamer->out.count(" silent: '"), 1);
    EXPECT_EQ(streamer->out.count(removal), 0) << "removed early";

    ASSERT_TRUE(streamer->out.waitFor(removal, 40s));
    const auto waited = std::chrono::steady_clock::now() - offered;
    // The deadline counts from the request, which came just before the offer
    // was seen; the status loop looks every 2 s.
    EXPECT_GE(waited, 27s);
    EXPECT_LE(waited, 35s);

    // Gone from the status lines: with no client left none are printed.
    const int listed = streamer->out.count("Clients: ");
    const int silentListed = streamer->out.count(" silent: '");
    EXPECT_TRUE(streamer->out.waitFor("Queue size: ", 10s, streamer->out.count("Queue size: ") + 2));
    EXPECT_EQ(streamer->out.count("Clients: "), listed);
    EXPECT_EQ(streamer->out.count(" silent: '"), silentListed);
    EXPECT_EQ(streamer->out.count(removal), 1);

    // The teardown of the unconnected client left the device whole.
    testsupport::PeerProcess after(aiortcViewer("viewer-2", 4));
    const auto report = readViewer(after, 40s);
    EXPECT_TRUE(report.connected());
    EXPECT_GT(report.framesOf("video"), 10);
    EXPECT_EQ(offersTo("viewer-2"), 1u);
    EXPECT_TRUE(streamer->running());
    EXPECT_EQ(streamer->stop(), 128 + SIGTERM);
}

}  // namespace
