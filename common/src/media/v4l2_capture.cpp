// Capture into memory-mapped V4L2 streaming buffers.
#include <poll.h>
#include <sys/mman.h>

#include <chrono>

#include "media/v4l2_ioctl.h"
#include "tarvex/logger.h"
#include "tarvex/v4l2_device.h"

using tarvex::Logger;
using tarvex::level;
using tarvex::media::v4l2Ioctl;

namespace {

// This is the count asked of VIDIOC_REQBUFS; the driver may grant another, and the returned
// request.count sizes the buffer table.
constexpr std::uint32_t kRequestedBuffers = 4;
// read_frame waits this long for a frame before returning -1.
constexpr int kFrameWaitMs = 2000;

// Waits until `fd` is readable: 1 ready, 0 timed out, -1 failed. A signal
// does not shorten the wait.
int waitReadable(int fd, int timeout_ms)
{
    // A fixed deadline makes each retry after EINTR poll only for the time left. Once the deadline
    // has passed, poll gets 0 and only checks readiness.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        struct pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r >= 0)
            return r > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

}  // namespace

// buffer is a single v4l2_buffer member reused by every ioctl. It is zeroed so that fields from
// the previous call do not carry into the next one.
void V4L2Device::resetBuffer(std::uint32_t index)
{
    buffer = {};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
}

int V4L2Device::queue(std::uint32_t index)
{
    resetBuffer(index);
    if (v4l2Ioctl(fd, VIDIOC_QBUF, &buffer) == -1) {
        Logger::log(level::err, "Unable to queue buffer");
        return -1;
    }
    // queued records who owns the memory: true while the driver may write to it, false while the
    // caller reads it.
    buffers[index].queued = true;
    return 0;
}

int V4L2Device::init_capture(std::uint32_t width, std::uint32_t height, std::uint32_t pixelformat,
                             std::uint32_t fps)
{
    if (fd < 0) {
        Logger::log(level::err, "Device not open");
        return -1;
    }
    // Stops streaming and unmaps any buffers from an earlier call, so calling again reconfigures
    // from scratch.
    cleanup_capture();

    struct v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.pixelformat = pixelformat;
    if (v4l2Ioctl(fd, VIDIOC_S_FMT, &format) == -1) {
        Logger::log(level::err, "Unable to set format");
        return -1;
    }
    // A driver may substitute what it can do; frames of another layout
    // would be misread by the caller.
    if (format.fmt.pix.pixelformat != pixelformat || format.fmt.pix.width != width ||
        format.fmt.pix.height != height) {
        Logger::log(level::err, "Unable to set format: asked %s %ux%u, driver offered %s %ux%u",
                    fourccToString(pixelformat).c_str(), width, height,
                    fourccToString(format.fmt.pix.pixelformat).c_str(), format.fmt.pix.width,
                    format.fmt.pix.height);
        return -1;
    }

    // A failed rate change is only logged; capture goes on at whatever rate the device keeps.
    if (set_fps(fps) != 0)
        Logger::log(level::info, "Continuing with set FPS");

    struct v4l2_requestbuffers request{};
    request.count = kRequestedBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (v4l2Ioctl(fd, VIDIOC_REQBUFS, &request) == -1) {
        Logger::log(level::err, "Unable to allocate buffers");
        return -1;
    }

    // Entries start unmapped. If a later step fails, those already mapped stay in buffers and are
    // released by cleanup_capture on the next init or in the destructor.
    buffers.assign(request.count, MappedBuffer{});
    for (std::uint32_t i = 0; i < request.count; ++i) {
        resetBuffer(i);
        if (v4l2Ioctl(fd, VIDIOC_QUERYBUF, &buffer) == -1) {
            Logger::log(level::err, "Unable to query buffer");
            return -1;
        }
        // The offset from VIDIOC_QUERYBUF selects this buffer for mmap on the device descriptor.
        // MAP_SHARED lets the driver's writes show through.
        void* start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
        if (start == MAP_FAILED) {
            Logger::log(level::err, "Unable to map buffer");
            return -1;
        }
        buffers[i].start = start;
        buffers[i].length = buffer.length;
        // Every buffer is queued before STREAMON, so the driver has somewhere to write from the
        // first frame on.
        if (queue(i) != 0)
            return -1;
    }

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (v4l2Ioctl(fd, VIDIOC_STREAMON, &type) == -1) {
        Logger::log(level::err, "Unable to start stream");
        return -1;
    }
    return 0;
}

int V4L2Device::read_frame(void** data, std::uint32_t* size)
{
    // The frame handed out last goes back to the driver only now.
    for (std::uint32_t i = 0; i < buffers.size(); ++i) {
        // Requeuing here keeps the pointer from the previous call valid until this call. The start
        // check passes over entries that were never mapped.
        if (buffers[i].start && !buffers[i].queued)
            queue(i);
    }

    // A timeout and a poll error both return -1; only the log level tells them apart.
    const int ready = waitReadable(fd, kFrameWaitMs);
    if (ready < 0) {
        Logger::log(level::err, "Select error");
        return -1;
    }
    if (ready == 0) {
        Logger::log(level::debug, "Select timeout");
        return -1;
    }

    // Index 0 is a placeholder: DQBUF fills in the index of whichever buffer is ready.
    resetBuffer(0);
    if (v4l2Ioctl(fd, VIDIOC_DQBUF, &buffer) == -1) {
        Logger::log(level::err, "Unable to dequeue buffer");
        return -1;
    }
    // The index reported by the driver is checked before it is used on the table.
    if (buffer.index >= buffers.size() || !buffers[buffer.index].start) {
        Logger::log(level::err, "Unable to dequeue buffer: index %u outside the %zu buffers", buffer.index,
                    buffers.size());
        return -1;
    }
    MappedBuffer& taken = buffers[buffer.index];
    taken.queued = false;
    // A byte count above the mapping's length would make the caller read past it, so the frame is
    // dropped and its buffer requeued.
    if (buffer.bytesused > taken.length) {
        Logger::log(level::err, "Unable to dequeue buffer: %u bytes used of a %zu-byte buffer", buffer.bytesused,
                    taken.length);
        queue(buffer.index);
        return -1;
    }
    *data = taken.start;
    *size = buffer.bytesused;
    // The pointer handed out stays valid until the next read_frame, return_buffer for this index,
    // or cleanup_capture.
    return 0;
}

void V4L2Device::return_buffer(int index)
{
    // Indices out of range and buffers already queued are ignored, so returning a buffer twice has
    // no effect.
    if (index < 0 || static_cast<std::size_t>(index) >= buffers.size())
        return;
    MappedBuffer& held = buffers[static_cast<std::uint32_t>(index)];
    if (held.start && !held.queued)
        queue(static_cast<std::uint32_t>(index));
}

void V4L2Device::cleanup_capture()
{
    if (fd < 0)
        return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // STREAMOFF comes before munmap and its result is ignored, because streaming may never have
    // started.
    v4l2Ioctl(fd, VIDIOC_STREAMOFF, &type);
    for (auto& mapped : buffers) {
        if (mapped.start)
            ::munmap(mapped.start, mapped.length);
    }
    buffers.clear();
    // shrink_to_fit releases the table's storage as well.
    buffers.shrink_to_fit();
}
