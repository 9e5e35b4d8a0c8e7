#pragma once
// The least room a folder's file system had, in free space and in free
// inodes, while a step ran: looked at over and over from a thread of its own
// between construction and stop().

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

namespace testsupport {

class LowestRoom {
public:
    explicit LowestRoom(std::string dir);
    ~LowestRoom();
    LowestRoom(const LowestRoom&) = delete;
    LowestRoom& operator=(const LowestRoom&) = delete;

    // Stops looking; the values below are final from then on.
    void stop();
    // The fewest free bytes and free inodes seen (as statvfs gives them to
    // an unprivileged writer), the latest look included.
    std::uint64_t bytes() const { return m_bytes.load(); }
    std::uint64_t inodes() const { return m_inodes.load(); }

private:
    void look();

    std::string m_dir;
    std::atomic<bool> m_running{true};
    std::atomic<std::uint64_t> m_bytes{std::numeric_limits<std::uint64_t>::max()};
    std::atomic<std::uint64_t> m_inodes{std::numeric_limits<std::uint64_t>::max()};
    std::thread m_thread;
};

}  // namespace testsupport
