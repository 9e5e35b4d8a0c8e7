// sandbox: --net --tmpfs /tmp --overlay /usr/bin --overlay /dev --preload @BIN@/tests/peers/v4l2/libv4l2-double.so
// The real ravelcast fed by the USB camera's restreamer script as the device
// runs it, on a USB camera (the V4L2 double): the script's H264, sent to
// 127.0.0.1:5000 and described in /opt/tarvex/rtsp.sdp, reaches an aiortc
// viewer through the simulated signalling server, and the viewer decodes the
// camera's colour bars at the camera's size.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "background_command.h"
#include "child_process.h"
#include "peer_process.h"
#include "ravelcast_lab.h"
#include "usb_camera_script.h"
#include "v4l2_double_control.h"
#include "viewer_lab.h"

namespace {

using namespace std::chrono_literals;
using namespace ravelcastlab;
using mediatest::Rgb;

// The viewer describes this decoded frame: two seconds in, past the first
// key frame it can decode whenever it joined (one a second).
constexpr int kPictureFrame = 30;

// The "PICTURE" line of the viewer's report: its size, then the colours.
std::vector<std::string> pictureLine(const ViewerReport& report)
{
    for (const auto& line : report.lines) {
        if (line.rfind("PICTURE ", 0) != 0)
            continue;
        std::istringstream words(line.substr(8));
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        return fields;
    }
    return {};
}

Rgb colourOf(const std::string& field)
{
    Rgb colour{-1, -1, -1};
    std::sscanf(field.c_str(), "%d,%d,%d", &colour.r, &colour.g, &colour.b);
    return colour;
}

TEST(RavelcastUsbCamera, UsbScriptPictureReachesAnAiortcViewer)
{
    // The script and what the restreamer control runs to probe the camera
    // have the double; ravelcast, the viewer and the network tools go
    // without it (in a sanitizer build the runtime preloaded with it would
    // fail uninstrumented tools such as ip on their leaks at exit).
    const auto script = mediatest::startUsbCameraScript("/tmp/usb-script.out");
    ASSERT_TRUE(testsupport::waitForFileWith("/opt/tarvex/rtsp.sdp", "m=video 5000"))
        << testsupport::readFile("/tmp/usb-script.out");
    ::unsetenv("LD_PRELOAD");

    ViewerNamespace net;
    const auto ca = makeCertificates("/tmp/ca", {"IP:10.77.0.2"});
    setenv("SSL_CERT_FILE", ca.c_str(), 1);  // for the viewer
    SignallingServer server("/tmp/ca");
    ASSERT_TRUE(testsupport::writeOpusSamples(50));

    writeSettings("wss://10.77.0.2:8443/ws");
    Streamer streamer(ca);
    ASSERT_TRUE(server.waitForEvent({{"event", "open"}, {"name", "dev42"}}, 15s));

    auto argv = aiortcViewer("viewer-1", 6);
    argv.insert(argv.begin(), {"env", "VIEWER_PICTURE=" + std::to_string(kPictureFrame)});
    testsupport::PeerProcess viewer(argv);
    const auto report = readViewer(viewer, 40s);
    EXPECT_TRUE(report.connected()) << ::testing::PrintToString(report.lines);
    EXPECT_GT(report.framesOf("video"), kPictureFrame);

    const auto picture = pictureLine(report);
    ASSERT_EQ(picture.size(), 9u) << ::testing::PrintToString(report.lines);
    EXPECT_EQ(picture[0], std::to_string(mediatest::kUsbWidth) + "x" + std::to_string(mediatest::kUsbHeight));
    for (int bar = 0; bar < 8; ++bar) {
        const Rgb got = colourOf(picture[1 + bar]);
        EXPECT_TRUE(mediatest::near(got, mediatest::kUsbBars[bar])) << "bar " << bar << ": " << picture[1 + bar];
    }

    EXPECT_EQ(streamer.out.count("Stream started"), 1);
    EXPECT_TRUE(streamer.out.waitFor("Stream stopped", 20s));
    // The picture came from the camera the script opened, at the size asked.
    EXPECT_FALSE(testpeers::V4l2Double::callsWith("VIDIOC_S_FMT YUYV 640x480 -> YUYV 640x480").empty());
}

}  // namespace
