#pragma once
// Copies the preserved files from one mounted partition to another. Each
// file lands under a temporary name beside its target, is flushed and then
// renamed over it, so a power cut leaves either the old file or the new one.

#include <string>
#include <utility>
#include <vector>

#include "device_mount.h"

class FilesUpdater {
public:
    using Files = std::vector<std::pair<std::string, std::string>>;
    FilesUpdater(DeviceMount& from, DeviceMount& to, const Files& files);
    virtual ~FilesUpdater() = default;

    // Mounts both partitions (std::runtime_error when one cannot be mounted)
    // and copies every pair; 0 when all copies succeeded, else non-zero
    // (the copies after a failed one are still made).
    int update();

private:
    DeviceMount& from;
    DeviceMount& to;
    const Files& files;
};
