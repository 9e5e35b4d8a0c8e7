#pragma once
// What an update package may write on the file system it lands on: the free
// space there less a margin that always stays free, and likewise its free
// inodes. A download that never ends or an archive that unpacks without end
// then stops at its bound, and a full partition never blocks the updates
// that follow.

#include <csignal>
#include <cstdint>
#include <limits>
#include <string>

#include "tarvex/command_runner.h"

// Kept free beside a package: room for the checksum files and markers the
// updater writes there, and for the next update to start.
inline constexpr std::uint64_t kFreeSpaceMargin = 4u << 20;
// The same in inodes: every file and folder takes one, however small.
inline constexpr std::uint64_t kFreeInodeMargin = 64;

// The room left for a package on the file system holding a path.
struct Room {
    // Stands for the inodes of a file system that keeps no count of them
    // (it reports none at all, as UBIFS does): they never run short.
    static constexpr std::uint64_t kUncounted = std::numeric_limits<std::uint64_t>::max();

    std::uint64_t bytes = 0;      // free space less kFreeSpaceMargin, 0 when less is free
    std::uint64_t inodes = 0;     // free inodes less kFreeInodeMargin, 0 when fewer are free
    std::uint64_t blockSize = 0;  // what every file and folder takes at least

    // Less than a margin is left, in space or in inodes.
    bool spent() const { return bytes == 0 || inodes == 0; }
};

// The room left on the file system holding `path` (an existing file or
// folder; empty for the current one); none when it cannot be asked.
Room roomLeft(const std::string& path);

// Bytes that may still be written there: roomLeft(path).bytes.
std::uint64_t writableBytes(const std::string& path);

// The exit status of a command that met its file-size bound (killed by
// SIGXFSZ, as the runner reports a signal).
inline constexpr int kStoppedByBound = 128 + SIGXFSZ;

// Runs `command` as execute_command does, logged as it stands, but no file
// it writes may grow past `maxFileBytes` (in whole 512-byte blocks): a write
// past it ends the command with kStoppedByBound.
int executeBounded(const char* command, std::uint64_t maxFileBytes);

// As execute_command_format, bounded as executeBounded.
template <typename... Args>
int executeBoundedFormat(std::uint64_t maxFileBytes, const char* fmt, Args&&... args)
{
    char buf[kCommandBufferSize] = {};
    if (!tarvex::detail::format_command(buf, fmt, std::forward<Args>(args)...))
        return -1;
    return executeBounded(buf, maxFileBytes);
}

// The status of a command that wrote into `folder`, read with the room left
// there: one that ended leaving less than a margin, in space or inodes, ran
// out of room whatever its own status says, and counts as stopped by its
// bound, kStoppedByBound. Otherwise `status`. Tars go on past "No space left
// on device" and end with a status of their own; busybox tar even ends with
// 0 when it could not make a folder, so its status alone would let a part of
// a tree pass for the whole.
int boundedStatus(int status, const std::string& folder);
