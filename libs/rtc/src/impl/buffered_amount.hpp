#pragma once
// Bytes that a channel's send() accepted and has not handed on yet (to SCTP
// or to the kernel), and the "low" event of that amount: it fires when the
// amount falls to or below the threshold after being above it.

#include <atomic>
#include <cstddef>

#include "rtc/common.hpp"

namespace rtc::impl {

class BufferedAmount {
public:
    std::size_t amount() const { return m_amount.load(); }
    void setThreshold(std::size_t threshold) { m_threshold = threshold; }

    void add(std::size_t size) { m_amount += size; }

    // True when taking `size` away crossed the threshold downwards: the
    // caller then posts `lowCallback` on its callback queue.
    bool remove(std::size_t size)
    {
        std::size_t previous = m_amount.load();
        std::size_t now = 0;
        do {
            now = previous > size ? previous - size : 0;
        } while (!m_amount.compare_exchange_weak(previous, now));
        const std::size_t threshold = m_threshold.load();
        return previous > threshold && now <= threshold;
    }

    synchronized_callback<> lowCallback;

private:
    std::atomic<std::size_t> m_amount{0};
    std::atomic<std::size_t> m_threshold{0};
};

}  // namespace rtc::impl
