#pragma once
// Finds the board's V4L2 capture devices ("/dev/video*") and groups their
// device nodes by card name and bus. Nodes that do not open, do not answer
// VIDIOC_QUERYCAP, cannot capture, or are virtual or loopback devices are
// skipped silently. Stateless: every scan reads the nodes again.

#include <string>
#include <vector>

#include "tarvex/v4l2_formats.h"

class V4L2DeviceScanner {
public:
    // One entry per card|bus key, in byte order of that key.
    static std::vector<DeviceInfo> scan_devices();
    // The devices whose bus text contains `bus` (all of them for "").
    static std::vector<DeviceInfo> find_devices_bus(const std::string bus, const std::vector<DeviceInfo> devices);
    // "name (bus):" and a tab-indented line per node, to standard output.
    static void print_devices(const std::vector<DeviceInfo> devices);
};
