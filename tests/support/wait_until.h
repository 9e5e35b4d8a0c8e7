#pragma once
// Waits for a condition that another thread or process brings about, polling
// briefly; tests wait for events, never for a fixed time.

#include <chrono>
#include <thread>

namespace testsupport {

// True once `condition()` holds, false if it still does not after `timeout`;
// `poll` is the time between two looks (fuzz targets look more often).
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::microseconds poll = std::chrono::milliseconds(10))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace testsupport
