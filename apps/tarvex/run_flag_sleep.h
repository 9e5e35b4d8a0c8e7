#pragma once
// The pauses of the client's threads: cut short when the run flag drops, so
// a stop never waits out a pause after a receive or read time-out.

#include <algorithm>
#include <chrono>
#include <thread>

#include "tarvex/globals.h"

// The run flag of the client's threads: down once a stop is asked.
inline bool threadsRunning()
{
    return tarvex::Globals::m_threads_started;
}

// Sleeps `total`, in steps of at most 50 ms, or less once the run flag is
// down.
inline void sleepWhileRunning(std::chrono::milliseconds total)
{
    constexpr std::chrono::milliseconds kStep{50};
    while (total.count() > 0 && threadsRunning()) {
        const auto step = std::min(total, kStep);
        std::this_thread::sleep_for(step);
        total -= step;
    }
}
