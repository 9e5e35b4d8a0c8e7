// sandbox: --net --tmpfs /tmp
// Signalling: the URLs and ICE servers built from the settings (secrets never
// logged), and the viewers' messages as they arrive on a live WebSocket:
// pings echoed compact and sorted, junk and incomplete messages logged and
// dropped, binary ignored, an answer for an unknown viewer refused.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "log_capture.h"
#include "wait_until.h"
#include "log_secrets.h"
#include "rtc/rtc.hpp"
#include "signalling.h"
#include "signalling_message.h"
#include "streamer_globals.h"
#include "tarvex/server_settings.h"

namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s)
{
    return testsupport::waitUntil(condition, timeout);
}

// A server socket standing in for the signalling server, and our client on it.
struct Link {
    Link()
    {
        rtc::WebSocketServerConfiguration config;
        config.port = 0;
        config.bindAddress = "127.0.0.1";
        server = std::make_shared<rtc::WebSocketServer>(config);
        server->onClient([this](std::shared_ptr<rtc::WebSocket> socket) {
            socket->onMessage([this](rtc::message_variant m) {
                std::lock_guard<std::mutex> lock(mutex);
                if (auto* text = std::get_if<std::string>(&m))
                    received.push_back(*text);
            });
            std::lock_guard<std::mutex> lock(mutex);
            peer = socket;
        });
        client = std::make_shared<rtc::WebSocket>();
        setupWsClientCallbacks(client, false);
        client->open("ws://127.0.0.1:" + std::to_string(server->port()) + "/s");
        EXPECT_TRUE(waitUntil([this] {
            std::lock_guard<std::mutex> lock(mutex);
            return peer && client->isOpen();
        }));
    }

    void send(const std::string& text) { peer->send(text); }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    std::shared_ptr<rtc::WebSocketServer> server;
    std::shared_ptr<rtc::WebSocket> client;
    std::shared_ptr<rtc::WebSocket> peer;
    std::mutex mutex;
    std::vector<std::string> received;
};

}  // namespace

TEST(SignallingUrls, RemoteAndLocalUrlsFromTheSettings)
{
    struct Case {
        const char* wsUrl;
        const char* login;
        const char* remote;
        const char* local;
    };
    const Case cases[] = {
        {"wss://signal.example:8443/ws", "dev1", "wss://signal.example:8443/ws?name=dev1&partnerName=GSdev1",
         "wss://signal.example:8443/connect?name=dev1&partnerName=GSdev1"},
        // The server URL keeps its own query; the local one drops path and query.
        {"ws://0.0.0.0:8090/x?a=1", "a&b", "ws://0.0.0.0:8090/x?a=1?name=a&b&partnerName=GSa&b",
         "ws://0.0.0.0:8090/connect?name=a&b&partnerName=GSa&b"},
        {"not a url", "dev1", "", ""},
        {"", "dev1", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wsUrl);
        EXPECT_EQ(remoteSignallingUrlFor(c.wsUrl, c.login), c.remote);
        EXPECT_EQ(localSignallingUrlFor(c.wsUrl, c.login), c.local);
    }
}

TEST(SignallingUrls, PasswordIsMaskedInLoggedUrls)
{
    const std::pair<const char*, const char*> cases[] = {
        {"wss://user:s3cret@host:443/ws?name=a", "wss://user:********@host:443/ws?name=a"},
        {"wss://user:p@ss@host/ws", "wss://user:********@host/ws"},
        {"wss://host:443/ws?name=a@b", "wss://host:443/ws?name=a@b"},  // "@" past the authority
        {"wss://user@host/ws", "wss://user@host/ws"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases)
        EXPECT_EQ(loggableUrl(url), shown) << url;
}

TEST(SignallingUrls, IceServersInOrderWithTurnCredentialsAndBadEntriesSkipped)
{
    ServerSettings settings;
    settings.stunServers = {"stun:stun1.example:3478", "bogus", "stun:stun2.example"};
    settings.turnServers = {TurnServer("turn:relay.example:3478?transport=tcp", "pa55word", "turnuser")};
    testsupport::LogCapture log;
    const auto servers = iceServersFor(settings);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].hostname, "stun1.example");
    EXPECT_EQ(servers[1].hostname, "stun2.example");
    EXPECT_EQ(servers[2].type, rtc::IceServer::Type::Turn);
    EXPECT_EQ(servers[2].username, "turnuser");
    EXPECT_EQ(servers[2].password, "pa55word");
    EXPECT_TRUE(log.contains(tarvex::level::err, "Ignoring STUN server"));
    EXPECT_TRUE(iceServersFor(ServerSettings{}).empty());
}

// A refused entry's line quotes its URL: credentials written into the URL,
// which no setting names as secrets, are masked there, after any scheme or
// none the layer knows.
TEST(SignallingUrls, RefusedIceServerLinesHideTheCredentialsOfTheirUrls)
{
    ServerSettings settings;
    settings.stunServers = {"stun:stunuser:stunpass@stun.example:0", "stn:schemeuser:schemepass@stun.example"};
    settings.turnServers = {TurnServer("turn://urluser:urlpass@relay.example:3478x?transport=tcp", "", ""),
                            TurnServer("turns:relay.example:99999", "", "")};
    testsupport::LogCapture log;
    EXPECT_TRUE(iceServersFor(settings).empty());
    for (const char* line : {"Ignoring STUN server: Invalid ICE server URL: stun:********@stun.example:0",
                             "Ignoring STUN server: Invalid ICE server URL: ********@stun.example",
                             "Ignoring TURN server: Invalid ICE server URL: "
                             "turn://********@relay.example:3478x?transport=tcp",
                             "Ignoring TURN server: Invalid ICE server URL: turns:relay.example:99999"})
        EXPECT_TRUE(log.contains(tarvex::level::err, line)) << line;
    for (const auto& line : log.texts())
        for (const char* secret : {"stunuser", "stunpass", "schemeuser", "schemepass", "urluser", "urlpass"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(SignallingMessages, PingIsEchoedCompactInKeyOrder)
{
    Link link;
    link.send(R"({ "type": "ping", "id": "v1", "z": [1, 2], "a": {"y": true, "b": null} })");
    ASSERT_TRUE(waitUntil([&] { return !link.messages().empty(); }));
    EXPECT_EQ(link.messages()[0], R"({"a":{"b":null,"y":true},"id":"v1","type":"ping","z":[1,2]})");
}

TEST(SignallingMessages, JunkIsLoggedAndDroppedAndTheNextMessageIsServed)
{
    Link link;
    testsupport::LogCapture log;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{not json", "WebSocket: JSON parse error"},
        {deep, "WebSocket: JSON parse error"},
        {R"({"id":"v1"})", "message missing 'id' or 'type'"},
        {R"([1,2])", "message missing 'id' or 'type'"},
        {R"({"id":"v1","type":"Ping"})", "Unknown message type: Ping"},
        {R"({"id":"v1","type":"answer"})", "message missing 'sdp' for answer"},
        {R"({"id":"nobody","type":"answer","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n)"
         R"(m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"})",
         "client id 'nobody' not found"},
        {R"({"id":"v1","type":"answer","sdp":"garbage"})", "Main: task failed"},
        {R"({"id":7,"type":"ping"})", "type must be string"},
    };
    for (const auto& [text, line] : cases) {
        link.send(text);
        EXPECT_TRUE(waitUntil([&, l = line] { return log.contains(l); })) << line;
    }
    link.peer->send(rtc::binary{std::byte{1}, std::byte{2}});
    link.send(R"({"id":"v2","type":"ping"})");
    ASSERT_TRUE(waitUntil([&] { return !link.messages().empty(); }));
    EXPECT_EQ(link.messages(), std::vector<std::string>{R"({"id":"v2","type":"ping"})"});
    for (const auto& l : log.texts())
        EXPECT_EQ(l.find("\x01"), std::string::npos) << "binary messages are not logged";
}

// `levels` arrays, or objects under the key "a", around the number 1: the
// number lies `levels` deep.
std::string nested(int levels, bool objects)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += objects ? "{\"a\":" : "[";
    text += "1";
    for (int i = 0; i < levels; ++i)
        text += objects ? "}" : "]";
    return text;
}

TEST(SignallingMessages, NestingUpToTheDepthLimitIsTakenAndOneLevelMoreRefused)
{
    struct Case {
        int levels;
        bool objects;
        bool taken;
    };
    const Case cases[] = {
        {kMaxSignallingDepth, false, true},
        {kMaxSignallingDepth + 1, false, false},
        {kMaxSignallingDepth, true, true},
        {kMaxSignallingDepth + 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + (c.objects ? " objects" : " arrays"));
        const std::string text = nested(c.levels, c.objects);
        std::string error;
        const auto parsed = parseSignallingText(text, error);
        EXPECT_EQ(parsed.has_value(), c.taken) << error;
        if (parsed)
            EXPECT_EQ(parsed->dump(), text) << "what is taken writes back whole";
        else
            EXPECT_NE(error.find("nested deeper than " + std::to_string(kMaxSignallingDepth)), std::string::npos)
                << error;
    }

    // A ping as deep as allowed comes back whole; one level more is logged
    // and dropped, and the next message is served.
    Link link;
    testsupport::LogCapture log;
    const std::string deepest =
        R"({"id":"v1","type":"ping","z":)" + nested(kMaxSignallingDepth - 1, false) + "}";
    const std::string tooDeep =
        R"({"id":"v2","type":"ping","z":)" + nested(kMaxSignallingDepth, false) + "}";
    link.send(tooDeep);
    link.send(deepest);
    ASSERT_TRUE(waitUntil([&] { return !link.messages().empty(); }));
    EXPECT_EQ(link.messages(), std::vector<std::string>{deepest});
    EXPECT_TRUE(log.contains(tarvex::level::err, "WebSocket: JSON parse error: JSON nested deeper than"));
}

TEST(SignallingSecrets, LayerLinesAndExceptionTextsLoseTheSecrets)
{
    logsecrets::set({"turnuser", "pa55word", ""});
    EXPECT_EQ(logsecrets::scrub("TURN turnuser:pa55word@relay"), "TURN ********:********@relay");
    EXPECT_EQ(logsecrets::scrub("nothing here"), "nothing here");
    logsecrets::set({});
}

TEST(SignallingRefresh, SettingsGiveUrlsAndIceServersAndABadLocalUrlStaysEmpty)
{
    const nlohmann::json params = {
        {"serverSettings",
         {{"wsUrl", "wss://dev:hunter2@signal.example/ws"},
          {"login", "dev42"},
          {"stunServers", {"stun:stun.example"}},
          {"turnServers", {{{"url", "turn:turn.example"}, {"username", "tu"}, {"credential", "turnpass9"}}}}}},
        {"localSettings", {{"wsUrl", "no url at all"}, {"login", "dev42"}}},
    };
    testsupport::writeFile("/opt/tarvex/params.json", params.dump(), 0600);
    testsupport::LogCapture log;
    refreshSignallingConfigOnce();
    {
        std::lock_guard<std::mutex> lock(configMutex);
        EXPECT_EQ(remoteSignallingUrl, "wss://dev:hunter2@signal.example/ws?name=dev42&partnerName=GSdev42");
        EXPECT_EQ(localSignallingUrl, "");
        ASSERT_EQ(remoteConfiguration.iceServers.size(), 2u);
        EXPECT_EQ(remoteConfiguration.iceServers[1].password, "turnpass9");
    }
    EXPECT_TRUE(log.contains(tarvex::level::err, "Local WebSocket Url is empty or not matched: 'no url at all'"));
    EXPECT_TRUE(log.contains(
        "Remote WebSocket url: 'wss://dev:********@signal.example/ws?name=dev42&partnerName=GSdev42'"));
    for (const auto& line : log.texts()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("turnpass9"), std::string::npos) << line;
    }

    // A server URL that does not parse empties the remote URL, with the two lines.
    nlohmann::json broken = params;
    broken["serverSettings"]["wsUrl"] = "garbage";
    testsupport::writeFile("/opt/tarvex/params.json", broken.dump(), 0600);
    refreshSignallingConfigOnce();
    {
        std::lock_guard<std::mutex> lock(configMutex);
        EXPECT_EQ(remoteSignallingUrl, "");
    }
    EXPECT_TRUE(log.contains(tarvex::level::err, "Remote WebSocket Url is empty or not matched: 'garbage'"));
    EXPECT_TRUE(log.contains(tarvex::level::critical, "Fetching settings error: 'Remote WebSocket Url not has value'"));
}
