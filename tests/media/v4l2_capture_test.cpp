// sandbox: --overlay /dev --preload @BIN@/tests/peers/v4l2/libv4l2-double.so
// Capture through memory-mapped buffers against the V4L2 double: what the
// driver is asked, what is mapped and unmapped, and which frame the caller
// may read when.
#include <linux/videodev2.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tarvex/v4l2_device.h"
#include "v4l2_double_control.h"

using nlohmann::json;
using tarvex::level;
using testpeers::V4l2Double;
using testsupport::LogCapture;

namespace {

using Strings = std::vector<std::string>;
constexpr std::uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr std::uint32_t kFrameBytes = 640 * 480 * 2;

// A camera whose frames are ready as soon as a buffer is queued.
json camera(json extra = json::object())
{
    json c = V4l2Double::usbCamera();
    c["pacing"] = "none";
    c.update(extra);
    return c;
}

V4L2Device& install(std::unique_ptr<V4L2Device>& device, json node)
{
    V4l2Double::install({{"nodes", {node}}});
    device = std::make_unique<V4L2Device>(std::string("/dev/video0"));
    V4l2Double::clearCalls();
    return *device;
}

// The ioctl names and map calls of the log, without descriptors.
Strings steps(const std::string& fragment = "")
{
    Strings out;
    for (const auto& line : V4l2Double::callsWith(fragment)) {
        std::string s = line;
        const auto space = s.find(' ');
        const auto second = s.find(' ', space + 1);
        if (s.rfind("close", 0) == 0)
            s = "close";
        else if (s.rfind("ioctl", 0) == 0 || s.rfind("mmap", 0) == 0 || s.rfind("munmap", 0) == 0)
            s = s.substr(0, space) + s.substr(second);  // drop the descriptor
        out.push_back(s);
    }
    return out;
}

}  // namespace

TEST(V4L2Capture, SetsUpMapsQueuesAndHandsOutColourBars)
{
    std::unique_ptr<V4L2Device> holder;
    V4L2Device& device = install(holder, camera());

    ASSERT_EQ(device.init_capture(640, 480, kYuyv, 15), 0);
    EXPECT_EQ(steps(), (Strings{"ioctl VIDIOC_STREAMOFF", "ioctl VIDIOC_S_FMT YUYV 640x480 -> YUYV 640x480",
                                "ioctl VIDIOC_G_PARM", "ioctl VIDIOC_S_PARM 1/15", "ioctl VIDIOC_REQBUFS count=4 -> 4",
                                "ioctl VIDIOC_QUERYBUF index=0", "mmap index=0 length=614400",
                                "ioctl VIDIOC_QBUF index=0", "ioctl VIDIOC_QUERYBUF index=1",
                                "mmap index=1 length=614400", "ioctl VIDIOC_QBUF index=1",
                                "ioctl VIDIOC_QUERYBUF index=2", "mmap index=2 length=614400",
                                "ioctl VIDIOC_QBUF index=2", "ioctl VIDIOC_QUERYBUF index=3",
                                "mmap index=3 length=614400", "ioctl VIDIOC_QBUF index=3",
                                "ioctl VIDIOC_STREAMON"}));

    void* data = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(device.read_frame(&data, &size), 0);
    EXPECT_EQ(size, kFrameBytes);
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The first bar is white (Y 235), the last black (Y 16), on every row.
    EXPECT_EQ(p[0], 235);
    EXPECT_EQ(p[kFrameBytes - 2], 16);
}

TEST(V4L2Capture, RefusesAFormatTheDriverSubstitutes)
{
    const struct {
        json substitute;
        const char* offered;
    } cases[] = {
        {{{"fourcc", "MJPG"}}, "driver offered MJPG 640x480"},
        {{{"width", 320}, {"height", 240}}, "driver offered YUYV 320x240"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        std::unique_ptr<V4L2Device> holder;
        V4L2Device& device = install(holder, camera({{"s_fmt", c.substitute}}));
        LogCapture log;
        EXPECT_EQ(device.init_capture(640, 480, kYuyv, 30), -1);
        EXPECT_TRUE(log.contains(level::err, c.offered));
        EXPECT_TRUE(steps("REQBUFS").empty());
    }
}

TEST(V4L2Capture, ADeviceThatRefusesTheRateStillCaptures)
{
    std::unique_ptr<V4L2Device> holder;
    V4L2Device& device = install(holder, camera({{"parm", {{"timeperframe", false}}}}));
    LogCapture log;
    EXPECT_EQ(device.init_capture(640, 480, kYuyv, 30), 0);
    EXPECT_TRUE(log.contains(level::err, "Device does not support FPS control"));
    EXPECT_TRUE(log.contains(level::info, "Continuing with set FPS"));
}

TEST(V4L2Capture, SetUpFailuresAreReportedAndReleasedByCleanup)
{
    const struct {
        json extra;
        const char* message;
    } cases[] = {
        {{{"errno", {{"VIDIOC_S_FMT", 22}}}}, "Unable to set format"},
        {{{"errno", {{"VIDIOC_REQBUFS", 12}}}}, "Unable to allocate buffers"},
        {{{"errno", {{"VIDIOC_QUERYBUF", 22}}}}, "Unable to query buffer"},
        {{{"errno", {{"VIDIOC_QBUF", 22}}}}, "Unable to queue buffer"},
        {{{"mmap_errno", 12}}, "Unable to map buffer"},
        {{{"errno", {{"VIDIOC_STREAMON", 5}}}}, "Unable to start stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::unique_ptr<V4L2Device> holder;
        V4L2Device& device = install(holder, camera(c.extra));
        LogCapture log;
        EXPECT_EQ(device.init_capture(640, 480, kYuyv, 30), -1);
        EXPECT_TRUE(log.contains(level::err, c.message));
        std::size_t mapped = 0;
        for (const auto& line : steps("mmap"))
            mapped += line.find("errno") == std::string::npos;
        holder.reset();
        EXPECT_EQ(steps("munmap").size(), mapped);
    }
}

TEST(V4L2Capture, UnmapsEachBufferWithItsOwnLengthOnce)
{
    std::unique_ptr<V4L2Device> holder;
    V4L2Device& device = install(holder, camera({{"buffers", {{"grant", 2}, {"lengths", {614400, 65536 * 12}}}}}));
    ASSERT_EQ(device.init_capture(640, 480, kYuyv, 30), 0);
    EXPECT_EQ(steps("REQBUFS"), (Strings{"ioctl VIDIOC_REQBUFS count=4 -> 2"}));
    V4l2Double::clearCalls();

    device.cleanup_capture();
    EXPECT_EQ(steps(), (Strings{"ioctl VIDIOC_STREAMOFF", "munmap index=0 length=614400 mapped=614400",
                                "munmap index=1 length=786432 mapped=786432"}));
    V4l2Double::clearCalls();
    device.cleanup_capture();
    holder.reset();
    EXPECT_EQ(steps(), (Strings{"ioctl VIDIOC_STREAMOFF", "ioctl VIDIOC_STREAMOFF", "close"}));
}

TEST(V4L2Capture, ADeviceThatNeverCapturedOnlyStopsTheStream)
{
    std::unique_ptr<V4L2Device> holder;
    install(holder, camera());
    holder.reset();
    EXPECT_EQ(steps(), (Strings{"ioctl VIDIOC_STREAMOFF", "close"}));
}

TEST(V4L2Capture, TheFrameHandedOutStaysWithTheCallerUntilTheNextRead)
{
    std::unique_ptr<V4L2Device> holder;
    V4L2Device& device = install(holder, camera({{"buffers", {{"grant", 2}}}}));
    ASSERT_EQ(device.init_capture(640, 480, kYuyv, 30), 0);
    V4l2Double::clearCalls();

    void* first = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(device.read_frame(&first, &size), 0);
    EXPECT_EQ(steps(), (Strings{"ioctl VIDIOC_DQBUF index=0 bytesused=614400"}));

    void* second = nullptr;
    ASSERT_EQ(device.read_frame(&second, &size), 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(steps(), (Strings{"ioctl VIDIOC_DQBUF index=0 bytesused=614400", "ioctl VIDIOC_QBUF index=0",
                                "ioctl VIDIOC_DQBUF index=1 bytesused=614400"}));

    // Handing it back queues it once; out-of-range or repeated returns do nothing.
    V4l2Double::clearCalls();
    device.return_buffer(1);
    device.return_buffer(1);
    device.return_buffer(-1);
    device.return_buffer(2);
    EXPECT_EQ(steps(), (Strings{"ioctl VIDIOC_QBUF index=1"}));
    V4l2Double::clearCalls();
    ASSERT_EQ(device.read_frame(&first, &size), 0);
    EXPECT_TRUE(steps("queued twice").empty());
}

TEST(V4L2Capture, RefusesADequeuedBufferOutsideItsMapping)
{
    const struct {
        json dqbuf;
        const char* message;
    } cases[] = {
        {{{"index", 4}}, "index 4 outside the 4 buffers"},
        {{{"bytesused", kFrameBytes + 1}}, "614401 bytes used of a 614400-byte buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::unique_ptr<V4L2Device> holder;
        V4L2Device& device = install(holder, camera({{"dqbuf", c.dqbuf}}));
        ASSERT_EQ(device.init_capture(640, 480, kYuyv, 30), 0);
        LogCapture log;
        void* data = nullptr;
        std::uint32_t size = 0;
        EXPECT_EQ(device.read_frame(&data, &size), -1);
        EXPECT_EQ(data, nullptr);
        EXPECT_TRUE(log.contains(level::err, c.message));
    }
}

TEST(V4L2Capture, ReadTimesOutWhenNoFrameComes)
{
    std::unique_ptr<V4L2Device> holder;
    V4L2Device& device = install(holder, camera({{"pacing", "never"}}));
    ASSERT_EQ(device.init_capture(640, 480, kYuyv, 30), 0);
    LogCapture log;
    void* data = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(device.read_frame(&data, &size), -1);
    EXPECT_TRUE(log.contains(level::debug, "Select timeout"));
}

TEST(V4L2Capture, PacedFramesArriveAtTheDriversRate)
{
    std::unique_ptr<V4L2Device> holder;
    V4L2Device& device = install(holder, camera({{"pacing", "rate"}}));
    ASSERT_EQ(device.init_capture(640, 480, kYuyv, 30), 0);
    for (int i = 0; i < 5; ++i) {
        void* data = nullptr;
        std::uint32_t size = 0;
        ASSERT_EQ(device.read_frame(&data, &size), 0) << i;
    }
    // A second set-up first releases the first one.
    V4l2Double::clearCalls();
    ASSERT_EQ(device.init_capture(320, 240, kYuyv, 30), 0);
    EXPECT_EQ(steps("munmap").size(), 4u);
}

TEST(V4L2Capture, ADeviceLeftClosedByAFailedReopenRefusesToCapture)
{
    std::unique_ptr<V4L2Device> holder;
    V4L2Device& device = install(holder, camera());
    EXPECT_THROW(device.open("/dev/video9"), std::runtime_error);
    EXPECT_EQ(device.descriptor(), -1);
    V4l2Double::clearCalls();
    LogCapture log;
    EXPECT_EQ(device.init_capture(640, 480, kYuyv, 30), -1);
    EXPECT_TRUE(log.contains(level::err, "Device not open"));
    EXPECT_TRUE(steps("ioctl").empty());
}
