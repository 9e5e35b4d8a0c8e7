#pragma once
// The bound of a harness's wait for the code under test, past which the code
// has hung and the harness traps. It counts the CPU time this process got
// while waiting, not the time on the wall: the smoke run's fuzzers run on
// idle CPU beside the tests, where a busy machine can leave a process without
// a core for many seconds, and a wall-clock bound then reports a hang where
// the code was only waiting for its turn. A wait on code that spins uses up
// its CPU time; one on code that waits for ever (a lost wake-up, a deadlock)
// uses none and ends at the wall-clock backstop, far beyond any turn a loaded
// run keeps a process waiting.

#include <time.h>

#include <chrono>

namespace fuzzguard {

constexpr std::chrono::minutes kWallBackstop{10};

// The time between two looks at a guard.
constexpr std::chrono::milliseconds kSlice{20};

class HangGuard {
public:
    explicit HangGuard(std::chrono::milliseconds cpuBound) : m_cpuBound(cpuBound) {}

    bool expired() const
    {
        return processCpuTime() - m_cpuAtStart > m_cpuBound ||
               std::chrono::steady_clock::now() - m_wallAtStart > kWallBackstop;
    }

private:
    static std::chrono::nanoseconds processCpuTime()
    {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    std::chrono::milliseconds m_cpuBound;
    std::chrono::nanoseconds m_cpuAtStart = processCpuTime();
    std::chrono::steady_clock::time_point m_wallAtStart = std::chrono::steady_clock::now();
};

// A plain wall-clock bound, for a wait that may end without its event (a
// moment given to an answer that need not come).
class WallBound {
public:
    explicit WallBound(std::chrono::milliseconds bound) : m_end(std::chrono::steady_clock::now() + bound) {}

    bool expired() const { return std::chrono::steady_clock::now() >= m_end; }

private:
    std::chrono::steady_clock::time_point m_end;
};

}  // namespace fuzzguard
