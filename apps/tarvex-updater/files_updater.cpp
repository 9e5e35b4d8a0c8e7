/*
 * Mounts both partitions and copies each listed file from the source mount's folder to the
 * target's with replaceWithCopy, counting failures instead of stopping. A mount that fails throws;
 * the caller owns the mount objects.
 */
#include "files_updater.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "file_replace.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

FilesUpdater::FilesUpdater(DeviceMount& from, DeviceMount& to, const Files& files) : from(from), to(to), files(files)
{
}

namespace {

[[noreturn]] void throwMountError(const DeviceMount& mount)
{
    char text[256];
    std::snprintf(text, sizeof text, "Failed mount device '%s' to dir '%s'", mount.getDevice().c_str(),
                  mount.getDir().c_str());
    throw std::runtime_error(text);
}

}  // namespace

int FilesUpdater::update()
{
    if (from.mount() != 0)
        throwMountError(from);
    if (to.mount() != 0)
        throwMountError(to);
    int failures = 0;
    for (const auto& [source, destination] : files) {
        // Paths are plain concatenations, so each listed path must start with '/', e.g. the mount
        // folder + "/etc/resolv.conf".
        const std::string src = from.getDir() + source;
        const std::string dst = to.getDir() + destination;
        Logger::log(level::info, "Copy '%s' -> '%s'", src.c_str(), dst.c_str());
        if (!replaceWithCopy(src, dst)) {
            Logger::log(level::err, "Failed to copy: '%s'", std::strerror(errno));
            ++failures;
        }
    }
    ::sync();
    return failures;
}
