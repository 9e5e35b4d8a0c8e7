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
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
    }
    return false;
}
