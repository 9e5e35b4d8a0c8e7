#include "space_bound.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>

Room roomLeft(const std::string& path)
{
    struct statvfs fs {};
    if (::statvfs(path.empty() ? "." : path.c_str(), &fs) != 0)
        return {};
    Room room;
    const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    room.bytes = available > kFreeSpaceMargin ? available - kFreeSpaceMargin : 0;
    if (fs.f_files == 0)
        room.inodes = Room::kUncounted;
    else
        room.inodes = fs.f_favail > kFreeInodeMargin ? fs.f_favail - kFreeInodeMargin : 0;
    room.blockSize = fs.f_frsize;
    return room;
}

std::uint64_t writableBytes(const std::string& path)
{
    return roomLeft(path).bytes;
}

int executeBounded(const char* command, std::uint64_t maxFileBytes)
{
    // The shell's "ulimit -f" counts 512-byte blocks and may only lower a
    // limit this process already has.
    std::uint64_t blocks = maxFileBytes / 512;
    rlimit current{};
    if (::getrlimit(RLIMIT_FSIZE, &current) == 0 && current.rlim_max != RLIM_INFINITY)
        blocks = std::min<std::uint64_t>(blocks, current.rlim_max / 512);
    const std::string bounded = "ulimit -f " + std::to_string(blocks) + " && " + command;
    // Logged as the command alone: the limit is how it is run, not what runs.
    return execute_command_redacted(bounded.c_str(), command).status;
}

int boundedStatus(int status, const std::string& folder)
{
    return roomLeft(folder).spent() ? kStoppedByBound : status;
}
