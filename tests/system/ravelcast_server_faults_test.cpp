// sandbox: --net --tmpfs /tmp
// The real ravelcast when its signalling server fails: a server killed while
// a viewer streams, then back but refusing the first connections, is
// reconnected to without help and a new viewer streams; a server that stops
// answering is left and the next one found; a server whose
// certificate comes from another CA or names another host is refused, logged,
// and no session is made with it, unless "-k" lets it in.
#include <signal.h>

#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ravelcast_lab.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace ravelcastlab;

const json kDeviceOpen = {{"event", "open"}, {"name", "dev42"}};

TEST(RavelcastServerFaults, ReconnectsAfterTheServerDiesAndComesBack)
{
    ViewerNamespace net;
    const auto ca = makeCertificates("/tmp/ca", {"IP:10.77.0.2"});
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    auto server = std::make_unique<SignallingServer>("/tmp/ca");
    const auto camera = startCamera();
    writeSettings("wss://10.77.0.2:8443/ws");
    Streamer streamer(ca);
    ASSERT_TRUE(server->waitForEvent(kDeviceOpen, 15s));

    testsupport::PeerProcess first(aiortcViewer("viewer-1", 8));
    auto firstReport = std::async(std::launch::async, [&] { return readViewer(first, 40s); });
    ASSERT_TRUE(streamer.out.waitFor("Stream started", 30s));

    // The server goes away under the streaming viewer.
    server->kill();
    ASSERT_TRUE(streamer.out.waitFor("' is closed", 10s));
    // Back, refusing the device twice before it lets it in.
    server = std::make_unique<SignallingServer>("/tmp/ca", json{{"device", "dev42"}, {"refuse", 2}});
    ASSERT_TRUE(server->waitForEvent(kDeviceOpen, 20s));
    EXPECT_EQ(server->events({{"event", "refused"}, {"status", 503}}).size(), 2u);

    testsupport::PeerProcess second(aiortcViewer("viewer-2", 4));
    const auto secondReport = readViewer(second, 40s);
    EXPECT_TRUE(secondReport.connected());
    EXPECT_GT(secondReport.framesOf("video"), 10);
    EXPECT_TRUE(secondReport.lines.count("TRACK audio"));

    // The first viewer's media never depended on the server.
    const auto report = firstReport.get();
    EXPECT_TRUE(report.connected());
    EXPECT_GT(report.framesOf("video"), 40);
    EXPECT_TRUE(streamer.out.waitFor("Stream stopped", 20s));
    EXPECT_EQ(streamer.stop(), 128 + SIGTERM);
}

// A server that stops answering without closing anything (frozen, or gone
// behind a dropped NAT mapping) is left once its pings go unanswered; the
// device then finds the next server by itself.
TEST(RavelcastServerFaults, LeavesAServerThatStopsAnswering)
{
    ViewerNamespace net;
    const auto ca = makeCertificates("/tmp/ca", {"IP:10.77.0.2"});
    auto server = std::make_unique<SignallingServer>("/tmp/ca");
    writeSettings("wss://10.77.0.2:8443/ws");
    Streamer streamer(ca);
    ASSERT_TRUE(server->waitForEvent(kDeviceOpen, 15s));

    server->freeze(true);
    // Two pings 10 s apart without an answer.
    EXPECT_TRUE(streamer.out.waitFor("' is closed", 35s));
    server->kill();
    server = std::make_unique<SignallingServer>("/tmp/ca");
    EXPECT_TRUE(server->waitForEvent(kDeviceOpen, 20s));
    EXPECT_EQ(streamer.stop(), 128 + SIGTERM);
}

struct WrongCertificate {
    const char* name;
    std::vector<std::string> sans;  // of the server's certificate
    bool sameCa;                    // signed by the CA the device trusts
};

void PrintTo(const WrongCertificate& certificate, std::ostream* out)
{
    *out << certificate.name;
}

class RavelcastWrongCertificate : public ::testing::TestWithParam<WrongCertificate> {};

TEST_P(RavelcastWrongCertificate, IsRefusedAndLogged)
{
    ViewerNamespace net;
    const auto trusted = makeCertificates("/tmp/trusted", {"IP:10.77.0.2"});
    const std::string serverDir = GetParam().sameCa ? "/tmp/trusted" : "/tmp/other";
    makeCertificates(serverDir, GetParam().sans);
    SignallingServer server(serverDir);
    writeSettings("wss://10.77.0.2:8443/ws");
    Streamer streamer(trusted);

    // A few attempts, each refused at the handshake.
    ASSERT_TRUE(streamer.out.waitFor("TLS handshake failed", 15s, 3));
    EXPECT_TRUE(server.events(kDeviceOpen).empty());
    EXPECT_TRUE(streamer.running());
    EXPECT_EQ(streamer.stop(), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, RavelcastWrongCertificate,
    ::testing::Values(WrongCertificate{"AnotherCa", {"IP:10.77.0.2"}, false},
                      WrongCertificate{"AnotherAddress", {"IP:10.77.0.9"}, true},
                      WrongCertificate{"AHostName", {"DNS:signal.test"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// "-k": the same server, its certificate from a CA the device does not trust,
// is let in; messages pass both ways, and the status line of the open client
// shows the URL's password masked.
TEST(RavelcastInsecure, AcceptsAServerCertificateOfAnotherCa)
{
    ViewerNamespace net;
    const auto trusted = makeCertificates("/tmp/trusted", {"IP:10.77.0.2"});
    makeCertificates("/tmp/other", {"IP:10.77.0.2"});
    const json ping = {{"id", "probe"}, {"type", "ping"}};
    SignallingServer server("/tmp/other",
                            {{"device", "dev42"}, {"on_connect", json::array({{{"json", ping}}, {{"expect", ping}}})}});
    // With "-k" the relay is plain: the local client's stock URL.
    writeSettings("wss://viewer:hunter2@10.77.0.2:8443/ws", "ws://0.0.0.0:8090");
    Streamer streamer(trusted, {"-k"});

    ASSERT_TRUE(server.waitForEvent(kDeviceOpen, 15s));
    EXPECT_TRUE(server.waitForEvent({{"event", "expect-met"}}, 10s));
    EXPECT_TRUE(streamer.out.waitFor(
        "WebSocket: 'wss://viewer:********@10.77.0.2:8443/ws?name=dev42&partnerName=GSdev42' is open", 10s, 2));
    EXPECT_TRUE(streamer.out.waitFor("WebSocket: 'ws://0.0.0.0:8090/connect?name=dev42&partnerName=GSdev42' is open", 5s, 2));
    EXPECT_EQ(streamer.out.count("TLS handshake failed"), 0);
    EXPECT_EQ(streamer.stop(), 128 + SIGTERM);
    for (const auto& line : streamer.out.lines())
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
