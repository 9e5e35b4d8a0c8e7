// sandbox: --net --tmpfs /tmp
// The real ravelcast: its local signalling client reaches a viewer through its
// own relay (over TLS with the relay's pinned certificate, or plain with
// "-k"), a ping from that viewer comes back; no password or TURN credential
// shows in its output; SIGTERM ends it within 2 s.

#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json params(const std::string& localUrl)
{
    return {
        {"loggerSettings", {{"logLevel", 1}, {"maxSizeKB", 1024}, {"maxFiles", 1}}},
        // 10.99.0.1 has no route in the test's namespace: the remote client
        // fails at once, logging its URL each time.
        {"serverSettings",
         {{"wsUrl", "wss://viewer:hunter2@10.99.0.1:9/ws"},
          {"login", "dev42"},
          {"stunServers", json::array()},
          {"turnServers", {{{"url", "turn:10.99.0.1:3478"}, {"username", "turnuser9"}, {"credential", "turnpass9"}}}}}},
        {"localSettings", {{"wsUrl", localUrl}, {"login", "dev42"}}},
    };
}

struct Output {
    std::vector<std::string> lines;
    bool waitFor(testsupport::PeerProcess& program, const std::string& fragment, std::chrono::seconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto line = program.readLine(200ms);
            if (!line)
                continue;
            lines.push_back(*line);
            if (line->find(fragment) != std::string::npos)
                return true;
        }
        return false;
    }
};

class RavelcastSignalling : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(RavelcastSignalling, ViewerOnTheRelayGetsItsPingBackAndSecretsStayOutOfTheLog)
{
    const bool tls = GetParam();
    testsupport::writeFile("/opt/tarvex/params.json",
                           params(std::string(tls ? "wss" : "ws") + "://127.0.0.1:8090/ignored").dump(), 0600);
    std::vector<std::string> argv{RAVELCAST_BIN, "-v"};
    if (!tls)
        argv.push_back("-k");
    testsupport::PeerProcess program(argv);
    Output out;
    ASSERT_TRUE(out.waitFor(program, "Relay server listening on port 8090", 10s));
    // The device's own client on the relay: a ping that comes before it is
    // dropped ("not exist or not open"), and the viewer sends it only once.
    ASSERT_TRUE(out.waitFor(program, "Open: /connect?name=dev42&partnerName=GSdev42", 10s));

    const std::string scenario = "/tmp/viewer.json";
    std::ofstream(scenario) << json::array({{{"open", "gs"}, {"path", "/connect?name=GSdev42&partnerName=dev42"}},
                                            {{"ping", "gs"}, {"id", "viewer-1"}, {"timeout", 15}}})
                                   .dump();
    testsupport::PeerProcess viewer({"/usr/bin/python3", std::string(TARVEX_PEERS_DIR) + "/relay_clients.py",
                                     std::string(tls ? "wss" : "ws") + "://127.0.0.1:8090", scenario});
    std::vector<json> events;
    while (auto line = viewer.readLine(30s)) {
        auto event = json::parse(*line);
        if (event["event"] == "done")
            break;
        events.push_back(event);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "message") << events.back().dump();
    EXPECT_EQ(events.back()["text"], R"({"id":"viewer-1","type":"ping"})");

    // A few more passes of the remote client's failures and the status loop.
    ASSERT_TRUE(out.waitFor(program, "Remote client WebSocket error", 10s) ||
                out.waitFor(program, "WebSocket: error", 10s));
    ASSERT_TRUE(out.waitFor(program, "Queue size: ", 5s));

    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait(2s), 128 + SIGTERM);
    while (auto line = program.readLine(100ms))
        out.lines.push_back(*line);

    bool masked = false;
    for (const auto& line : out.lines) {
        for (const char* secret : {"hunter2", "turnpass9", "turnuser9"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        masked = masked || line.find("viewer:********@10.99.0.1") != std::string::npos;
    }
    EXPECT_TRUE(masked);
}

INSTANTIATE_TEST_SUITE_P(TlsAndInsecure, RavelcastSignalling, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PinnedTls" : "PlainWithK"; });
