// sandbox: --net --tmpfs /tmp
// The real ravelcast with "-v" using coturn in the viewers' namespace as its
// TURN server (long-term credentials): the device allocates a relay with the
// user and password of its settings, an aiortc viewer decodes the stream, and
// neither these credentials nor those written into the URL of an entry it
// refuses reach a line of the program's output (standard error included) or
// its log file, the WebRTC layer's forwarded lines included.
#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "ravelcast_lab.h"
#include "turn_server.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace ravelcastlab;

// Texts found nowhere else, so any line holding them leaked them.
const std::string kTurnUser = "turnuser-7f3a";
const std::string kTurnPassword = "turnpass-9c1d";
// The credentials of a second entry, written into its URL, whose port has a
// typing error: the entry is refused with a line quoting the URL.
const std::string kUrlUser = "urluser-4b2e";
const std::string kUrlPassword = "urlpass-6a8f";

// The lines of `lines` that hold `text`.
std::vector<std::string> linesHolding(const std::vector<std::string>& lines, const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

TEST(RavelcastTurn, AllocatesWithItsCredentialsAndLogsNeither)
{
    ViewerNamespace net;
    testsupport::PeerProcess turn(
        ViewerNamespace::inside(testsupport::turnServerCommand("10.77.0.2", kTurnUser, kTurnPassword)));
    ASSERT_TRUE(testsupport::waitForTurnServer(turn, "10.77.0.2", 10s));
    ProgramOutput turnLog(turn);

    const auto ca = makeCertificates("/tmp/ca", {"IP:10.77.0.2"});
    setenv("SSL_CERT_FILE", ca.c_str(), 1);  // for the viewer
    SignallingServer server("/tmp/ca");
    const auto camera = startCamera();
    writeSettings("wss://10.77.0.2:8443/ws", "wss://127.0.0.1:8090",
                  json::array({{{"url", "turn:10.77.0.2:3478"}, {"username", kTurnUser}, {"credential", kTurnPassword}},
                               {{"url", "turn:" + kUrlUser + ":" + kUrlPassword + "@10.77.0.2:3478x"}}}));
    Streamer streamer(ca, {"-v"});
    ASSERT_TRUE(server.waitForEvent({{"event", "open"}, {"name", "dev42"}}, 15s));

    testsupport::PeerProcess viewer(aiortcViewer("viewer-1", 6));
    const auto report = readViewer(viewer, 40s);
    EXPECT_TRUE(report.connected()) << ::testing::PrintToString(report.lines);
    EXPECT_GT(report.framesOf("video"), 10);
    EXPECT_TRUE(report.lines.count("TRACK audio"));

    // coturn took the user's credentials (a wrong password is refused with
    // a 401 and no allocation), and the offer carries the relayed address.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            for (const auto& line : linesHolding(turnLog.lines(), "user <" + kTurnUser + ">"))
                if (line.find("ALLOCATE processed, success") != std::string::npos)
                    return true;
            return false;
        },
        5s))
        << ::testing::PrintToString(turnLog.lines());
    bool relayOffered = false;
    for (const auto& event : server.events({{"dir", "out"}, {"name", "GSdev42"}})) {
        const auto message = json::parse(event["data"].get<std::string>(), nullptr, false);
        if (!message.is_object() || message.value("type", "") != "offer")
            continue;
        std::istringstream sdp(message.value("sdp", ""));
        for (std::string line; std::getline(sdp, line);)
            relayOffered = relayOffered || (line.find(" 10.77.0.2 ") != std::string::npos &&
                                            line.find(" typ relay ") != std::string::npos);
    }
    EXPECT_TRUE(relayOffered);

    EXPECT_TRUE(streamer.out.waitFor("Stream stopped", 20s));
    EXPECT_EQ(streamer.stop(), 128 + SIGTERM);
    // The layer's lines came through "-v", and the refused entry's line: the
    // check below read them.
    const auto output = streamer.out.lines();
    const auto logFile = testsupport::readFile("/opt/tarvex/ravelcast.log");
    for (const char* line : {"ICE gathering complete", "Ignoring TURN server: Invalid ICE server URL: turn:"}) {
        EXPECT_FALSE(linesHolding(output, line).empty()) << line;
        EXPECT_NE(logFile.find(line), std::string::npos) << line;
    }
    for (const auto& secret : {kTurnPassword, kTurnUser, kUrlPassword, kUrlUser}) {
        EXPECT_EQ(linesHolding(output, secret), std::vector<std::string>{}) << secret;
        EXPECT_EQ(logFile.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
