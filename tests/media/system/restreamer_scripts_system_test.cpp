// sandbox: --net --overlay /usr/bin --overlay /dev --preload @BIN@/tests/peers/v4l2/libv4l2-double.so
// The generated restreamer scripts run by /bin/sh with the real ffmpeg: the
// picture of a USB camera (the V4L2 double), of an IP camera (an RTSP server
// behind a password full of shell syntax) and of a CSI camera (an rpicam-vid
// fake) reaches an independent receiver through RTP and the stream
// description file.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "stream_receiver.h"
#include "tarvex/command_runner.h"
#include "tarvex/ffmpeg_restreamer_ctl.h"
#include "tarvex/globals.h"
#include "usb_camera_script.h"
#include "v4l2_double_control.h"

using mediatest::kUsbBars;
using mediatest::near;
using mediatest::Rgb;
using nlohmann::json;
using testpeers::V4l2Double;
using testsupport::Background;
using testsupport::readFile;
using testsupport::waitForFileWith;

namespace {

const std::string kSdp = "/opt/tarvex/rtsp.sdp";
const std::string kPeers = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/camera";

void setCamera(const json& settings)
{
    tarvex::Globals::m_parameters.setCameraSettings(CameraSettings::fromJson(settings));
}

}  // namespace

TEST(RestreamerScriptsSystem, UsbCameraPictureReachesTheReceiver)
{
    const auto script = mediatest::startUsbCameraScript("/tmp/usb-script.out");
    ASSERT_TRUE(waitForFileWith(kSdp, "m=video 5000")) << readFile("/tmp/usb-script.out");
    EXPECT_NE(readFile(kSdp).find("H264"), std::string::npos);

    const auto frames = mediatest::receiveFrames(kSdp, mediatest::kUsbWidth, mediatest::kUsbHeight);
    ASSERT_FALSE(frames.rgb.empty()) << frames.error << readFile("/tmp/usb-script.out");
    for (int bar = 0; bar < 8; ++bar) {
        const Rgb got = frames.at(40 + bar * 80, 240);
        EXPECT_TRUE(near(got, kUsbBars[bar])) << "bar " << bar << ": " << got.r << "," << got.g << "," << got.b;
    }
    EXPECT_FALSE(V4l2Double::callsWith("VIDIOC_S_FMT YUYV 640x480 -> YUYV 640x480").empty());
}

TEST(RestreamerScriptsSystem, IpCameraBehindAShellLikePasswordIsCopied)
{
    const std::string password = "pa'ss;$(touch pwned)`touch pwned`";
    Background camera("/usr/bin/python3 " + kPeers + "/rtsp_server.py --user admin --password " +
                          shell_quote(password) + " --size 320x240 --rate 15",
                      "/tmp/rtsp-server.out");
    ASSERT_TRUE(waitForFileWith("/tmp/rtsp-server.out", "ready")) << readFile("/tmp/rtsp-server.out");

    setCamera(json::object());
    tarvex::Globals::m_parameters.setCamUrl("rtsp://admin:" + password + "@127.0.0.1:8554/live");
    FfmpegRtspRestreamerCtl rtsp;
    ASSERT_EQ(rtsp.reconfigure(rtsp.makeConfig()), 0);

    Background script("cd /tmp && /bin/sh /usr/bin/ffmpeg-rtsp-restreamer.sh", "/tmp/rtsp-script.out");
    ASSERT_TRUE(waitForFileWith(kSdp, "m=video 5000")) << readFile("/tmp/rtsp-script.out");
    const auto frames = mediatest::receiveFrames(kSdp, 320, 240);
    ASSERT_FALSE(frames.rgb.empty()) << frames.error << readFile("/tmp/rtsp-script.out");
    // SMPTE bars: white, then yellow.
    EXPECT_TRUE(near(frames.at(10, 60), {255, 255, 255})) << frames.at(10, 60).b;
    EXPECT_TRUE(near(frames.at(60, 60), {255, 255, 0})) << frames.at(60, 60).b;
    EXPECT_NE(::access("/tmp/pwned", F_OK), 0) << "a command of the password ran";
}

TEST(RestreamerScriptsSystem, CsiCameraMjpegIsEncodedAndReachesTheReceiver)
{
    ASSERT_EQ(std::system(("cp " + kPeers + "/rpicam_vid_fake.sh /usr/bin/rpicam-vid").c_str()), 0);
    setCamera({{"max_bitrate", 1000},
               {"csiFrameFormat", {{"format", "RAW"}, {"resolution", "320x240"}, {"interval", 15}}}});
    RpicameraFfmpegDirectRestreamerCtl csi;
    ASSERT_EQ(csi.reconfigure(csi.makeConfig()), 0);

    Background script("/bin/sh /usr/bin/libcamera-ffmpeg-direct-restreamer.sh", "/tmp/csi-script.out");
    ASSERT_TRUE(waitForFileWith(kSdp, "m=video 5000")) << readFile("/tmp/csi-script.out");
    const auto frames = mediatest::receiveFrames(kSdp, 320, 240);
    ASSERT_FALSE(frames.rgb.empty()) << frames.error << readFile("/tmp/csi-script.out");
    EXPECT_NE(readFile("/tmp/rpicam-vid.args").find("--width\n320\n--height\n240\n--codec\nmjpeg\n--framerate\n15\n"),
              std::string::npos)
        << readFile("/tmp/rpicam-vid.args");
    EXPECT_NE(readFile("/tmp/rpicam-vid.args").find("--bitrate\n1000000\n"), std::string::npos);
}
