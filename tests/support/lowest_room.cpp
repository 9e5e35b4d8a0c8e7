/*
 * Tracks the least free space and the fewest free inodes of a folder's file system. statvfs runs
 * once in the constructor, about every millisecond on a background thread, and once more in stop()
 * after the join, and each look keeps only lower values. A failed statvfs changes nothing.
 */
#include "lowest_room.h"

#include <sys/statvfs.h>

#include <chrono>

namespace testsupport {

LowestRoom::LowestRoom(std::string dir) : m_dir(std::move(dir))
{
    look();
    m_thread = std::thread([this] {
        while (m_running.load()) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

LowestRoom::~LowestRoom()
{
    stop();
}

void LowestRoom::stop()
{
    if (!m_thread.joinable())
        return;
    m_running.store(false);
    m_thread.join();
    look();
}

void LowestRoom::look()
{
    struct statvfs fs {};
    if (::statvfs(m_dir.c_str(), &fs) != 0)
        return;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 bytes give 4096000 bytes.
    const std::uint64_t bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    const std::uint64_t inodes = fs.f_favail;
    if (bytes < m_bytes.load())
        m_bytes.store(bytes);
    if (inodes < m_inodes.load())
        m_inodes.store(inodes);
}

}  // namespace testsupport
