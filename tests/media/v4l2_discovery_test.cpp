// sandbox: --overlay /dev --preload @BIN@/tests/peers/v4l2/libv4l2-double.so
// Device discovery, format listing, size choice and frame rate against the
// V4L2 double's scripted nodes.
#include <linux/videodev2.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "log_capture.h"
#include "tarvex/v4l2_device.h"
#include "tarvex/v4l2_device_scanner.h"
#include "v4l2_double_control.h"

using nlohmann::json;
using tarvex::level;
using testpeers::V4l2Double;
using testsupport::errorTextOf;
using testsupport::LogCapture;

namespace {

using Strings = std::vector<std::string>;

// Starts from the double's USB-camera template and lets json::update overwrite or add its
// top-level keys, so {"driver", "v4l2loopback"} replaces the template's driver while the rest of
// the node stays as scripted.
json node(const std::string& path, const std::string& card, const std::string& bus, json extra = json::object())
{
    json n = V4l2Double::usbCamera(path, card, bus);
    n.update(extra);
    return n;
}

// Flattens each device to "name|bus_info", so the grouping and the order of a scan can be checked
// as one vector, e.g. "Cam A|usb-1".
std::vector<std::string> names(const std::vector<DeviceInfo>& devices)
{
    Strings out;
    for (const auto& d : devices)
        out.push_back(d.name + "|" + d.bus_info);
    return out;
}

// Only type, width, height and intervals are set; the remaining fields keep a default-constructed
// FrameSize's values, and the expectations compare against exactly those.
FrameSize discrete(std::uint32_t w, std::uint32_t h, std::vector<FrameInterval> intervals = {})
{
    FrameSize s;
    s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    s.width = w;
    s.height = h;
    s.intervals = std::move(intervals);
    return s;
}

// V4L2 intervals are time per frame, so rate(1, 30) is 1/30 s, i.e. 30 frames per second.
FrameInterval rate(std::uint32_t num, std::uint32_t den, std::uint32_t type = V4L2_FRMIVAL_TYPE_DISCRETE)
{
    FrameInterval i;
    i.type = type;
    i.numerator = num;
    i.denominator = den;
    return i;
}

}  // namespace

// Nodes that share both card and bus become one DeviceInfo; the other nodes are dropped, each for
// one reason: a "(null)" or empty card, the "Virtual Cam" and "Loopback" cards, the v4l2loopback
// driver, capture only in device_caps, a failing VIDIOC_QUERYCAP, or a failing open.
TEST(V4L2DeviceScanner, GroupsNodesByCardAndBusAndSkipsWhatIsNoCamera)
{
    const std::string full_card(32, 'Z');  // fills the driver's field: no terminating zero
    V4l2Double::install({{"nodes",
                          {node("/dev/video0", "Cam A", "usb-1"), node("/dev/video1", "Cam A", "usb-1"),
                           node("/dev/video2", "Cam B", "usb-2"), node("/dev/video10", "Cam B", "usb-2"),
                           node("/dev/video3", "Cam A", "usb-0"), node("/dev/video4", "(null)", "usb-3"),
                           node("/dev/video5", "Virtual Cam", "usb-4"), node("/dev/video6", "Loopback", "usb-5"),
                           node("/dev/video7", "Loop", "usb-6", {{"driver", "v4l2loopback"}}),
                           node("/dev/video8", "", "usb-7"),
                           // capture only in device_caps: not a capture device as a whole
                           node("/dev/video9", "Meta", "usb-8", {{"capabilities", 0x00800000}, {"device_caps", 1}}),
                           node("/dev/video11", "Broken", "usb-9", {{"errno", {{"VIDIOC_QUERYCAP", 5}}}}),
                           node("/dev/video12", "Gone", "usb-10", {{"open_errno", 13}}),
                           node("/dev/video13", "Board", "(null)"),
                           node("/dev/video14", full_card, "platform:csi")}}});

    const auto devices = V4L2DeviceScanner::scan_devices();

    // Devices come out sorted by card, then bus. "Cam A" on usb-0 and usb-1 stays two devices
    // because the buses differ. A "(null)" bus is kept even though a "(null)" card is dropped, and
    // the 32-character card is kept whole.
    EXPECT_EQ(names(devices), (Strings{"Board|(null)", "Cam A|usb-0", "Cam A|usb-1", "Cam B|usb-2",
                                       full_card + "|platform:csi"}));
    ASSERT_EQ(devices.size(), 5u);
    // Paths within a device are sorted as strings, which is why /dev/video10 comes before
    // /dev/video2.
    EXPECT_EQ(devices[2].paths, (Strings{"/dev/video0", "/dev/video1"}));
    EXPECT_EQ(devices[3].paths, (Strings{"/dev/video10", "/dev/video2"}));

    // The filter keeps buses that begin with the given text, so "platform:csi" and "(null)" drop
    // out; an empty text keeps every device in its order.
    EXPECT_EQ(names(V4L2DeviceScanner::find_devices_bus("usb", devices)),
              (Strings{"Cam A|usb-0", "Cam A|usb-1", "Cam B|usb-2"}));
    EXPECT_EQ(V4L2DeviceScanner::find_devices_bus("", devices), devices);

    // Opening from a DeviceInfo uses the first of its sorted paths, so the latest open the double
    // records is /dev/video10 and not /dev/video2.
    V4L2Device opened(devices[3]);
    EXPECT_EQ(V4l2Double::callsWith("open /dev/video").back().find("open /dev/video10"), 0u);

    // The bus is printed in parentheses for "usb-1" but not for "(null)" or "platform:csi". Each
    // path goes on its own tab-indented line, and a blank line follows every device.
    testing::internal::CaptureStdout();
    V4L2DeviceScanner::print_devices({devices[0], devices[2], devices[4]});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Board:\n\t/dev/video13\n\n"
                                                      "Cam A (usb-1):\n\t/dev/video0\n\t/dev/video1\n\n" +
                                                          full_card + ":\n\t/dev/video14\n\n");
}

// With no nodes the scan is empty. A lone loopback node on a platform bus leaves nothing after the
// "usb" filter.
TEST(V4L2DeviceScanner, FindsNothingWithoutNodes)
{
    V4l2Double::install({{"nodes", json::array()}});
    EXPECT_TRUE(V4L2DeviceScanner::scan_devices().empty());
    V4l2Double::install({{"nodes", {node("/dev/video0", "Dummy video device (0x0000)", "platform:v4l2loopback-000",
                                         {{"driver", "v4l2loopback"}})}}});
    EXPECT_TRUE(V4L2DeviceScanner::find_devices_bus("usb", V4L2DeviceScanner::scan_devices()).empty());
}

// With no nodes installed, both constructors throw: the DeviceInfo form names the card, the path
// form names the path.
TEST(V4L2Device, OpeningFailuresNameTheDevice)
{
    V4l2Double::install({{"nodes", json::array()}});
    EXPECT_EQ(errorTextOf<std::runtime_error>([] { V4L2Device d(DeviceInfo{"Cam X", "usb-1", {}}); }),
              "Failed to open device with name: Cam X");
    EXPECT_EQ(errorTextOf<std::runtime_error>([] { V4L2Device d(std::string("/dev/video7")); }),
              "Failed to open device: /dev/video7");
}

// The template's two formats come first, and the GREY format appended here is third. Its stepwise
// and continuous sizes check how ranges of sizes and of intervals are copied out.
TEST(V4L2Device, ListsFormatsWithEverySizeAndInterval)
{
    const std::string long_description(32, 'D');
    json camera = V4l2Double::usbCamera();
    camera["formats"].push_back(
        {{"fourcc", "GREY"},
         {"description", long_description},
         {"sizes",
          {{{"type", "stepwise"}, {"width", 160}, {"height", 120}, {"max_width", 1920}, {"max_height", 1080},
            {"step_width", 16}, {"step_height", 8},
            {"intervals",
             {{{"type", "stepwise"}, {"min", {1, 60}}, {"max", {1, 1}}, {"step", {1, 2}}},
              {{"type", "bogus"}, {"min", {1, 1}}, {"max", {1, 1}}},
              {1, 5}}}},
           {{"type", "continuous"}, {"width", 8}, {"height", 8}, {"max_width", 64}, {"max_height", 64},
            {"intervals", {{{"type", "continuous"}, {"min", {1, 30}}, {"max", {2, 1}}}}}}}}});
    V4l2Double::install({{"nodes", {camera}}});
    V4L2Device device(std::string("/dev/video0"));

    const auto formats = device.get_formats_extended();

    ASSERT_EQ(formats.size(), 3u);
    EXPECT_EQ(fourccToString(formats[0].pixelformat), "YUYV");
    EXPECT_EQ(formats[0].description, "YUYV 4:2:2");
    // Discrete sizes and their discrete intervals keep the driver's order: 640x480 lists 1/30
    // before 1/15.
    EXPECT_EQ(formats[0].frame_sizes, (std::vector<FrameSize>{discrete(640, 480, {rate(1, 30), rate(1, 15)}),
                                                              discrete(320, 240, {rate(1, 30)})}));
    // A description that fills all 32 bytes of the driver's field comes back whole.
    EXPECT_EQ(formats[2].description, long_description);
    ASSERT_EQ(formats[2].frame_sizes.size(), 2u);
    const FrameSize& stepwise = formats[2].frame_sizes[0];
    EXPECT_EQ(stepwise.type, V4L2_FRMSIZE_TYPE_STEPWISE);
    EXPECT_EQ(std::vector<std::uint32_t>({stepwise.width, stepwise.height, stepwise.max_width, stepwise.max_height,
                                          stepwise.step_width, stepwise.step_height}),
              std::vector<std::uint32_t>({160, 120, 1920, 1080, 16, 8}));
    // Intervals of a range are those of its largest size; the unknown type is left out.
    EXPECT_EQ(stepwise.intervals,
              (std::vector<FrameInterval>{{V4L2_FRMIVAL_TYPE_STEPWISE, 1, 60, 1, 1, 1, 2}, rate(1, 5)}));
    // For ranges, numerator/denominator hold the minimum, followed by the maximum and the step; a
    // continuous range leaves step at 0/0.
    const FrameSize& continuous = formats[2].frame_sizes[1];
    // A continuous size carries no step, so step_width stays 0.
    EXPECT_EQ(continuous.step_width, 0u);
    EXPECT_EQ(continuous.intervals, (std::vector<FrameInterval>{{V4L2_FRMIVAL_TYPE_CONTINUOUS, 1, 30, 2, 1, 0, 0}}));
    // The double records the intervals query with the range's largest size, 1920x1080, which shows
    // where the stepwise intervals came from.
    EXPECT_FALSE(V4l2Double::callsWith("VIDIOC_ENUM_FRAMEINTERVALS GREY 1920x1080").empty());

    // The filter compares the fourcc text exactly, so "mjpg" in lower case matches nothing.
    const auto mjpg = device.get_formats_extended("MJPG");
    ASSERT_EQ(mjpg.size(), 1u);
    EXPECT_EQ(mjpg[0].frame_sizes, (std::vector<FrameSize>{discrete(1280, 720, {rate(1, 30)})}));
    EXPECT_TRUE(device.get_formats_extended("mjpg").empty());
}

// Each case makes one enumeration ioctl fail with an error other than the list's end. The whole
// call then throws that stage's message instead of returning a partial list.
TEST(V4L2Device, DriverErrorsOtherThanTheListsEndFailTheWholeListing)
{
    const struct {
        const char* ioctl;
        const char* error;
    } cases[] = {
        {"VIDIOC_ENUM_FMT", "Failed to enumerate formats"},
        {"VIDIOC_ENUM_FRAMESIZES", "Failed to enumerate frame sizes"},
        {"VIDIOC_ENUM_FRAMEINTERVALS", "Failed to enumerate frame intervals"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ioctl);
        V4l2Double::install({{"nodes", {node("/dev/video0", "Cam", "usb-1", {{"errno", {{c.ioctl, 5}}}})}}});
        V4L2Device device(std::string("/dev/video0"));
        EXPECT_EQ(errorTextOf<std::runtime_error>([&] { device.get_formats_extended(); }), c.error);
    }
}

// Each case passes its own sizes, so the device's formats play no part. The wanted size is taken
// only if one of its discrete intervals reaches the fps. Otherwise the first size that reaches it
// is taken, and if none does, the last. For 1280x720@30 the wanted size gives only 1/10 = 10 fps,
// so 640x480 (30 fps) wins.
TEST(V4L2Device, ChoosesTheWantedSizeOnlyWhenItReachesTheRate)
{
    V4l2Double::install({{"nodes", json::array()}});
    const std::vector<FrameSize> sizes = {discrete(640, 480, {rate(1, 30)}), discrete(1280, 720, {rate(1, 10)}),
                                          discrete(1920, 1080, {rate(1, 30)})};
    FrameSize ranged = discrete(1280, 720, {rate(1, 60, V4L2_FRMIVAL_TYPE_CONTINUOUS)});
    ranged.type = V4L2_FRMSIZE_TYPE_CONTINUOUS;
    const struct {
        std::vector<FrameSize> sizes;
        std::uint32_t w, h, fps;
        FrameSize expected;
    } cases[] = {
        {sizes, 1920, 1080, 30, sizes[2]},
        {sizes, 1280, 720, 30, sizes[0]},  // the wanted size is too slow: first that reaches 30
        {sizes, 1280, 720, 60, sizes[2]},  // none reaches 60: the last
        {sizes, 1280, 720, 10, sizes[1]},
        {{ranged, sizes[0]}, 1280, 720, 5, sizes[0]},  // a range of intervals never counts
        {{discrete(320, 240, {rate(0, 1)}), sizes[0]}, 640, 480, 1000, discrete(320, 240, {rate(0, 1)})},
        {{discrete(320, 240, {rate(0, 0)}), sizes[0]}, 640, 480, 1000, sizes[0]},
    };
    V4l2Double::install({{"nodes", {V4l2Double::usbCamera()}}});
    V4L2Device device(std::string("/dev/video0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.fps));
        EXPECT_EQ(device.find_compability(c.sizes, discrete(c.w, c.h), c.fps), c.expected);
    }
    // An empty list has no last size to fall back on, so the call throws.
    EXPECT_EQ(errorTextOf<std::runtime_error>([&] { device.find_compability({}, discrete(1, 1), 1); }),
              "No frame sizes available");
}

TEST(V4L2Device, ReadsAndSetsTheFrameRate)
{
    // The nodes give stream parameters of 1/25, 0/25 and no time-per-frame capability, then fail
    // S_PARM and G_PARM.
    V4l2Double::install({{"nodes",
                          {node("/dev/video0", "Cam", "usb-1", {{"parm", {{"rate", {1, 25}}}}}),
                           node("/dev/video1", "Cam", "usb-2", {{"parm", {{"rate", {0, 25}}}}}),
                           node("/dev/video2", "Cam", "usb-3", {{"parm", {{"timeperframe", false}}}}),
                           node("/dev/video3", "Cam", "usb-4", {{"errno", {{"VIDIOC_S_PARM", 22}}}}),
                           node("/dev/video4", "Cam", "usb-5", {{"errno", {{"VIDIOC_G_PARM", 22}}}})}}});
    LogCapture log;
    // Seeded with 99, so a get that left it untouched would show.
    std::uint32_t fps = 99;

    V4L2Device normal(std::string("/dev/video0"));
    EXPECT_EQ(normal.get_fps(fps), 0);
    // The rate read is denominator over numerator: 1/25 gives 25.
    EXPECT_EQ(fps, 25u);
    EXPECT_EQ(normal.set_fps(15), 0);
    EXPECT_TRUE(log.contains(level::info, "FPS changed to 15"));
    EXPECT_EQ(normal.get_fps(fps), 0);
    EXPECT_EQ(fps, 15u);

    V4L2Device zero(std::string("/dev/video1"));
    EXPECT_EQ(zero.get_fps(fps), 0);
    // A zero numerator reads as 0 fps, and the call still succeeds.
    EXPECT_EQ(fps, 0u);

    // Clears the record, so the S_PARM check below sees only this device's calls.
    V4l2Double::clearCalls();
    V4L2Device fixed(std::string("/dev/video2"));
    EXPECT_EQ(fixed.set_fps(15), -1);
    EXPECT_TRUE(log.contains(level::err, "Device does not support FPS control"));
    // Without time-per-frame support, set_fps fails before it issues VIDIOC_S_PARM.
    EXPECT_TRUE(V4l2Double::callsWith("VIDIOC_S_PARM").empty());

    V4L2Device refusing(std::string("/dev/video3"));
    EXPECT_EQ(refusing.set_fps(15), -1);
    EXPECT_TRUE(log.contains(level::err, "Unable to set FPS to 15"));

    V4L2Device mute(std::string("/dev/video4"));
    EXPECT_EQ(mute.get_fps(fps), -1);
    // When G_PARM fails, set_fps fails too, since it reads the parameters first.
    EXPECT_EQ(mute.set_fps(15), -1);
    EXPECT_TRUE(log.contains(level::err, "Unable to get stream parameters"));
}

TEST(V4L2Device, CsiListAndJsonForm)
{
    // The CSI list is fixed and is read before any device or node exists.
    const auto csi = V4L2Device::get_csi_formats_extended();
    ASSERT_EQ(csi.size(), 1u);
    EXPECT_EQ(csi[0].pixelformat, 0x00574152u);
    EXPECT_EQ(fourccToString(csi[0].pixelformat), "RAW");

    V4l2Double::install({{"nodes", {V4l2Double::usbCamera()}}});
    V4L2Device device(std::string("/dev/video0"));
    EXPECT_EQ(device.find_formats_extended("RAW", csi).size(), 1u);
    // Formats are matched by exact, case-sensitive fourcc text.
    EXPECT_TRUE(device.find_formats_extended("raw", csi).empty());

    // An empty list gives JSON null, not an empty array.
    EXPECT_TRUE(V4L2Device::formats_to_json({}, true).is_null());
    EXPECT_EQ(V4L2Device::formats_to_json(csi, false),
              json::parse(R"([{"label":"RAW","value":"RAW","description":"User RAW fmt","frameSizes":null}])"));
    const VideoFormat one{v4l2_fourcc('Y', 'U', 'Y', 'V'), "YUYV", {discrete(640, 480, {rate(1, 30)}), discrete(8, 8)}};
    // Each label is the fps worked out from the interval (1/30 gives 30). A size without intervals
    // gives "frameIntervals": null, and with the flag false nothing is disabled.
    EXPECT_EQ(V4L2Device::formats_to_json({one}, false)[0]["frameSizes"],
              json::parse(R"([{"label":"640x480","value":"640x480","disabled":false,
                               "frameIntervals":[{"label":"30","value":30,"disabled":false}]},
                              {"label":"8x8","value":"8x8","disabled":false,"frameIntervals":null}])"));
}

// With the flag true, rates are disabled by pixels per second. 1280x720@30 (27,648,000) and
// 640x480@60 (18,432,000) are disabled, while 1920x1080@5 (10,368,000) and 640x480@30 (9,216,000)
// are not. A stepwise size rates its intervals by its maximum: 1920x1080@30 is disabled, @5 is
// not.
TEST(V4L2Device, JsonMarksSizesAndRatesTooHeavyToStream)
{
    FrameSize stepwise = discrete(640, 480, {rate(1, 30), rate(1, 5)});
    stepwise.type = V4L2_FRMSIZE_TYPE_STEPWISE;
    stepwise.max_width = 1920;
    stepwise.max_height = 1080;
    const struct {
        FrameSize size;
        bool size_disabled;
        std::vector<bool> rates_disabled;
    } cases[] = {
        {discrete(1920, 1080, {rate(1, 5)}), true, {false}},
        {discrete(1280, 720, {rate(1, 30), rate(1, 10)}), false, {true, false}},
        {discrete(640, 480, {rate(1, 30), rate(1, 60)}), false, {false, true}},
        {discrete(320, 240, {rate(1, 60)}), false, {false}},
        {stepwise, false, {true, false}},  // largest count equals 1920x1080, smallest is below it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
        const VideoFormat format{v4l2_fourcc('Y', 'U', 'Y', 'V'), "YUYV", {c.size}};
        // Only the first size of the single format is examined.
        const json size = V4L2Device::formats_to_json({format}, true)[0]["frameSizes"][0];
        EXPECT_EQ(size["disabled"], c.size_disabled);
        std::vector<bool> rates;
        for (const auto& i : size["frameIntervals"])
            rates.push_back(i["disabled"]);
        EXPECT_EQ(rates, c.rates_disabled);
    }
}
