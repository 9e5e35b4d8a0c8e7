// sandbox: --net --tmpfs /tmp
// The real ravelcast with the local URLs a user may write, with and without
// "-k" (which makes the relay on port 8090 plain; without it the relay is TLS
// with a certificate made at start-up, which a wss local client accepts
// whatever the host): the device's own client gets on its relay and a ground
// station's message reaches it when scheme and relay agree; when they do not,
// the client stays off, the failure is logged, it tries again and the program
// runs on and still stops at once.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "peer_process.h"
#include "ravelcast_lab.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace ravelcastlab;

// 10.99.0.1 has no route in the test's namespace: the remote client fails
// at once and keeps out of the local client's way.
const std::string kUnreachableServer = "wss://10.99.0.1:9/ws";
const std::string kDeviceOnRelay = "Open: /connect?name=dev42&partnerName=GSdev42";

// relay_clients.py against the relay at `base` with the scenario `steps`:
// its events up to "done".
std::vector<json> runRelayClients(const std::string& base, const json& steps)
{
    const std::string scenario = "/tmp/relay-clients.json";
    testsupport::writeFile(scenario, steps.dump());
    testsupport::PeerProcess clients(
        {"/usr/bin/python3", std::string(TARVEX_PEERS_DIR) + "/relay_clients.py", base, scenario});
    std::vector<json> events;
    while (auto line = clients.readLine(30s)) {
        auto event = json::parse(*line);
        if (event["event"] == "done")
            break;
        events.push_back(std::move(event));
    }
    return events;
}

// When the line was logged: its "[YYYY-MM-DD hh:mm:ss.mmm]" prefix.
std::chrono::milliseconds loggedAt(const std::string& line)
{
    int year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0, millis = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &year, &month, &day, &hours, &minutes, &seconds,
                    &millis) != 7)
        return std::chrono::milliseconds(-1);
    const std::chrono::sys_days date{std::chrono::year(year) / month / day};
    return date.time_since_epoch() + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds) + std::chrono::milliseconds(millis);
}

// The times between the lines holding `fragment`.
std::vector<std::chrono::milliseconds> gapsBetween(const std::vector<std::string>& lines, const std::string& fragment)
{
    std::vector<std::chrono::milliseconds> gaps;
    std::optional<std::chrono::milliseconds> last;
    for (const auto& line : lines) {
        if (line.find(fragment) == std::string::npos)
            continue;
        const auto at = loggedAt(line);
        if (last)
            gaps.push_back(at - *last);
        last = at;
    }
    return gaps;
}

struct LocalUrlCase {
    const char* name;
    const char* localUrl;
    bool insecure;        // "-k": the relay is plain, else TLS
    const char* failure;  // logged on each attempt; nullptr: the client gets on the relay
};

void PrintTo(const LocalUrlCase& c, std::ostream* out)
{
    *out << c.name;
}

class RavelcastLocalUrl : public ::testing::TestWithParam<LocalUrlCase> {};

TEST_P(RavelcastLocalUrl, DeviceClientOnTheRelayOnlyWhenSchemeAndRelayAgree)
{
    const auto& c = GetParam();
    writeSettings(kUnreachableServer, c.localUrl);
    std::vector<std::string> options;
    if (c.insecure)
        options.push_back("-k");
    Streamer streamer("", options);
    ASSERT_TRUE(streamer.out.waitFor("Relay server listening on port 8090", 10s));
    const std::string relay = std::string(c.insecure ? "ws" : "wss") + "://127.0.0.1:8090";
    // The client's URL: the local URL's scheme, host and port with the relay
    // path of the device's names.
    const std::string shown = std::string(c.localUrl) + "/connect?name=dev42&partnerName=GSdev42";

    if (!c.failure) {
        ASSERT_TRUE(streamer.out.waitFor(kDeviceOnRelay, 10s));
        // A ground station on the relay: its ping reaches the device, which
        // answers through the relay.
        const auto events = runRelayClients(
            relay, json::array({{{"open", "gs"}, {"path", "/connect?name=GSdev42&partnerName=dev42"}},
                                {{"ping", "gs"}, {"id", "viewer-1"}, {"timeout", 15}}}));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "message") << events.back().dump();
        EXPECT_EQ(events.back()["text"], R"({"id":"viewer-1","type":"ping"})");
        // The status line of the open client, every 2 s (a loaded machine
        // may wake the loop late, never early).
        const std::string open = "WebSocket: '" + shown + "' is open";
        ASSERT_TRUE(streamer.out.waitFor(open, 10s, 3));
        const auto lines = streamer.out.lines();
        for (const auto gap : gapsBetween(lines, open)) {
            EXPECT_GE(gap, 1800ms);
            EXPECT_LE(gap, 3500ms);
        }
        // No handshake failed (the remote client never gets that far; the
        // local one may be refused once, before the relay listens).
        for (const auto& line : lines)
            EXPECT_EQ(line.find("handshake failed"), std::string::npos) << line;
    } else {
        // Several attempts, each failing and logged, none on the relay.
        EXPECT_TRUE(streamer.out.waitFor("URL is: '" + shown + "'", 20s, 3));
        EXPECT_TRUE(streamer.out.waitFor(std::string("WebSocket: error: ") + c.failure, 5s, 3));
        EXPECT_EQ(streamer.out.count(kDeviceOnRelay), 0);
        EXPECT_EQ(streamer.out.count("WebSocket: '" + shown + "' is open"), 0);
        // The relay itself still serves a client of its own scheme.
        const auto events =
            runRelayClients(relay, json::array({{{"open", "gs"}, {"path", "/connect?name=GSdev42&partnerName=dev42"}}}));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "open") << events.back().dump();
    }
    EXPECT_TRUE(streamer.running());
    EXPECT_EQ(streamer.stop(), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    LocalUrls, RavelcastLocalUrl,
    ::testing::Values(LocalUrlCase{"StockPlainWithK", "ws://0.0.0.0:8090", true, nullptr},
                      LocalUrlCase{"PinnedTlsOnAnyHost", "wss://0.0.0.0:8090", false, nullptr},
                      LocalUrlCase{"PlainClientOnTlsRelay", "ws://127.0.0.1:8090", false, "WebSocket handshake failed"},
                      LocalUrlCase{"TlsClientOnPlainRelayWithK", "wss://127.0.0.1:8090", true, "TLS handshake failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
