#pragma once
// Plain records of what a V4L2 capture device offers: its pixel formats,
// their frame sizes and the frame intervals of each size, and the physical
// devices found on the board with their device nodes.

#include <cstdint>
#include <string>
#include <vector>

// One entry of VIDIOC_ENUM_FRAMEINTERVALS. An interval is seconds per frame,
// so the rate is denominator / numerator.
struct FrameInterval {
    std::uint32_t type = 0;  // 1 discrete, 2 continuous, 3 stepwise
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    std::uint32_t max_numerator = 0;  // ranges only
    std::uint32_t max_denominator = 0;
    std::uint32_t step_numerator = 0;  // stepwise only
    std::uint32_t step_denominator = 0;

    bool operator==(const FrameInterval&) const = default;
};

// One entry of VIDIOC_ENUM_FRAMESIZES with the intervals of its size (of the
// maximum size for a range).
struct FrameSize {
    std::uint32_t type = 0;  // 1 discrete, 2 continuous, 3 stepwise
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t max_width = 0;  // ranges only
    std::uint32_t max_height = 0;
    std::uint32_t step_width = 0;  // stepwise only
    std::uint32_t step_height = 0;
    std::vector<FrameInterval> intervals;

    bool operator==(const FrameSize&) const = default;
};

// One entry of VIDIOC_ENUM_FMT with its frame sizes in the driver's order.
struct VideoFormat {
    std::uint32_t pixelformat = 0;
    std::string description;
    std::vector<FrameSize> frame_sizes;

    bool operator==(const VideoFormat&) const = default;
};

// One physical capture device: its card name, bus text and device nodes.
struct DeviceInfo {
    std::string name;
    std::string bus_info;
    std::vector<std::string> paths;  // sorted ascending, byte order

    bool operator==(const DeviceInfo&) const = default;
};

// The text of a four-character code: its bytes from the least significant
// up, cut at the first zero byte ("YUYV", "MJPG", "RAW").
std::string fourccToString(std::uint32_t fourcc);
