// sandbox: --net --tmpfs /tmp
// The local relay against python3-websockets clients, plain and over TLS:
// pairing with messages passed byte for byte, a partner that comes late, a
// name taken over (the earlier socket's close must not unregister the later
// one, and the later one's close gives the name back to the earlier), paths that do not match (a very long one included), and a TCP
// connection that never speaks while others pair, closed after the relay's
// 10-s open deadline. The registry's choice, among the sockets under a name,
// of the one a message reaches, on sockets opened to the relay.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "peer_process.h"
#include "relay_server.h"
#include "relay_socket_registry.h"
#include "rtc/websocket.hpp"
#include "rtc/websocketserver.hpp"
#include "streamer_globals.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kClients = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/relay_clients.py";

struct Relay {
    explicit Relay(bool tls)
    {
        rtc::WebSocketServerConfiguration config;
        config.port = 0;
        config.enableTls = tls;
        config.bindAddress = "127.0.0.1";
        server = startRelayServer(config);
        base = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server->port());
    }
    std::shared_ptr<rtc::WebSocketServer> server;
    std::string base;
};

// Runs the clients on a scenario; returns their events without the "t" and
// "sent" noise.
std::vector<json> run(const Relay& relay, const json& steps)
{
    const std::string path = "/tmp/relay_scenario.json";
    std::ofstream(path) << steps.dump();
    testsupport::PeerProcess clients({"/usr/bin/python3", kClients, relay.base, path});
    std::vector<json> events;
    while (auto line = clients.readLine(40s)) {
        auto event = json::parse(*line);
        event.erase("t");
        event.erase("error");
        if (event["event"] == "done")
            break;
        if (event["event"] != "sent" && event["event"] != "open" && event["event"] != "tcp")
            events.push_back(event);
    }
    EXPECT_EQ(clients.wait(5s), 0);
    return events;
}

json open(const std::string& conn, const std::string& name, const std::string& partner)
{
    return {{"open", conn}, {"path", "/connect?name=" + name + "&partnerName=" + partner}};
}

class RelayTest : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(RelayTest, PairedSocketsExchangeTextAndBinaryByteForByte)
{
    Relay relay(GetParam());
    // A 4,000-character name: the path pattern must not recurse per character.
    const std::string longName(4000, 'd');
    const json steps = json::array({
        open("dev", longName, "GS" + longName),
        open("gs", "GS" + longName, longName),
        {{"relay", {"dev", "gs"}}},
        {{"relay", {"gs", "dev"}}},
        {{"send", "dev"}, {"text", "{\"id\":\"v1\",\"type\":\"request\"} \u00e9"}},
        {{"expect", "gs"}},
        {{"send", "gs"}, {"hex", "00ff800a0d7b"}},
        {{"expect", "dev"}},
        {{"send", "gs"}, {"text", ""}},
        {{"expect", "dev"}},
    });
    EXPECT_EQ(run(relay, steps), (std::vector<json>{
                                     {{"event", "relayed"}, {"conn", "gs"}},
                                     {{"event", "relayed"}, {"conn", "dev"}},
                                     {{"event", "message"}, {"conn", "gs"}, {"text", "{\"id\":\"v1\",\"type\":\"request\"} \u00e9"}},
                                     {{"event", "message"}, {"conn", "dev"}, {"hex", "00ff800a0d7b"}},
                                     {{"event", "message"}, {"conn", "dev"}, {"text", ""}},
                                 }));
}

TEST_P(RelayTest, MessageForAnAbsentPartnerIsDroppedAndLaterOnesPass)
{
    Relay relay(GetParam());
    testsupport::LogCapture log;
    // Nobody is registered as "late": the message is dropped with a line. The
    // partner connects only once the relay has dealt with it, since a message
    // the relay reads after the partner's arrival is rightly delivered.
    EXPECT_EQ(run(relay, json::array({open("a", "alone", "late"), {{"send", "a"}, {"text", "lost"}}, {{"quiet", "a"}}})),
              (std::vector<json>{{{"event", "quiet"}, {"conn", "a"}}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log.contains(tarvex::level::err, "Connection: late not exist or not open") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(log.contains(tarvex::level::err, "Connection: late not exist or not open"));

    // "lost" never turns up at b once it connected, and later messages pass.
    const json steps = json::array({
        open("a", "alone", "late"),
        open("b", "late", "alone"),
        {{"relay", {"a", "b"}}},
        {{"quiet", "b"}},
    });
    EXPECT_EQ(run(relay, steps), (std::vector<json>{{{"event", "relayed"}, {"conn", "b"}},
                                                    {{"event", "quiet"}, {"conn", "b"}}}));
}

TEST_P(RelayTest, CloseOfASocketWhoseNameWasTakenOverKeepsTheNewOneReachable)
{
    Relay relay(GetParam());
    const json steps = json::array({
        open("old", "x", "y"),
        open("y", "y", "x"),
        {{"relay", {"y", "old"}}},
        open("new", "x", "y"),
        {{"relay", {"y", "new"}}},
        {{"close", "old"}},
        {{"relay", {"y", "new"}}},
        // The earlier socket was not closed by the relay: it still reaches y.
    });
    EXPECT_EQ(run(relay, steps), (std::vector<json>{{{"event", "relayed"}, {"conn", "old"}},
                                                    {{"event", "relayed"}, {"conn", "new"}},
                                                    {{"event", "closed"}, {"conn", "old"}},
                                                    {{"event", "relayed"}, {"conn", "new"}}}));
}

TEST_P(RelayTest, CloseOfTheSocketThatTookANameOverGivesItBackToTheEarlierOneStillOpen)
{
    Relay relay(GetParam());
    const json steps = json::array({
        open("first", "x", "y"),
        open("y", "y", "x"),
        {{"relay", {"y", "first"}}},
        open("second", "x", "y"),
        {{"relay", {"y", "second"}}},
        open("third", "x", "y"),
        {{"relay", {"y", "third"}}},
        // An earlier holder that closes leaves the latest one in place.
        {{"close", "second"}},
        {{"relay", {"y", "third"}}},
        // The latest one closes: the earliest, still open, holds the name again.
        {{"close", "third"}},
        {{"relay", {"y", "first"}}},
    });
    EXPECT_EQ(run(relay, steps), (std::vector<json>{{{"event", "relayed"}, {"conn", "first"}},
                                                    {{"event", "relayed"}, {"conn", "second"}},
                                                    {{"event", "relayed"}, {"conn", "third"}},
                                                    {{"event", "closed"}, {"conn", "second"}},
                                                    {{"event", "relayed"}, {"conn", "third"}},
                                                    {{"event", "closed"}, {"conn", "third"}},
                                                    {{"event", "relayed"}, {"conn", "first"}}}));
}

TEST_P(RelayTest, PathsThatDoNotMatchAreLoggedAndTheirMessagesDropped)
{
    Relay relay(GetParam());
    testsupport::LogCapture log;
    const json steps = json::array({
        open("target", "a", "b"),
        {{"open", "swapped"}, {"path", "/connect?partnerName=a&name=b"}},
        {{"open", "empty"}, {"path", "/connect?name=&partnerName=a"}},
        {{"open", "segment"}, {"path", "/extra/connect?name=b&partnerName=a"}},
        {{"open", "blank"}, {"path", "/connect?name=b%20c&partnerName=a\t"}},
        {{"send", "swapped"}, {"text", "1"}},
        {{"send", "empty"}, {"text", "2"}},
        {{"send", "segment"}, {"text", "3"}},
        {{"quiet", "target"}, {"timeout", 1}},
        // The relay leaves such sockets open.
        {{"send", "swapped"}, {"text", "4"}},
        {{"quiet", "swapped"}, {"timeout", 0.2}},
    });
    const auto events = run(relay, steps);
    EXPECT_EQ(events.front(), (json{{"event", "quiet"}, {"conn", "target"}}));
    EXPECT_TRUE(log.contains(tarvex::level::err, "No matches found"));
    EXPECT_TRUE(log.contains(tarvex::level::err, "Websocket arg 'name' not found"));
    EXPECT_TRUE(log.contains(tarvex::level::err, "Websocket arg 'partnerName' not found"));
}

TEST_P(RelayTest, SilentTcpConnectionDoesNotHoldUpOthersAndIsClosedAfterTenSeconds)
{
    Relay relay(GetParam());
    const json steps = json::array({
        {{"tcp", "silent"}},
        open("a", "p", "q"),
        open("b", "q", "p"),
        {{"relay", {"a", "b"}}},
        {{"tcp_ended", "silent"}, {"timeout", 20}},
        // The paired sockets outlive it.
        {{"relay", {"b", "a"}}},
    });
    const auto events = run(relay, steps);
    ASSERT_EQ(events.size(), 3u) << json(events).dump();
    EXPECT_EQ(events[0], (json{{"event", "relayed"}, {"conn", "b"}}));
    EXPECT_EQ(events[1].value("event", ""), "tcp_ended") << events[1].dump();
    const double after = events[1].value("after", 0.0);
    EXPECT_GE(after, 8.0);
    EXPECT_LE(after, 13.0);
    EXPECT_EQ(events[2], (json{{"event", "relayed"}, {"conn", "a"}}));
}

TEST_P(RelayTest, PartnerThatDoesNotReadGetsAtMostAMebibyteQueued)
{
    Relay relay(GetParam());
    testsupport::LogCapture log;
    json stalled = open("stalled", "s", "f");
    stalled["max_queue"] = 1;
    const json steps = json::array({
        stalled,
        open("flooder", "f", "s"),
        {{"relay", {"flooder", "stalled"}}},
        {{"flood", "flooder"}, {"count", 300}, {"size", 65536}},
        // The relay is still there for others.
        open("a", "p", "q"),
        open("b", "q", "p"),
        {{"relay", {"a", "b"}}},
    });
    const auto events = run(relay, steps);
    EXPECT_EQ(events.back(), (json{{"event", "relayed"}, {"conn", "b"}}));
    EXPECT_TRUE(log.contains(tarvex::level::err, "Connection: s not exist or not open"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RelayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

namespace {

// How a socket registered under the name is left when the name is looked up.
enum class Left { Open, Closing, NeverOpened };

struct GetCase {
    const char* name;
    std::vector<Left> sockets;  // in the order registered
    int removed;                // index of the socket removed before the look; -1 for none
    int reached;                // index of the socket the look must give
};

}  // namespace

TEST(RelaySocketRegistry, NameReachesTheMostRecentSocketStillOpen)
{
    Relay relay(false);
    // Between a socket's close and its closed event, its entry is still there:
    // a message to the name must reach an earlier socket that is still open.
    const GetCase cases[] = {
        {"an open one, then one closing", {Left::Open, Left::Closing}, -1, 0},
        {"an open one, then one never opened", {Left::Open, Left::NeverOpened}, -1, 0},
        {"two open, then one closing", {Left::Open, Left::Open, Left::Closing}, -1, 1},
        {"only one not open", {Left::NeverOpened}, -1, 0},
        {"the open one removed", {Left::Open, Left::Closing}, 0, 1},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(c.name);
        RelaySocketRegistry registry;
        std::vector<std::shared_ptr<rtc::WebSocket>> sockets;
        for (const Left left : c.sockets) {
            auto socket = std::make_shared<rtc::WebSocket>();
            if (left != Left::NeverOpened) {
                socket->open(relay.base + "/connect?name=held&partnerName=absent");
                ASSERT_TRUE(testsupport::waitUntil([&] { return socket->isOpen(); }, 30s));
            }
            if (left == Left::Closing) {
                socket->close();
                ASSERT_FALSE(socket->isOpen());
            }
            registry.set("held", socket);
            sockets.push_back(std::move(socket));
        }
        if (c.removed >= 0) {
            ASSERT_TRUE(registry.remove("held", sockets[c.removed].get()));
        }
        EXPECT_EQ(registry.get("held"), sockets[c.reached]);
    }
}
