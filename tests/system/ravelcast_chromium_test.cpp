// sandbox: --net --tmpfs /tmp
// Headless Debian chromium as a viewer of the real ravelcast through the
// simulated signalling server: the browser decodes the picture and the sound
// (getStats), gets the data channels, and the stream starts and stops with
// it. The browser trusts the test CA through its own certificate store.
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "peer_process.h"
#include "ravelcast_lab.h"
#include "viewer_lab.h"

namespace {

using namespace std::chrono_literals;
using namespace ravelcastlab;

// The simulated server with its test CA, the camera and the streamer's
// settings: what a viewer needs but the streamer itself. The browser checks
// the server's certificate against the test CA, as it would against a
// public one.
struct ServerAndCamera {
    ServerAndCamera() { writeSettings("wss://10.77.0.2:8443/ws"); }

    ViewerNamespace net;
    const std::string ca = makeCertificates("/tmp/ca", {"IP:10.77.0.2"});
    SignallingServer server{"/tmp/ca"};
    const std::unique_ptr<testsupport::PeerProcess> camera = startCamera();
    const bool trusted = testsupport::trustInChromium(ca);
};

TEST(RavelcastChromium, DecodesThroughTheSignallingServer)
{
    ServerAndCamera lab;
    ASSERT_TRUE(lab.trusted);
    Streamer streamer(lab.ca);
    ASSERT_TRUE(lab.server.waitForEvent({{"event", "open"}, {"name", "dev42"}}, 15s));

    testsupport::PeerProcess chromium(
        ViewerNamespace::inside({"sh", "-c", testsupport::chromiumViewerCommand(kViewerUrl, 6)}));
    const auto report = readViewer(chromium, 45s);
    EXPECT_TRUE(report.connected()) << ::testing::PrintToString(report.lines);
    EXPECT_GT(report.framesOf("video"), 10);
    EXPECT_TRUE(report.lines.count("TRACK audio"));
    // The Opus samples were decoded: more of the audio came from packets
    // than was made up for missing ones, and more packets came than were
    // lost. 48,000 samples are a second of it.
    const int decoded = report.framesOf("audioSamples") - report.framesOf("audioConcealed");
    EXPECT_GT(decoded, 48000) << ::testing::PrintToString(report.lines);
    EXPECT_GT(decoded, report.framesOf("audioConcealed"));
    EXPECT_GT(report.framesOf("audio"), report.framesOf("audioLost"));
    for (const char* label : {"joystick", "telemetry", "bitrate"})
        EXPECT_TRUE(report.lines.count(std::string("CHANNEL ") + label + " ordered=False maxRetransmits=0")) << label;
    EXPECT_EQ(streamer.out.count("Stream started"), 1);
    EXPECT_TRUE(streamer.out.waitFor("Stream stopped", 20s));
    EXPECT_EQ(streamer.stop(), 128 + SIGTERM);
}

// A viewer that joins before the device: its first request has nobody to go
// to and is dropped (the board's relay drops it the same way, unanswered).
// It asks again, and the device that comes later streams to it.
TEST(RavelcastChromium, AViewerThatJoinsBeforeTheDeviceIsStreamedOnceTheDeviceComes)
{
    ServerAndCamera lab;
    ASSERT_TRUE(lab.trusted);
    testsupport::PeerProcess chromium(
        ViewerNamespace::inside({"sh", "-c", testsupport::chromiumViewerCommand(kViewerUrl, 6)}));
    ASSERT_TRUE(lab.server.waitForEvent({{"event", "undelivered"}}, testsupport::kPeerReadyLimit));

    Streamer streamer(lab.ca);
    ASSERT_TRUE(lab.server.waitForEvent({{"event", "open"}, {"name", "dev42"}}, 15s));
    const auto report = readViewer(chromium, 45s);
    EXPECT_TRUE(report.connected()) << ::testing::PrintToString(report.lines);
    EXPECT_GT(report.framesOf("video"), 10);
    EXPECT_EQ(streamer.out.count("Stream started"), 1);
    EXPECT_EQ(streamer.stop(), 128 + SIGTERM);
}

// The same browser trusting another CA than the server's: it never joins,
// so the certificate check above is a real one.
TEST(RavelcastChromium, RefusesASignallingServerOfAnotherCa)
{
    ViewerNamespace net;
    makeCertificates("/tmp/ca", {"IP:10.77.0.2"});
    const auto other = makeCertificates("/tmp/other-ca", {"IP:10.77.0.2"});
    SignallingServer server("/tmp/ca");
    ASSERT_TRUE(testsupport::trustInChromium(other));
    testsupport::PeerProcess chromium(
        ViewerNamespace::inside({"sh", "-c", testsupport::chromiumViewerCommand(kViewerUrl, 6)}));
    const auto report = readViewer(chromium, 45s);
    EXPECT_TRUE(report.lines.count("SIGNALLING refused")) << ::testing::PrintToString(report.lines);
    EXPECT_FALSE(server.waitForEvent({{"event", "open"}, {"name", "GSdev42"}}, 1s));
}

}  // namespace
