// sandbox: --overlay /usr/bin --overlay /dev --preload @BIN@/tests/peers/v4l2/libv4l2-double.so
// The camera restart by camera type: which scripts are rewritten, which
// services restarted, in which order, with which log lines.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fake_init_scripts.h"
#include "log_capture.h"
#include "tarvex/globals.h"
#include "tarvex/system_ctl.h"
#include "v4l2_double_control.h"

using nlohmann::json;
using testpeers::V4l2Double;
using testsupport::FakeInitScripts;
using testsupport::LogCapture;
using testsupport::readFile;

namespace {

using Strings = std::vector<std::string>;

const char* const kRtspScript = "/usr/bin/ffmpeg-rtsp-restreamer.sh";
const char* const kUsbScript = "/usr/bin/ffmpeg-direct-restreamer.sh";
const char* const kCsiScript = "/usr/bin/libcamera-ffmpeg-direct-restreamer.sh";
const Strings kRtspRestarted = {"/etc/init.d/S82ffmpeg-rtsp-restreamer stop",
                                "/etc/init.d/S82ffmpeg-rtsp-restreamer start"};

// The log lines of the restart's own steps and of the service control.
Strings steps(const LogCapture& log)
{
    Strings kept;
    for (const auto& line : log.texts()) {
        if (line.rfind("restarting", 0) == 0 || line.rfind("default switch", 0) == 0 ||
            line.rfind("key 0x", 0) == 0 || line.rfind("Stopping:", 0) == 0 || line.rfind("Starting:", 0) == 0 ||
            line.rfind("Error:", 0) == 0)
            kept.push_back(line);
    }
    return kept;
}

bool exists(const char* path)
{
    return ::access(path, F_OK) == 0;
}

struct Outcome {
    int result;
    Strings steps;
    Strings init_calls;
};

Outcome restartWithCameraType(int type)
{
    for (const char* path : {kRtspScript, kUsbScript, kCsiScript})
        ::unlink(path);
    CameraSettings camera;
    camera.cameraType = static_cast<CameraSettings::CameraType>(type);
    camera.streamUrl = "rtsp://10.0.0.9/s";
    tarvex::Globals::m_parameters.setCameraSettings(camera);
    FakeInitScripts scripts;
    scripts.addAllServices();
    LogCapture log;
    const int result = SystemCtl::restartCameras();
    return {result, steps(log), scripts.calls()};
}

}  // namespace

TEST(RestartCameras, UsbRewritesBothScriptsAndRestartsTheDirectThenTheRtspRestreamer)
{
    V4l2Double::install({{"nodes", {V4l2Double::usbCamera()}}});
    const Outcome o = restartWithCameraType(2);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.steps, (Strings{"restarting USB for other", "restarting USB for other",
                                "key 0x400 doesn't have service name", "key 0x400 doesn't have service name",
                                "restarting rtsp server", "Stopping: /etc/init.d/S82ffmpeg-rtsp-restreamer stop",
                                "Starting: /etc/init.d/S82ffmpeg-rtsp-restreamer start"}));
    EXPECT_EQ(o.init_calls, kRtspRestarted);
    EXPECT_NE(readFile(kUsbScript).find("-i /dev/video0 "), std::string::npos);
    EXPECT_NE(readFile(kRtspScript).find("-i 'rtsp://10.0.0.9/s' "), std::string::npos);
    EXPECT_FALSE(exists(kCsiScript));
}

TEST(RestartCameras, UsbWithoutACameraStillWritesBothScripts)
{
    V4l2Double::install({{"nodes", json::array()}});
    const Outcome o = restartWithCameraType(2);
    EXPECT_EQ(o.result, 0);
    ASSERT_GE(o.steps.size(), 2u);
    EXPECT_EQ(o.steps[1], "Error: USB devices not found!");
    EXPECT_EQ(o.init_calls, kRtspRestarted);
    EXPECT_NE(readFile(kUsbScript).find("-video_size 480x320 -framerate 30 -i /dev/video0 "), std::string::npos);
    EXPECT_TRUE(exists(kRtspScript));
}

TEST(RestartCameras, CsiRewritesTheCameraScriptAndRestartsItThenTheRtspRestreamer)
{
    const Outcome o = restartWithCameraType(0);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.steps, (Strings{"restarting CSI", "restarting CSI for other", "key 0x800 doesn't have service name",
                                "key 0x800 doesn't have service name", "restarting rtsp server",
                                "Stopping: /etc/init.d/S82ffmpeg-rtsp-restreamer stop",
                                "Starting: /etc/init.d/S82ffmpeg-rtsp-restreamer start"}));
    EXPECT_EQ(o.init_calls, kRtspRestarted);
    EXPECT_NE(readFile(kCsiScript).find("rpicam-vid -t 0 "), std::string::npos);
    EXPECT_TRUE(exists(kRtspScript));
    EXPECT_FALSE(exists(kUsbScript));
}

// (The store keeps the type as text, so no other type can reach the switch.)
TEST(RestartCameras, IpOnlyRewritesAndRestartsTheRtspRestreamer)
{
    {
        const Outcome o = restartWithCameraType(CameraSettings::IP);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.steps, (Strings{"restarting IP", "restarting rtsp server",
                                    "Stopping: /etc/init.d/S82ffmpeg-rtsp-restreamer stop",
                                    "Starting: /etc/init.d/S82ffmpeg-rtsp-restreamer start"}));
        EXPECT_EQ(o.init_calls, kRtspRestarted);
        EXPECT_TRUE(exists(kRtspScript));
        EXPECT_FALSE(exists(kUsbScript));
        EXPECT_FALSE(exists(kCsiScript));
    }
}

TEST(RestartCameras, AWrongTypedSettingReadsAsItsDefaultAndTheRestartGoesOn)
{
    tarvex::Globals::m_parameters.merge(R"({"cameraSettings": {"cameraType": "USB", "max_bitrate": "fast"}})");
    FakeInitScripts scripts;
    scripts.addAllServices();
    LogCapture log;
    EXPECT_NO_THROW(SystemCtl::restartCameras());
    EXPECT_TRUE(log.contains(tarvex::level::err, "Setting 'max_bitrate' is a string"));
    EXPECT_FALSE(scripts.calls().empty());
    tarvex::Globals::m_parameters.merge("{}");
}
