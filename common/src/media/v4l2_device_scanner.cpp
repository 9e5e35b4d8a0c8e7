/*
 * Finds V4L2 capture devices by opening every /dev/video* node, querying its capabilities and
 * grouping nodes that report the same card name and bus into one DeviceInfo. Nodes without video
 * capture, and those whose names mark them as virtual or loopback, are left out. Devices come out
 * in the byte order of "card|bus", each with its paths sorted. Two helpers filter the list by bus
 * and print it.
 */
#include "tarvex/v4l2_device_scanner.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "media/v4l2_ioctl.h"

using tarvex::media::fieldText;
using tarvex::media::v4l2Ioctl;

namespace {

bool excludedByName(const std::string& card, const std::string& driver)
{
    // A card named "(null)" is treated like an empty name.
    return card.empty() || card == "(null)" || card.find("Virtual") != std::string::npos ||
           card.find("Loopback") != std::string::npos || driver.find("v4l2loopback") != std::string::npos;
}

// Adds the node at `path` to its device in `by_key` when it is a real
// capture device.
void scanNode(const char* path, std::map<std::string, DeviceInfo>& by_key)
{
    // A node that cannot be opened is skipped without a message; read-only access is enough for
    // VIDIOC_QUERYCAP.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct v4l2_capability cap{};
    if (v4l2Ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        const std::string card = fieldText(cap.card);
        const std::string bus = fieldText(cap.bus_info);
        const std::string driver = fieldText(cap.driver);
        if (!excludedByName(card, driver)) {
            // Only the first node of a group sets name and bus_info; later nodes only add their
            // path.
            auto [it, created] = by_key.try_emplace(card + "|" + bus);
            if (created) {
                it->second.name = card;
                it->second.bus_info = bus;
            }
            it->second.paths.emplace_back(path);
        }
    }
    ::close(fd);
}

}  // namespace

std::vector<DeviceInfo> V4L2DeviceScanner::scan_devices()
{
    std::map<std::string, DeviceInfo> by_key;  // byte order of "card|bus"
    glob_t found{};
    // If glob fails, including when no node matches, the list is empty; globfree runs either way.
    if (::glob("/dev/video*", 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            scanNode(found.gl_pathv[i], by_key);
    }
    ::globfree(&found);

    std::vector<DeviceInfo> devices;
    devices.reserve(by_key.size());
    for (auto& [key, device] : by_key) {
        // The sort is by bytes, so /dev/video10 comes before /dev/video2.
        std::sort(device.paths.begin(), device.paths.end());
        devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<DeviceInfo> V4L2DeviceScanner::find_devices_bus(const std::string bus,
                                                            const std::vector<DeviceInfo> devices)
{
    std::vector<DeviceInfo> kept;
    for (const auto& device : devices) {
        // This is a substring match, so "usb" keeps every bus text that contains it.
        if (device.bus_info.find(bus) != std::string::npos)
            kept.push_back(device);
    }
    kept.shrink_to_fit();
    return kept;
}

void V4L2DeviceScanner::print_devices(const std::vector<DeviceInfo> devices)
{
    for (const auto& device : devices) {
        std::cout << device.name;
        // Empty, "(null)" and platform bus names are not printed.
        if (!device.bus_info.empty() && device.bus_info != "(null)" &&
            device.bus_info.find("platform:") == std::string::npos)
            std::cout << " (" << device.bus_info << ")";
        std::cout << ":" << std::endl;
        for (const auto& path : device.paths)
            std::cout << '\t' << path << std::endl;
        std::cout << std::endl;
    }
}
