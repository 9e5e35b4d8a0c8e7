#pragma once
// The test side of libv4l2-double.so: writes the scenario the double reads
// at each open of a "/dev/videoN" node, lays placeholder files for those
// nodes (so glob finds them; the test needs `--overlay /dev`), and reads the
// double's call log.
//
// Scenario (JSON): {"nodes": [node...]}, a node being
//   "path", "driver", "card", "bus", "capabilities", "device_caps",
//   "formats": [{"fourcc", "description", "sizes": [size...]}], a size being
//     {"width", "height", "intervals": [[num, den]...]} (discrete) or
//     {"type": "stepwise"|"continuous", "width", "height", "max_width",
//      "max_height", "step_width", "step_height", "intervals": [...]},
//     an interval range being {"type": "continuous"|"stepwise", "min": [n, d],
//     "max": [n, d], "step": [n, d]};
//   "parm": {"timeperframe": bool (V4L2_CAP_TIMEPERFRAME), "rate": [n, d]},
//   "s_fmt": {"fourcc", "width", "height"} (what the driver substitutes),
//   "buffers": {"grant", "length", "lengths": [...], "bytesused"},
//   "dqbuf": {"index", "bytesused"} (what DQBUF reports instead),
//   "errno": {"VIDIOC_...": errno}, "open_errno": errno, "mmap_errno": errno,
//   "pacing": "rate" (default) | "none" | "never", "fill": "bars" | "none".
// Log lines: "open PATH flags=0x.. -> FD", "ioctl FD VIDIOC_... args",
// "mmap FD index=I length=L", "munmap FD index=I length=L mapped=M", "close FD".

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testpeers {

class V4l2Double {
public:
    static constexpr const char* kScenarioPath = "/tmp/v4l2-double/scenario.json";
    static constexpr const char* kLogPath = "/tmp/v4l2-double/calls.log";

    // Replaces the scenario and the placeholder nodes; clears the log.
    static void install(const nlohmann::json& scenario);
    static std::vector<std::string> calls();
    // The calls whose text contains `fragment`.
    static std::vector<std::string> callsWith(const std::string& fragment);
    static void clearCalls();

    // A USB YUYV camera with discrete sizes 640x480 and 320x240, 30 and 15
    // frames per second, and an MJPG format of 1280x720 at 30.
    static nlohmann::json usbCamera(const std::string& path = "/dev/video0",
                                    const std::string& card = "Double USB Camera",
                                    const std::string& bus = "usb-0000:00:14.0-1");
};

}  // namespace testpeers
