#pragma once
// What an update package may write on the file system it lands on: the free
// space there less a margin that always stays free. A download that never
// ends or an archive that unpacks without end then stops at its bound, and
// a full partition never blocks the updates that follow.

#include <csignal>
#include <cstdint>
#include <string>

#include "tarvex/command_runner.h"

// Kept free beside a package: room for the checksum files and markers the
// updater writes there, and for the next update to start.
inline constexpr std::uint64_t kFreeSpaceMargin = 4u << 20;

// Bytes that may still be written on the file system holding `path` (an
// existing file or folder; empty for the current one): its free space less
// the margin, 0 when less is free or the file system cannot be asked.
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
