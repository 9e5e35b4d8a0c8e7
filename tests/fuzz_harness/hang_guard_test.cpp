// The fuzz harnesses' hang guard counts the CPU time the process got, so a
// process left without a core (the smoke run's fuzzers run on idle CPU beside
// the tests) is not taken for code that hung, while code that spins is.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../fuzz/hang_guard.h"

using namespace std::chrono_literals;

namespace {

// Spends about `cpu` of this thread's CPU time.
void spin(std::chrono::milliseconds cpu)
{
    timespec start{}, now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do {
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < cpu.count());
}

}  // namespace

TEST(FuzzHangGuard, TimeWithoutCpuDoesNotCountAndSpinningDoes)
{
    const fuzzguard::HangGuard guard(200ms);
    // Four times its bound on the wall, without running: a process kept
    // waiting for a core.
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(guard.expired());
    // Another thread of the process spinning: code that never lets go.
    std::thread([] { spin(300ms); }).join();
    EXPECT_TRUE(guard.expired());
}

TEST(FuzzHangGuard, AWallBoundCountsTheWall)
{
    const fuzzguard::WallBound bound(100ms);
    EXPECT_FALSE(bound.expired());
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(bound.expired());
}
