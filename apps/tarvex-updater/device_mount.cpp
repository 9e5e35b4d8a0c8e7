/*
 * Mounts a device on a folder it creates, and unmounts it again and removes that folder; the
 * destructor unmounts, so a mount lasts as long as its object. MTDDeviceMount runs the UBI attach
 * tool on its MTD partition before the same mount, detaching any earlier attachment first. Each
 * step logs its own failure with the errno text.
 */
#include "device_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarvex/command_runner.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

DeviceMount::DeviceMount(std::string device, std::string fstype, std::string dir)
    : device(std::move(device)), fstype(std::move(fstype)), dir(std::move(dir))
{
}

DeviceMount::~DeviceMount()
{
    // Qualified so that the base version runs, as a virtual call during destruction would anyway.
    // When nothing is mounted, umount fails and only a warning is logged.
    DeviceMount::unmount();
}

int DeviceMount::unmount()
{
    if (::umount(dir.c_str()) != 0) {
        Logger::log(level::warn, "Failed to unmount partition: '%s'\n", std::strerror(errno));
        return -1;
    }
    const int rc = ::rmdir(dir.c_str());
    if (rc != 0)
        Logger::log(level::warn, "Failed to remove mount point: '%s'\n", std::strerror(errno));
    else
        Logger::log(level::info, "Partition unmounted successfully: '%s'\n", dir.c_str());
    return rc;
}

int DeviceMount::mount()
{
    // Clears an earlier mount on the same folder first, so repeated calls do not stack mounts; its
    // warning when nothing was mounted is expected.
    unmount();
    Logger::log(level::info, "Try mount device '%s' with fstype '%s' to dir '%s'\n", device.c_str(), fstype.c_str(),
                dir.c_str());
    // An existing folder (EEXIST) is reused, e.g. one left behind when an earlier rmdir failed.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        Logger::log(level::err, "Failed to create mount point: '%s'\n", std::strerror(errno));
        return -1;
    }
    // No flags and no data: the file system is mounted read-write with its defaults.
    const int rc = ::mount(device.c_str(), dir.c_str(), fstype.c_str(), 0, nullptr);
    if (rc != 0)
        Logger::log(level::err, "Failed to mount source device: '%s'\n", std::strerror(errno));
    else
        Logger::log(level::info, "Partition mounted successfully at '%s'\n", dir.c_str());
    return rc;
}

MTDDeviceMount::MTDDeviceMount(std::string mtd, std::string device, std::string fstype, std::string dir)
    : DeviceMount(std::move(device), std::move(fstype), std::move(dir)), mtd(std::move(mtd))
{
}

int MTDDeviceMount::ubiDetach()
{
    const int rc = execute_command_format("ubidetach -p %s\n", shell_quote(mtd).c_str());
    if (rc != 0)
        Logger::log(level::err, "Failed to detach device: '%s'\n", std::strerror(errno));
    return rc;
}

int MTDDeviceMount::ubiAttach()
{
    ubiDetach();
    const int rc = execute_command_format("ubiattach -p %s\n", shell_quote(mtd).c_str());
    if (rc != 0)
        Logger::log(level::err, "Failed to attach device: '%s'\n", std::strerror(errno));
    return rc;
}

int MTDDeviceMount::mount()
{
    ubiAttach();  // a failure here shows in the mount that follows
    return DeviceMount::mount();
}
