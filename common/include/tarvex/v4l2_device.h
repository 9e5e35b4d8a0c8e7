#pragma once
// One open V4L2 device node: its formats, frame sizes and intervals, the
// choice of a frame size for a wanted resolution and rate, the frame rate,
// and capture into memory-mapped streaming buffers.
//
// A constructed device is always open (the constructors throw
// std::runtime_error otherwise). One thread drives a device at a time.
//
// Capture hands out one frame at a time: the frame from read_frame() stays
// the caller's, untouched by the driver, until the next read_frame(),
// return_buffer() of its index, or cleanup_capture().

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvex/v4l2_formats.h"

class V4L2Device {
public:
    explicit V4L2Device(const std::string path);
    // Opens the lowest-sorting node of the device.
    explicit V4L2Device(const DeviceInfo& info);
    ~V4L2Device();

    V4L2Device(const V4L2Device&) = delete;
    V4L2Device& operator=(const V4L2Device&) = delete;

    // Opens read-write and returns the descriptor; throws "Failed to open
    // device: <path>". A descriptor already held is closed first.
    int open(const std::string path);

    // All capture formats with their sizes and intervals. Throws
    // "Failed to enumerate formats|frame sizes|frame intervals" on a driver
    // error other than the end of a list.
    std::vector<VideoFormat> get_formats_extended() const;
    std::vector<VideoFormat> get_formats_extended(const std::string name) const;
    std::vector<VideoFormat> find_formats_extended(const std::string name, std::vector<VideoFormat> formats) const;
    std::vector<FrameSize> get_frame_sizes(std::uint32_t pixelformat) const;
    std::vector<FrameInterval> get_frame_intervals(std::uint32_t pixelformat, std::uint32_t width,
                                                   std::uint32_t height) const;

    // The fixed format list of a CSI camera: "RAW", "User RAW fmt", no sizes.
    static std::vector<VideoFormat> get_csi_formats_extended();

    // The first size of `wanted`'s width and height that reaches `fps` with a
    // discrete interval, else the first size that reaches it, else the last.
    // Throws "No frame sizes available" for an empty list.
    FrameSize find_compability(const std::vector<FrameSize> sizes, const FrameSize wanted, std::uint32_t fps) const;

    // 0 with the current rate in `fps`, or -1 (logged).
    int get_fps(std::uint32_t& fps);
    // 0 when the driver took 1/fps, or -1 (logged).
    int set_fps(std::uint32_t fps);

    // Null for an empty list, else an array of {label, value, description,
    // frameSizes}; `mark_disabled` flags sizes and rates too heavy to stream.
    static nlohmann::json formats_to_json(const std::vector<VideoFormat> formats, bool mark_disabled);

    // Sets the exact format, the rate when the driver allows, maps and
    // queues the buffers and starts the stream: 0, or -1 (logged). A driver
    // that substitutes another format or size is refused. A capture already
    // set up is released first.
    int init_capture(std::uint32_t width, std::uint32_t height, std::uint32_t pixelformat, std::uint32_t fps);
    // Waits up to 2 s for a frame: 0 with its address and byte count, or -1
    // (logged). The previous frame goes back to the driver first.
    int read_frame(void** data, std::uint32_t* size);
    // Hands buffer `index` back to the driver when the caller holds it;
    // anything else does nothing.
    void return_buffer(int index);
    // Stops the stream and unmaps and frees every buffer; safe to repeat.
    void cleanup_capture();

    int descriptor() const { return fd; }

private:
    struct MappedBuffer {
        void* start = nullptr;  // null: not mapped
        std::size_t length = 0;
        bool queued = false;  // with the driver
    };

    // The shared buffer record, zeroed, for capture buffer `index`.
    void resetBuffer(std::uint32_t index);
    int queue(std::uint32_t index);

    int fd = -1;
    struct v4l2_buffer buffer{};
    std::vector<MappedBuffer> buffers;
};
