#include "run_flag.h"

#include <algorithm>
#include <thread>

#include "tarvex/globals.h"

bool streamerRunning()
{
    return tarvex::Globals::m_threads_started.load();
}

bool sleepWhileRunning(std::chrono::milliseconds duration)
{
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (streamerRunning()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= 0ms)
            return true;
        // Slices short enough that a stop is seen well within its 2 s, long
        // enough that five idle loops do not wake the process a hundred
        // times a second.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 250ms));
    }
    return false;
}
