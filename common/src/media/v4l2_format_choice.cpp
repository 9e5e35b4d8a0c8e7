// Choosing among a device's formats and sizes, and their JSON form; none of
// this touches the device.
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "tarvex/v4l2_device.h"

using nlohmann::json;

namespace {

// These pixel-count thresholds decide which sizes and rates the JSON marks disabled.
constexpr std::uint64_t kFullHdPixels = 1920ull * 1080;
constexpr std::uint64_t kHdPixels = 1280ull * 720;
constexpr std::uint64_t kVgaPixels = 640ull * 480;

bool reachesRate(const FrameSize& size, std::uint32_t fps)
{
    // Only discrete intervals count; a stepwise or continuous entry never satisfies the rate.
    for (const auto& interval : size.intervals) {
        if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE)
            continue;
        if (interval.numerator == 0) {
            if (interval.denominator != 0)
                return true;  // an infinite rate
            continue;
        }
        // The rate is computed in floating point: 1001/30000 gives 29.97, which does not reach 30.
        if (static_cast<double>(interval.denominator) / interval.numerator >= static_cast<double>(fps))
            return true;
    }
    return false;
}

// (largest, smallest) pixel count of a size or size range.
std::pair<std::uint64_t, std::uint64_t> pixelMeasure(const FrameSize& size)
{
    const std::uint64_t smallest = static_cast<std::uint64_t>(size.width) * size.height;
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE)
        return {smallest, smallest};
    // A range without a maximum falls back to its minimum.
    const std::uint64_t w = size.max_width ? size.max_width : size.width;
    const std::uint64_t h = size.max_height ? size.max_height : size.height;
    return {w * h, smallest};
}

bool reaches(const std::pair<std::uint64_t, std::uint64_t>& measure, std::uint64_t threshold)
{
    // A measure whose largest count is above the threshold reaches it. One whose largest equals
    // the threshold reaches it only if its smallest does too. A discrete 1280x720 reaches
    // kHdPixels, but a range from 640x480 to 1280x720 does not.
    return measure.first > threshold || (measure.first == threshold && measure.second >= threshold);
}

// An interval of numerator 0 has no finite rate: it is shown as 0.
std::uint32_t rateOf(const FrameInterval& interval)
{
    if (interval.numerator == 0)
        return 0;
    // Truncated: 1001/30000 shows as 29.
    return static_cast<std::uint32_t>(static_cast<double>(interval.denominator) / interval.numerator);
}

json intervalsToJson(const FrameSize& size, bool mark_disabled)
{
    json result;  // null when the size has no intervals
    const auto measure = pixelMeasure(size);
    for (const auto& interval : size.intervals) {
        bool disabled = false;
        if (mark_disabled) {
            // At HD or above, an interval is disabled when its denominator exceeds 10; at VGA or
            // above, when it exceeds 30; smaller sizes never. Only the denominator is tested, so
            // 1/30 at 1280x720 is disabled.
            if (reaches(measure, kHdPixels))
                disabled = interval.denominator > 10;
            else if (reaches(measure, kVgaPixels))
                disabled = interval.denominator > 30;
        }
        const std::uint32_t rate = rateOf(interval);
        // label and value carry the same rate, once as text and once as a number.
        result.push_back({{"label", std::to_string(rate)}, {"value", rate}, {"disabled", disabled}});
    }
    return result;
}

json sizesToJson(const VideoFormat& format, bool mark_disabled)
{
    json result;  // null when the format has no sizes
    for (const auto& size : format.frame_sizes) {
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", static_cast<int>(size.width), static_cast<int>(size.height));
        // Sizes that reach full HD are marked disabled only when mark_disabled is set.
        const bool disabled = mark_disabled && reaches(pixelMeasure(size), kFullHdPixels);
        result.push_back({{"label", label},
                          {"value", label},
                          {"disabled", disabled},
                          {"frameIntervals", intervalsToJson(size, mark_disabled)}});
    }
    return result;
}

}  // namespace

std::vector<VideoFormat> V4L2Device::find_formats_extended(const std::string name,
                                                           std::vector<VideoFormat> formats) const
{
    std::vector<VideoFormat> found;
    for (auto& format : formats) {
        // formats is taken by value, so the matching entries can be moved out.
        if (fourccToString(format.pixelformat) == name)
            found.push_back(std::move(format));
    }
    found.shrink_to_fit();
    return found;
}

std::vector<VideoFormat> V4L2Device::get_csi_formats_extended()
{
    // A single fixed entry with no frame sizes, built without querying any device.
    return {VideoFormat{v4l2_fourcc('R', 'A', 'W', 0), "User RAW fmt", {}}};
}

FrameSize V4L2Device::find_compability(const std::vector<FrameSize> sizes, const FrameSize wanted,
                                       std::uint32_t fps) const
{
    if (sizes.empty())
        throw std::runtime_error("No frame sizes available");
    // First choice: the wanted size, if it reaches fps. Next: the first size in list order that
    // reaches fps. Last: the final size, even though it reaches neither.
    for (const auto& size : sizes) {
        if (size.width == wanted.width && size.height == wanted.height && reachesRate(size, fps))
            return size;
    }
    for (const auto& size : sizes) {
        if (reachesRate(size, fps))
            return size;
    }
    return sizes.back();
}

json V4L2Device::formats_to_json(const std::vector<VideoFormat> formats, bool mark_disabled)
{
    // push_back turns a null json into an array, so an empty input gives null, not [].
    json result;  // null for an empty list
    for (const auto& format : formats) {
        const std::string name = fourccToString(format.pixelformat);
        result.push_back({{"label", name},
                          {"value", name},
                          {"description", format.description},
                          {"frameSizes", sizesToJson(format, mark_disabled)}});
    }
    return result;
}
