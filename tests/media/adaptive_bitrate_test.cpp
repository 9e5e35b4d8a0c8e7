// The bitrate value's arithmetic, the controller's filter and mean, and the
// polling listener's start, stop and slow providers.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tarvex/adaptive_bitrate_controller.h"
#include "tarvex/adaptive_bitrate_listener.h"

using tarvex::level;
using testsupport::LogCapture;
using BitrateInfo = AdaptiveBitrateController::BitrateInfo;
using namespace std::chrono_literals;

namespace {

bool same(const BitrateInfo& a, const BitrateInfo& b)
{
    return a.enabled == b.enabled && a.available == b.available && a.incoming == b.incoming;
}

// Waits up to `limit` for `done`.
template <typename Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit = 3s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(BitrateInfo, IsANinebyteRecordWithWrappingArithmetic)
{
    static_assert(sizeof(BitrateInfo) == 9);
    const BitrateInfo fresh;
    EXPECT_TRUE(same(fresh, BitrateInfo(-1, -1)));
    EXPECT_EQ(fresh.enabled, 1);
    const BitrateInfo from_data(AdaptiveBitrateController::BitrateInfoData{0, 100, 80});
    EXPECT_TRUE(same(from_data, BitrateInfo(100, 80)));
    unsigned char bytes[9];
    std::memcpy(bytes, &from_data, sizeof bytes);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 100);
    EXPECT_EQ(bytes[5], 80);

    const struct {
        BitrateInfo result, expected;
    } cases[] = {
        {BitrateInfo(10, 7) / BitrateInfo(0, 0), BitrateInfo(0, 0)},
        {BitrateInfo(10, 7) / BitrateInfo(-1, -1), BitrateInfo(-10, -7)},
        {BitrateInfo(-7, 7) / BitrateInfo(2, 2), BitrateInfo(-3, 3)},
        {BitrateInfo(INT32_MIN, 4) / BitrateInfo(-1, 4), BitrateInfo(INT32_MIN, 1)},
        {BitrateInfo(INT32_MAX, INT32_MIN) + BitrateInfo(1, 0), BitrateInfo(INT32_MIN, INT32_MIN)},
        {BitrateInfo(INT32_MIN, 5) - BitrateInfo(1, 2), BitrateInfo(INT32_MAX, 3)},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(same(c.result, c.expected)) << c.result.available << " " << c.result.incoming;

    BitrateInfo halved(9, -9);
    halved /= 0;
    EXPECT_TRUE(same(halved, BitrateInfo(0, 0)));
    BitrateInfo disabled(5, 6);
    disabled.enabled = 0;
    EXPECT_TRUE(disabled == BitrateInfo(5, 6));
    EXPECT_TRUE(disabled != BitrateInfo(5, 7));
}

TEST(AdaptiveBitrateController, HandsOnEachAcceptedSampleAndDropsSmallOnes)
{
    AdaptiveBitrateController controller;
    std::vector<BitrateInfo> results;
    controller.onCalculated([&](const BitrateInfo& mean) { results.push_back(mean); });
    LogCapture log;

    for (int available : {32, 0, -5, INT32_MIN})
        controller.addBitrate(BitrateInfo(available, 10));
    EXPECT_TRUE(results.empty());

    controller.addBitrate(BitrateInfo(33, 11));
    controller.addBitrate(BitrateInfo(5000, 4000));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(same(results[0], BitrateInfo(33, 11)));
    EXPECT_TRUE(same(results[1], BitrateInfo(5000, 4000)));
    EXPECT_TRUE(log.contains(level::debug, "CalculateMean Bitrate: available: 33, incoming: 11"));
    EXPECT_TRUE(same(controller.calculateMean(), BitrateInfo(0, 0)));
}

TEST(AdaptiveBitrateController, WithoutACallbackDrainsSilently)
{
    AdaptiveBitrateController controller;
    LogCapture log;
    controller.addBitrate(BitrateInfo(100, 100));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(same(controller.calculateMean(), BitrateInfo(0, 0)));
}

TEST(AdaptiveBitrateController, ConcurrentReportsNeverOverlapInTheCallback)
{
    AdaptiveBitrateController controller;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
    controller.onCalculated([&](const BitrateInfo& mean) {
        if (inside.fetch_add(1) != 0)
            ++overlaps;
        EXPECT_EQ(int{mean.available}, int{mean.incoming});  // each mean is one whole sample
        std::this_thread::yield();
        inside.fetch_sub(1);
        ++calls;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&controller, t] {
            for (int i = 0; i < 500; ++i)
                controller.addBitrate(BitrateInfo(100 + t * 1000 + i, 100 + t * 1000 + i));
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(calls.load(), 2000);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(AdaptiveBitrateListener, PollsTheProviderUntilStopped)
{
    AdaptiveBitrateListener listener;
    LogCapture log;
    listener.stopListen();  // not started: nothing happens
    EXPECT_TRUE(log.lines().empty());

    std::atomic<int> calls{0};
    listener.onCalculated([&](BitrateInfo& info) {
        info.available = 700 + calls;
        info.incoming = 600;
        ++calls;
    });
    listener.startListen();
    listener.startListen();  // already running
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 1; }));
    EXPECT_EQ(int{listener.lastBitrateInfo().available}, 700);
    listener.stopListen();
    const int after_stop = calls.load();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls.load(), after_stop);
    EXPECT_EQ(calls.load(), 1);  // one provider call per second
    EXPECT_TRUE(log.contains(level::debug, "Updated Bitrate: available: 700, incoming: 600"));
}

TEST(AdaptiveBitrateListener, AProviderErrorIsLoggedAndPollingGoesOn)
{
    AdaptiveBitrateListener listener;
    std::atomic<int> calls{0};
    listener.onCalculated([&](BitrateInfo&) {
        ++calls;
        throw std::runtime_error("provider failed");
    });
    LogCapture log;
    listener.startListen();
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 2; }, 3s));
    listener.stopListen();
    EXPECT_TRUE(log.contains(level::err, "provider failed"));
}

TEST(AdaptiveBitrateListener, ASlowProviderTimesOutTheStopAndARestartWaitsForIt)
{
    AdaptiveBitrateListener listener;
    std::atomic<bool> release{false};
    std::atomic<int> busy{0};
    std::atomic<int> max_busy{0};
    std::atomic<int> calls{0};
    listener.onCalculated([&](BitrateInfo&) {
        const int now = ++busy;
        max_busy = std::max(max_busy.load(), now);
        ++calls;
        while (!release)
            std::this_thread::sleep_for(10ms);
        --busy;
    });
    LogCapture log;
    listener.startListen();
    ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    listener.stopListen();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_TRUE(log.contains(level::warn, "Timeout waiting for async task to complete"));

    // The old worker is still inside the provider: a new start must neither
    // hang nor run a second worker beside it.
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        release = true;
    });
    listener.startListen();
    releaser.join();
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 2; }));
    EXPECT_EQ(max_busy.load(), 1);
    listener.stopListen();
}

TEST(AdaptiveBitrateListener, ARestartRefusesWhileTheOldWorkerStaysStuck)
{
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    {
        AdaptiveBitrateListener listener;
        listener.onCalculated([&](BitrateInfo&) {
            ++calls;
            while (!release)
                std::this_thread::sleep_for(10ms);
        });
        listener.startListen();
        ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
        listener.stopListen();
        LogCapture log;
        listener.startListen();  // gives up after a bounded wait
        EXPECT_TRUE(log.contains(level::warn, "listener not started"));
        release = true;
    }  // the destructor waits for the worker before the provider goes
    EXPECT_EQ(calls.load(), 1);
}
