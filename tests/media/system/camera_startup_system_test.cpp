// sandbox: --net --overlay /usr/bin --overlay /dev --preload @BIN@/tests/peers/v4l2/libv4l2-double.so
// What the flight-link client does with the camera at start-up, run as a
// program of its own (camera-startup) against the board's init scripts: the
// picture of an IP camera reaches the receiver through the RTSP restreamer
// service, and a USB camera's script, once run, does the same.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "background_command.h"
#include "child_process.h"
#include "fake_init_scripts.h"
#include "stream_receiver.h"
#include "tarvex/globals.h"
#include "v4l2_double_control.h"

using mediatest::near;
using nlohmann::json;
using testpeers::V4l2Double;
using testsupport::Background;
using testsupport::FakeInitScripts;
using testsupport::readFile;

namespace {

using Strings = std::vector<std::string>;

const std::string kSdp = "/opt/tarvex/rtsp.sdp";
const std::string kPeers = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/camera";
const std::string kStartup = std::string(TARVEX_TEST_BINARY_DIR) + "/peers/camera/camera-startup";
const char* const kRtspInit = "/etc/init.d/S82ffmpeg-rtsp-restreamer";

// Saves the settings file the start-up program will load.
void saveSettings(CameraSettings::CameraType type, const std::string& url, const json& camera = json::object())
{
    CameraSettings settings = CameraSettings::fromJson(camera);
    settings.cameraType = type;
    settings.streamUrl = url;
    tarvex::Globals::m_parameters.setCameraSettings(settings);
    ASSERT_EQ(tarvex::Globals::m_parameters.save(), 0);
}

}  // namespace

TEST(CameraStartupSystem, IpCameraPictureReachesTheReceiverThroughTheRtspRestreamerService)
{
    Background camera("/usr/bin/python3 " + kPeers + "/rtsp_server.py --user viewer --password 'se;cr$et' --size 320x240",
                      "/tmp/rtsp-server.out");
    ASSERT_TRUE(testsupport::waitForFileWith("/tmp/rtsp-server.out", "ready")) << readFile("/tmp/rtsp-server.out");
    saveSettings(CameraSettings::IP, "rtsp://viewer:se;cr$et@127.0.0.1:8554/live");
    FakeInitScripts scripts;
    scripts.addAllServices();
    ASSERT_EQ(std::system(("cp " + kPeers + "/restreamer_init.sh " + kRtspInit).c_str()), 0);

    ASSERT_EQ(std::system((kStartup + " >/tmp/startup.out 2>&1").c_str()), 0) << readFile("/tmp/startup.out");
    EXPECT_EQ(scripts.calls(), (Strings{std::string(kRtspInit) + " stop", std::string(kRtspInit) + " start"}));
    const std::string log = readFile("/tmp/startup.out");
    EXPECT_NE(log.find("restarting IP"), std::string::npos) << log;
    EXPECT_EQ(log.find("se;cr$et"), std::string::npos) << "the camera password was logged";

    ASSERT_TRUE(testsupport::waitForFileWith(kSdp, "m=video 5000")) << readFile("/tmp/ffmpeg-rtsp-restreamer.out");
    const auto frames = mediatest::receiveFrames(kSdp, 320, 240);
    ASSERT_FALSE(frames.rgb.empty()) << frames.error << readFile("/tmp/ffmpeg-rtsp-restreamer.out");
    EXPECT_TRUE(near(frames.at(10, 60), {255, 255, 255}));
    EXPECT_TRUE(near(frames.at(60, 60), {255, 255, 0}));

    EXPECT_EQ(std::system((std::string(kRtspInit) + " stop").c_str()), 0);
}

TEST(CameraStartupSystem, UsbCameraScriptIsWrittenForTheDeviceFoundAndCarriesItsPicture)
{
    json usb = V4l2Double::usbCamera("/dev/video2");
    usb["parm"] = {{"rate", {1, 15}}};
    V4l2Double::install({{"nodes", {usb}}});
    saveSettings(CameraSettings::USB, "rtsp://192.0.2.1/none",
                 {{"usbFrameFormat", {{"format", "YUYV"}, {"resolution", "320x240"}, {"interval", 15}}}});
    FakeInitScripts scripts;
    scripts.addAllServices();

    ASSERT_EQ(std::system((kStartup + " >/tmp/startup.out 2>&1").c_str()), 0) << readFile("/tmp/startup.out");
    const std::string log = readFile("/tmp/startup.out");
    EXPECT_NE(log.find("key 0x400 doesn't have service name"), std::string::npos) << log;
    EXPECT_EQ(scripts.calls(), (Strings{std::string(kRtspInit) + " stop", std::string(kRtspInit) + " start"}));

    // The direct restreamer has no init script: the board runs the script.
    Background script("/bin/sh /usr/bin/ffmpeg-direct-restreamer.sh", "/tmp/usb-script.out");
    ASSERT_TRUE(testsupport::waitForFileWith(kSdp, "m=video 5000")) << readFile("/tmp/usb-script.out");
    const auto frames = mediatest::receiveFrames(kSdp, 320, 240);
    ASSERT_FALSE(frames.rgb.empty()) << frames.error << readFile("/tmp/usb-script.out");
    EXPECT_TRUE(near(frames.at(20, 120), {255, 255, 255}));
    EXPECT_TRUE(near(frames.at(300, 120), {0, 0, 0}));
    EXPECT_FALSE(V4l2Double::callsWith("open /dev/video2").empty());
}
