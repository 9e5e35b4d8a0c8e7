// sandbox: --net --overlay /usr/bin --preload @BIN@/tests/peers/libgpio-double.so
//
// The camera restart at start-up as the init scripts, the status screen and
// the program's log see it: the RTSP restreamer restarted before the
// streamer, and a broken camera setting reported without taking the flight
// link down.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "flight_link_lab.h"

using namespace lab;

namespace {

const std::string kRtspScript = "/etc/init.d/S82ffmpeg-rtsp-restreamer";
const std::string kStreamer = "/etc/init.d/_S83streamer";

// Where `line` stands in the recorded init-script runs, or -1.
long positionOf(const std::vector<std::string>& calls, const std::string& line)
{
    const auto it = std::find(calls.begin(), calls.end(), line);
    return it == calls.end() ? -1 : static_cast<long>(it - calls.begin());
}

}  // namespace

TEST(TarvexCameraRestart, RestartsTheRtspRestreamerWithTheCameraUrlBeforeTheStreamer)
{
    FlightLinkLab lab(Json{{"camUrl", "rtsp://10.20.0.7:554/front"}});
    ::unlink("/usr/bin/ffmpeg-rtsp-restreamer.sh");
    lab.start();
    ASSERT_TRUE(lab.waitForLog("streamer restarted", 15s)) << lab.programLog();

    const auto calls = lab.initCalls();
    const long rtsp_stop = positionOf(calls, kRtspScript + " stop");
    const long rtsp_start = positionOf(calls, kRtspScript + " start");
    const long streamer_stop = positionOf(calls, kStreamer + " stop");
    const long streamer_start = positionOf(calls, kStreamer + " start");
    ASSERT_GE(rtsp_stop, 0) << lab.programLog();
    EXPECT_LT(rtsp_stop, rtsp_start);
    EXPECT_LT(rtsp_start, streamer_stop) << "the camera stream is up to date before the streamer starts";
    EXPECT_LT(streamer_stop, streamer_start);

    // The script the restarted service runs copies the configured camera.
    EXPECT_NE(testsupport::readFile("/usr/bin/ffmpeg-rtsp-restreamer.sh").find("rtsp://10.20.0.7:554/front"),
              std::string::npos);
    const std::string log = lab.programLog();
    EXPECT_LT(log.find("restarting cameras"), log.find("restarting rtsp server"));
    EXPECT_LT(log.find("restarting rtsp server"), log.find("restarting streamer"));
}

TEST(TarvexCameraRestart, ACameraSettingOfTheWrongTypeReadsAsItsDefaultAndTheStreamerAndTheLoginStillRun)
{
    // A camera type stored as a number where its name belongs: it reads as
    // the default (CSI), with the error line naming it.
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", acceptingServer());
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    FlightLinkLab lab(Json{{"cameraSettings", {{"cameraType", 2}}}});
    lab.publishImei(42);
    lab.start();

    ASSERT_TRUE(lab.waitForLog("Setting 'cameraType' is a number, not a string: using its default", 15s))
        << lab.programLog();
    EXPECT_TRUE(lab.waitForLog("restarting CSI", 5s)) << lab.programLog();

    EXPECT_TRUE(lab.waitForStatus("Connected", 15s)) << lab.programLog();
    EXPECT_TRUE(lab.program().running());
    EXPECT_STREQ(lab.record().state_str, "Client");
    const auto calls = lab.initCalls();
    EXPECT_GE(positionOf(calls, kStreamer + " stop"), 0) << "the streamer is restarted all the same";
    EXPECT_LT(positionOf(calls, kStreamer + " stop"), positionOf(calls, kStreamer + " start"));
    EXPECT_FALSE(lab.logHas("Exit with code: ")) << lab.programLog();
}
