/*
 * Opens a V4L2 device node and reports what it can capture. Formats, their frame sizes and each
 * size's frame intervals come from nested enumerations through the enumerate helper. It also reads
 * and sets the capture frame rate through the stream parameters. The object owns fd: open first
 * tears down any earlier descriptor and its capture buffers, and the destructor does the same.
 * Failures to open or enumerate throw std::runtime_error, while the rate calls log and return -1.
 */
#include "tarvex/v4l2_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "media/v4l2_ioctl.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;
using tarvex::media::fieldText;
using tarvex::media::v4l2Ioctl;

namespace {

// Walks one V4L2 enumeration from index 0 until the driver reports EINVAL
// (the end of the list); any other error throws `error`.
template <typename Record, typename Visit>
void enumerate(int fd, unsigned long request, Record record, Visit visit, const char* error)
{
    // Each index starts from a fresh copy of the template record, so fields the driver wrote for
    // the previous index do not carry over.
    for (std::uint32_t index = 0;; ++index) {
        Record entry = record;
        entry.index = index;
        if (v4l2Ioctl(fd, request, &entry) == -1) {
            // EINVAL at index 0 means the list is empty, which yields an empty result, not an
            // error.
            if (errno == EINVAL)
                return;
            throw std::runtime_error(error);
        }
        visit(entry);
    }
}

// The capture stream's parameters into `parm`; false (logged) on failure.
bool getStreamParm(int fd, v4l2_streamparm& parm)
{
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (v4l2Ioctl(fd, VIDIOC_G_PARM, &parm) == -1) {
        Logger::log(level::err, "Unable to get stream parameters");
        return false;
    }
    return true;
}

}  // namespace

std::string fourccToString(std::uint32_t fourcc)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte is the first character, so v4l2_fourcc('M','J','P','G') reads back as
        // "MJPG". A zero byte ends the text early, so a code ending in 0 gives three characters.
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        if (c == '\0')
            break;
        text += c;
    }
    return text;
}

V4L2Device::V4L2Device(const std::string path)
{
    open(path);
}

V4L2Device::V4L2Device(const DeviceInfo& info)
{
    // A device with no node paths cannot be opened. Otherwise its first path is used; scan_devices
    // sorts the paths in byte order.
    if (info.paths.empty())
        throw std::runtime_error("Failed to open device with name: " + info.name);
    open(info.paths.front());
}

V4L2Device::~V4L2Device()
{
    // cleanup_capture returns at once when fd is negative, so no ioctl is made on a closed
    // descriptor.
    cleanup_capture();
    if (fd >= 0)
        ::close(fd);
}

int V4L2Device::open(const std::string path)
{
    // Reopening unmaps the old buffers and closes the old descriptor rather than leaving it open.
    if (fd >= 0) {
        cleanup_capture();
        ::close(fd);
    }
    // O_RDWR serves the buffer ioctls and the read-write mappings of capture; O_CLOEXEC keeps the
    // descriptor out of exec'd programs.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // On failure fd holds the negative result, so a later open does not try to close it.
    if (fd < 0)
        throw std::runtime_error("Failed to open device: " + path);
    return fd;
}

std::vector<VideoFormat> V4L2Device::get_formats_extended() const
{
    std::vector<VideoFormat> formats;
    struct v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    enumerate(
        fd, VIDIOC_ENUM_FMT, desc,
        [&](const v4l2_fmtdesc& entry) {
            // Each format starts a frame-size enumeration, which in turn runs an interval
            // enumeration per size, so one call makes many ioctls.
            formats.push_back({entry.pixelformat, fieldText(entry.description), get_frame_sizes(entry.pixelformat)});
        },
        "Failed to enumerate formats");
    return formats;
}

std::vector<VideoFormat> V4L2Device::get_formats_extended(const std::string name) const
{
    // Enumerates everything, then keeps only the formats whose four-character name equals name,
    // such as "MJPG".
    return find_formats_extended(name, get_formats_extended());
}

std::vector<FrameSize> V4L2Device::get_frame_sizes(std::uint32_t pixelformat) const
{
    std::vector<FrameSize> sizes;
    struct v4l2_frmsizeenum query{};
    query.pixel_format = pixelformat;
    enumerate(
        fd, VIDIOC_ENUM_FRAMESIZES, query,
        [&](const v4l2_frmsizeenum& entry) {
            FrameSize size;
            size.type = entry.type;
            // For a discrete size, width and height are the size. For a stepwise or continuous
            // range they hold the minimum and max_* the maximum, and steps are filled only for
            // stepwise.
            if (entry.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                size.width = entry.discrete.width;
                size.height = entry.discrete.height;
                size.intervals = get_frame_intervals(pixelformat, size.width, size.height);
            } else {
                size.width = entry.stepwise.min_width;
                size.height = entry.stepwise.min_height;
                size.max_width = entry.stepwise.max_width;
                size.max_height = entry.stepwise.max_height;
                if (entry.type == V4L2_FRMSIZE_TYPE_STEPWISE) {
                    size.step_width = entry.stepwise.step_width;
                    size.step_height = entry.stepwise.step_height;
                }
                // The intervals of a size range are queried at its largest size.
                size.intervals = get_frame_intervals(pixelformat, size.max_width, size.max_height);
            }
            sizes.push_back(std::move(size));
        },
        "Failed to enumerate frame sizes");
    return sizes;
}

std::vector<FrameInterval> V4L2Device::get_frame_intervals(std::uint32_t pixelformat, std::uint32_t width,
                                                           std::uint32_t height) const
{
    std::vector<FrameInterval> intervals;
    struct v4l2_frmivalenum query{};
    query.pixel_format = pixelformat;
    query.width = width;
    query.height = height;
    enumerate(
        fd, VIDIOC_ENUM_FRAMEINTERVALS, query,
        [&](const v4l2_frmivalenum& entry) {
            FrameInterval interval;
            interval.type = entry.type;
            if (entry.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                interval.numerator = entry.discrete.numerator;
                interval.denominator = entry.discrete.denominator;
            } else if (entry.type == V4L2_FRMIVAL_TYPE_CONTINUOUS || entry.type == V4L2_FRMIVAL_TYPE_STEPWISE) {
                interval.numerator = entry.stepwise.min.numerator;
                interval.denominator = entry.stepwise.min.denominator;
                interval.max_numerator = entry.stepwise.max.numerator;
                interval.max_denominator = entry.stepwise.max.denominator;
                if (entry.type == V4L2_FRMIVAL_TYPE_STEPWISE) {
                    interval.step_numerator = entry.stepwise.step.numerator;
                    interval.step_denominator = entry.stepwise.step.denominator;
                }
            } else {
                // An interval of unknown type is skipped by returning from the visitor before
                // push_back.
                return;
            }
            intervals.push_back(interval);
        },
        "Failed to enumerate frame intervals");
    return intervals;
}

int V4L2Device::get_fps(std::uint32_t& fps)
{
    struct v4l2_streamparm parm{};
    if (!getStreamParm(fd, parm))
        return -1;
    const auto& tpf = parm.parm.capture.timeperframe;
    // Integer division: timeperframe 1/30 gives 30 and 1001/30000 gives 29. A zero numerator
    // reports 0 rather than dividing by zero.
    fps = tpf.numerator == 0 ? 0 : tpf.denominator / tpf.numerator;
    return 0;
}

int V4L2Device::set_fps(std::uint32_t fps)
{
    struct v4l2_streamparm parm{};
    if (!getStreamParm(fd, parm))
        return -1;
    // Without V4L2_CAP_TIMEPERFRAME the driver does not take a requested rate, so the call is
    // refused.
    if (!(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
        Logger::log(level::err, "Device does not support FPS control");
        return -1;
    }
    // The rate is asked as 1/fps seconds per frame. The success log reports the asked value, not
    // what the driver may have rounded it to.
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = fps;
    if (v4l2Ioctl(fd, VIDIOC_S_PARM, &parm) == -1) {
        Logger::log(level::err, "Unable to set FPS to %d", static_cast<int>(fps));
        return -1;
    }
    Logger::log(level::info, "FPS changed to %d", static_cast<int>(fps));
    return 0;
}
