#pragma once
// A test's hook that may drop outgoing packets (rtc/testing.hpp): one for the
// RTP the tracks send, one for the SCTP packets of the associations.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include "rtc/common.hpp"

namespace rtc::impl {

class PacketDropHook final {
public:
    void set(std::function<bool(const binary&)> hook)
    {
        std::lock_guard lock(m_mutex);
        m_set = static_cast<bool>(hook);
        m_hook = std::move(hook);
    }

    bool drops(const void* data, std::size_t length)
    {
        if (!m_set.load(std::memory_order_acquire))  // no copy and no lock per packet when no test drops any
            return false;
        const auto* bytes = static_cast<const byte*>(data);
        const binary packet(bytes, bytes + length);
        std::lock_guard lock(m_mutex);
        return m_hook && m_hook(packet);
    }

private:
    std::mutex m_mutex;
    std::function<bool(const binary&)> m_hook;
    std::atomic<bool> m_set{false};
};

extern PacketDropHook g_rtpDropHook;
extern PacketDropHook g_sctpDropHook;

}  // namespace rtc::impl
