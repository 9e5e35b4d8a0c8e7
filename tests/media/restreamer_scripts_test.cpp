// sandbox: --overlay /usr/bin --overlay /dev --preload @BIN@/tests/peers/v4l2/libv4l2-double.so
// The restreamer scripts: their exact text, the camera URL as one shell word
// whatever it holds, atomic replacement, and the USB record chosen from the
// V4L2 double's devices.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/defaults.h"
#include "tarvex/ffmpeg_restreamer_ctl.h"
#include "tarvex/globals.h"
#include "v4l2_double_control.h"

using nlohmann::json;
using tarvex::level;
using testpeers::V4l2Double;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

using Strings = std::vector<std::string>;

const std::string kRtspScript = "/usr/bin/ffmpeg-rtsp-restreamer.sh";
const std::string kUsbScript = "/usr/bin/ffmpeg-direct-restreamer.sh";
const std::string kCsiScript = "/usr/bin/libcamera-ffmpeg-direct-restreamer.sh";

const char* const kRtspTail =
    " -an -c:v copy -sdp_file '/opt/tarvex/rtsp.sdp' -f rtp 'rtp://127.0.0.1:5000?pkt_size=1200&buffer_size=65535'\n"
    "echo 'STOP'\n";

Parameters& params()
{
    return tarvex::Globals::m_parameters;
}

void setCamera(const json& settings)
{
    CameraSettings camera = CameraSettings::fromJson(settings);
    params().setCameraSettings(camera);
}

unsigned modeOf(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A recording ffmpeg over /usr/bin: its arguments, one per line.
void installRecordingFfmpeg()
{
    writeFile("/usr/bin/ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > /tmp/ffmpeg-args\n",
              0755);
}

Strings ffmpegArgs()
{
    Strings args;
    const std::string text = readFile("/tmp/ffmpeg-args");
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        args.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

int runScript(const std::string& path)
{
    return std::system(("/bin/sh " + path + " >/tmp/script.out 2>&1").c_str());
}

class RestreamerScripts : public testing::Test {
protected:
    void SetUp() override
    {
        params().merge("{}");
        setCamera(json::object());  // also sets the URL to the record's (empty) one
        params().setCamUrl("rtsp://192.168.144.25:554/main.264");
        V4l2Double::install({{"nodes", json::array()}});
    }
};

}  // namespace

TEST_F(RestreamerScripts, RtspScriptIsTheTemplateForAPlainUrl)
{
    LogCapture log;
    FfmpegRtspRestreamerCtl rtsp;
    ASSERT_EQ(rtsp.reconfigure(rtsp.makeConfig()), 0);
    EXPECT_EQ(readFile(kRtspScript), std::string("#!/bin/sh\nset -eux\n/usr/bin/ffmpeg -nostdin -i "
                                                 "'rtsp://192.168.144.25:554/main.264'") +
                                         kRtspTail);
    EXPECT_EQ(modeOf(kRtspScript), 0755u);
    EXPECT_TRUE(log.contains(level::debug, "Reconfigure camera..."));
    EXPECT_TRUE(log.contains(level::debug, "Camera url: 'rtsp://192.168.144.25:554/main.264'"));
}

TEST_F(RestreamerScripts, TheCameraUrlReachesFfmpegAsOneArgumentWhateverItHolds)
{
    installRecordingFfmpeg();
    const std::string urls[] = {
        "rtsp://admin:pa'ss@10.0.0.2/live",
        "rtsp://admin:x';touch /tmp/pwned;'@10.0.0.2/live",
        "rtsp://admin:$(touch /tmp/pwned)`touch /tmp/pwned`@10.0.0.2/live",
        "rtsp://admin:a\\'\"b&c|d>e*f@10.0.0.2/live?x=1&y=$HOME",
        "rtsp://10.0.0.2/" + std::string(3000, 'p') + "'",  // longer than any fixed buffer
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url.substr(0, 80));
        params().setCamUrl(url);
        FfmpegRtspRestreamerCtl rtsp;
        ASSERT_EQ(rtsp.reconfigure(rtsp.makeConfig()), 0);
        const std::string script = readFile(kRtspScript);
        EXPECT_EQ(script.substr(script.size() - 13), "\necho 'STOP'\n");

        ::unlink("/tmp/ffmpeg-args");
        EXPECT_EQ(runScript(kRtspScript), 0) << readFile("/tmp/script.out");
        const Strings args = ffmpegArgs();
        ASSERT_EQ(args.size(), 11u);
        EXPECT_EQ(args[2], url);
        EXPECT_EQ(args[7], "/opt/tarvex/rtsp.sdp");
        EXPECT_NE(access("/tmp/pwned", F_OK), 0) << "a command of the URL ran";
    }
}

TEST_F(RestreamerScripts, TheLoggedUrlHidesItsPassword)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"rtsp://admin:s3cr3t@10.0.0.2:554/live", "rtsp://admin:********@10.0.0.2:554/live"},
        {"rtsp://admin:p@ss/w:rd@10.0.0.2/live", "rtsp://admin:********@10.0.0.2/live"},
        {"rtsp://admin@10.0.0.2/live", "rtsp://admin@10.0.0.2/live"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        params().setCamUrl(c.url);
        LogCapture log;
        FfmpegRtspRestreamerCtl rtsp;
        ASSERT_EQ(rtsp.reconfigure(rtsp.makeConfig()), 0);
        FfmpegDirectRestreamerCtl usb;
        usb.makeConfig();
        int shown = 0;
        for (const auto& line : log.texts()) {
            EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
            EXPECT_EQ(line.find("ss/w:rd"), std::string::npos) << line;
            shown += line == std::string("Camera url: '") + c.shown + "'";
        }
        EXPECT_EQ(shown, 2);
    }
}

TEST_F(RestreamerScripts, AFailedRewriteKeepsThePreviousScript)
{
    FfmpegRtspRestreamerCtl rtsp;
    ASSERT_EQ(rtsp.reconfigure(rtsp.makeConfig()), 0);
    const std::string previous = readFile(kRtspScript);

    const struct {
        const char* what;
        std::function<void()> arrange;
        const char* logged;
    } cases[] = {
        {"line feed", [] { params().setCamUrl("rtsp://h/a\nreboot"); }, "Camera url refused"},
        {"carriage return", [] { params().setCamUrl("rtsp://h/a\rb"); }, "Camera url refused"},
        {"NUL", [] { params().setCamUrl(std::string("rtsp://h/a\0b", 12)); }, "Camera url refused"},
        {"escape", [] { params().setCamUrl("rtsp://h/\x1b[2J"); }, "Camera url refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        LogCapture log;
        EXPECT_EQ(rtsp.reconfigure(rtsp.makeConfig()), -1);
        EXPECT_TRUE(log.contains(level::err, c.logged));
        EXPECT_EQ(readFile(kRtspScript), previous);
        EXPECT_EQ(modeOf(kRtspScript), 0755u);
        params().merge("{}");
    }
}

TEST_F(RestreamerScripts, WriteFailuresReturnMinusOneAndLeaveNoTemporaryFile)
{
    params().setCamUrl("rtsp://h/s");
    FfmpegRtspRestreamerCtl rtsp;

    // A folder in the script's place: the rename over it fails.
    ::unlink(kRtspScript.c_str());
    ASSERT_EQ(::mkdir(kRtspScript.c_str(), 0755), 0);
    LogCapture log;
    EXPECT_EQ(rtsp.reconfigure(rtsp.makeConfig()), -1);
    EXPECT_TRUE(log.contains(level::err, "File '/usr/bin/ffmpeg-rtsp-restreamer.sh' open with error: "));
    ASSERT_EQ(::rmdir(kRtspScript.c_str()), 0);

    // An existing script that was not executable becomes so.
    writeFile(kRtspScript, "old\n", 0644);
    EXPECT_EQ(rtsp.reconfigure(rtsp.makeConfig()), 0);
    EXPECT_EQ(modeOf(kRtspScript), 0755u);

    // A full file system: the previous script stays.
    const std::string full = "/tmp/full";
    ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
    ASSERT_EQ(std::system("mount -t tmpfs -o size=4k tmpfs /tmp/full && head -c 4096 /dev/zero > /tmp/full/fill "
                          "2>/dev/null; true"),
              0);
    FfmpegRestreamerConfig csi;
    csi.scriptPath = full + "/camera.sh";
    RpicameraFfmpegDirectRestreamerCtl camera;
    EXPECT_EQ(camera.reconfigure(csi), -1);
    EXPECT_NE(access(csi.scriptPath.c_str(), F_OK), 0);
    EXPECT_EQ(std::system("test \"$(ls -A /tmp/full /usr/bin | grep -c '\\.sh\\.')\" = 0"), 0) << "temporary left";
    EXPECT_EQ(std::system("umount /tmp/full"), 0);
}

TEST_F(RestreamerScripts, UsbRecordAndScriptFromTheSettingsAndTheDevice)
{
    V4l2Double::install({{"nodes", {V4l2Double::usbCamera()}}});
    setCamera({{"min_bitrate", 128},
               {"max_bitrate", 768},
               {"usbFrameFormat", {{"format", "YUYV"}, {"resolution", "1280x720"}, {"interval", 25}}}});
    LogCapture log;
    FfmpegDirectRestreamerCtl usb;
    const FfmpegRestreamerConfig c = usb.makeConfig();

    EXPECT_EQ(c.device, "/dev/video0");
    // 1280x720 is not offered in YUYV: the first size that reaches 25 fps.
    EXPECT_EQ(c.width, 640u);
    EXPECT_EQ(c.height, 480u);
    EXPECT_EQ(c.minBitrate, 128u);
    EXPECT_EQ(c.bitrate, 448u);
    EXPECT_EQ(c.maxBitrate, 768u);
    EXPECT_EQ(c.framerate, 25u);
    EXPECT_EQ(c.inputFormat, "yuyv422");
    EXPECT_EQ(c.x264Params, "nal-hrd=cbr:keyint=25:min-keyint=12");
    EXPECT_EQ(c.scriptPath, kUsbScript);
    EXPECT_TRUE(log.contains(level::info, "Format: YUYV - YUYV 4:2:2"));
    EXPECT_TRUE(log.contains(level::info, "Size: 1280 x 720"));

    ASSERT_EQ(usb.reconfigure(c), 0);
    EXPECT_EQ(readFile(kUsbScript),
              "#!/bin/sh\nset -eux\n /usr/bin/ffmpeg -nostdin -fflags nobuffer -flags low_delay -avioflags direct "
              "-f v4l2 -input_format yuyv422 -video_size 640x480 -framerate 25 -i /dev/video0 -c:v libx264 -preset "
              "ultrafast -tune zerolatency -x264-params \"nal-hrd=cbr:keyint=25:min-keyint=12\" -b:v 768k -maxrate "
              "768k -bufsize 1536k -g 25 -pix_fmt yuv420p -sdp_file '/opt/tarvex/rtsp.sdp' -f rtp "
              "'rtp://127.0.0.1:5000?pkt_size=1200&buffer_size=65535'\necho 'STOP'\n");
    EXPECT_EQ(modeOf(kUsbScript), 0755u);
}

TEST_F(RestreamerScripts, UsbInputFormatAndKeyFrameOptions)
{
    const struct {
        const char* format;
        std::uint32_t fps;
        const char* input;
        const char* x264;
    } cases[] = {
        {"MJPG", 30, "mjpeg", "nal-hrd=cbr:keyint=30:min-keyint=15"},
        {"YUYV", 1, "yuyv422", "nal-hrd=cbr:keyint=1:min-keyint=0"},
        {"mjpg", 30, "yuyv422", "nal-hrd=cbr:keyint=30:min-keyint=15"},
        {"", 30, "yuyv422", "nal-hrd=cbr:keyint=30:min-keyint=15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        setCamera({{"usbFrameFormat", {{"format", c.format}, {"resolution", "640x480"}, {"interval", c.fps}}}});
        FfmpegDirectRestreamerCtl usb;
        const auto config = usb.makeConfig();
        EXPECT_EQ(config.inputFormat, c.input);
        EXPECT_EQ(config.x264Params, c.x264);
        EXPECT_EQ(config.framerate, c.fps);
    }
}

TEST_F(RestreamerScripts, UsbDeviceProblemsKeepTheDefaultsAndStillGiveAScript)
{
    json no_grey = V4l2Double::usbCamera("/dev/video3");
    json sizeless = V4l2Double::usbCamera("/dev/video4");
    sizeless["formats"] = {{{"fourcc", "GREY"}}};
    const struct {
        json nodes;
        const char* error;
        const char* device;
    } cases[] = {
        {json::array(), "Error: USB devices not found!", "/dev/video0"},
        // json::array: braces around one json alone copy it in clang but make
        // an array of it in gcc.
        {json::array({V4l2Double::usbCamera("/dev/video1", "Board cam", "platform:csi")}),
         "Error: USB devices not found!", "/dev/video0"},
        {json::array({no_grey}), "Error: GREY format not found", "/dev/video3"},
        {json::array({sizeless}), "Error: No frame sizes available", "/dev/video4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        V4l2Double::install({{"nodes", c.nodes}});
        setCamera({{"max_bitrate", 900}, {"usbFrameFormat", {{"format", "GREY"}, {"interval", 20}}}});
        LogCapture log;
        FfmpegDirectRestreamerCtl usb;
        const auto config = usb.makeConfig();
        EXPECT_TRUE(log.contains(level::critical, c.error));
        EXPECT_EQ(config.device, c.device);
        EXPECT_EQ(config.width, 480u);
        EXPECT_EQ(config.height, 320u);
        EXPECT_EQ(config.maxBitrate, 900u);
        EXPECT_EQ(config.framerate, 20u);
        EXPECT_EQ(usb.reconfigure(config), 0);
    }
}

TEST_F(RestreamerScripts, UsbScriptGoesToItsFixedPathAndTheRecordsPathIsMadeExecutable)
{
    writeFile("/usr/bin/other.sh", "#!/bin/sh\n", 0644);
    FfmpegRestreamerConfig config;
    config.scriptPath = "/usr/bin/other.sh";
    FfmpegDirectRestreamerCtl usb;
    LogCapture log;
    ASSERT_EQ(usb.reconfigure(config), 0);
    EXPECT_EQ(readFile("/usr/bin/other.sh"), "#!/bin/sh\n");
    EXPECT_EQ(modeOf("/usr/bin/other.sh"), 0755u);
    EXPECT_FALSE(log.contains("command:")) << "no shell is started to change a mode";
    const std::string script = readFile(kUsbScript);
    EXPECT_NE(script.find("-input_format yuyv422 -video_size 480x320 -framerate 30 -i /dev/video0 "), std::string::npos);
    EXPECT_NE(script.find("-x264-params \"repeat-headers=1\" -b:v 1500k -maxrate 1500k -bufsize 3000k -g 30 "),
              std::string::npos);
}

TEST_F(RestreamerScripts, CsiRecordAndScript)
{
    setCamera({{"min_bitrate", 128},
               {"max_bitrate", 768},
               {"csiFrameFormat", {{"format", "RAW"}, {"resolution", "1280x720"}, {"interval", 30}}}});
    RpicameraFfmpegDirectRestreamerCtl csi;
    const auto c = csi.makeConfig();
    const std::string rpicam =
        "rpicam-vid -t 0 --inline --width 1280 --height 720 --codec mjpeg --framerate 30 --intra 30 --bitrate 768000 "
        "--profile main --level 4.2 --awb auto --exposure sport -n -o - |";
    EXPECT_EQ(c.inputCommand, rpicam);
    EXPECT_EQ(c.scriptPath, kCsiScript);
    EXPECT_EQ(c.device, "-");
    EXPECT_EQ(c.inputFormat, "mjpeg");
    EXPECT_EQ(c.bitrate, 448u);

    ASSERT_EQ(csi.reconfigure(c), 0);
    EXPECT_EQ(readFile(kCsiScript), "#!/bin/sh\nset -eux\n" + rpicam +
                                        " /usr/bin/ffmpeg -nostdin -f mjpeg -i - -c:v libx264 -preset ultrafast -tune "
                                        "zerolatency -x264-params \"nal-hrd=cbr:keyint=30:min-keyint=15\" -b:v 768k "
                                        "-maxrate 768k -bufsize 1536k -g 30 -sdp_file '/opt/tarvex/rtsp.sdp' -f rtp "
                                        "'rtp://127.0.0.1:5000?pkt_size=1200&buffer_size=65535'\necho 'STOP'\n");
    EXPECT_EQ(modeOf(kCsiScript), 0755u);
}
