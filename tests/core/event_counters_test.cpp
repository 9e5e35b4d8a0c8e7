/*
 * Checks two counters. TimedCounter counts emits only while its period lasts, in milliseconds as
 * the sleeps here rely on. After the period it refuses further emits but keeps its count until
 * reset. RxTxCounter keeps a separate count per direction. On every nth emit it returns true and
 * calls that direction's callback. The last test drives both directions from eight threads to show
 * no event is lost or doubled.
 */
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex/rxtx_counter.h"
#include "tarvex/timed_counter.h"

namespace {

using namespace std::chrono_literals;

TEST(TimedCounter, CountsEventsWhileThePeriodLasts)
{
    TimedCounter counter("MavlinkHandler", 3'600'000);
    EXPECT_EQ(counter.id(), "MavlinkHandler");
    EXPECT_EQ(counter.count(), 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(counter.emit());
    EXPECT_FALSE(counter.timeout());
    EXPECT_EQ(counter.count(), 5u);
}

TEST(TimedCounter, ZeroPeriodCountsNothing)
{
    // A zero period has already ended by the first emit, so nothing is ever counted.
    TimedCounter counter("zero", 0);
    std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(counter.timeout());
    EXPECT_FALSE(counter.emit());
    EXPECT_FALSE(counter.emit());
    EXPECT_EQ(counter.count(), 0u);
}

TEST(TimedCounter, StaysExpiredUntilResetThenCountsAgain)
{
    TimedCounter counter("short", 300);
    EXPECT_TRUE(counter.emit());
    EXPECT_TRUE(counter.emit());
    // 400 ms outlasts the 300 ms period.
    std::this_thread::sleep_for(400ms);

    EXPECT_FALSE(counter.emit());
    EXPECT_FALSE(counter.emit());
    EXPECT_EQ(counter.count(), 2u);  // the owner still reads the ended period's count

    // reset restarts the period as well as clearing the count, since emit succeeds again
    // afterwards.
    counter.reset();
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_TRUE(counter.emit());
    EXPECT_EQ(counter.count(), 1u);
}

TEST(RxTxCounter, CallsOutOnEveryNthEventPerDirection)
{
    RxTxCounter counter(3);
    int rx_calls = 0, tx_calls = 0;
    counter.setOnEmitRx([&] { ++rx_calls; });
    counter.setOnEmitTx([&] { ++tx_calls; });

    // With n = 3 the third and sixth Rx events call out, which gives two calls per direction.
    const bool expected[] = {false, false, true, false, false, true};
    for (bool want : expected) {
        EXPECT_EQ(counter.emitRx(), want);
        counter.emitTx();  // Tx events in between do not move the Rx count
    }
    EXPECT_EQ(rx_calls, 2);
    EXPECT_EQ(tx_calls, 2);
}

TEST(RxTxCounter, ThresholdZeroOrOneCallsOutEveryTime)
{
    // A threshold of 0 behaves like 1: every event calls out.
    for (unsigned n : {0u, 1u}) {
        RxTxCounter counter(n);
        int calls = 0;
        counter.setOnEmitTx([&] { ++calls; });
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(counter.emitTx()) << "n = " << n;
        EXPECT_EQ(calls, 4) << "n = " << n;
    }
}

TEST(RxTxCounter, WithoutCallbackStillRestartsTheCycle)
{
    // With no callback set, emitRx still returns true on every second event and starts its count
    // over.
    RxTxCounter counter(2);
    EXPECT_FALSE(counter.emitRx());
    EXPECT_TRUE(counter.emitRx());
    EXPECT_FALSE(counter.emitRx());
    EXPECT_TRUE(counter.emitRx());
}

TEST(RxTxCounter, ReplacedCallbackIsTheOneCalled)
{
    RxTxCounter counter(1);
    int first = 0, second = 0;
    counter.setOnEmitRx([&] { ++first; });
    counter.emitRx();
    counter.setOnEmitRx([&] { ++second; });
    counter.emitRx();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(RxTxCounter, EventsFromManyThreadsAreNeitherLostNorDoubled)
{
    constexpr int kThreads = 8, kEventsEach = 10'000;
    constexpr unsigned kN = 7;
    RxTxCounter counter(kN);
    int rx_calls = 0, tx_calls = 0;  // written only under the counter's mutex
    counter.setOnEmitRx([&] { ++rx_calls; });
    counter.setOnEmitTx([&] { ++tx_calls; });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEventsEach; ++i) {
                counter.emitRx();
                counter.emitTx();
            }
        });
    for (auto& t : threads)
        t.join();

    // 8 × 10,000 = 80,000 events per direction, and 80,000 / 7 = 11,428 full cycles. The 4 events
    // left over call nothing.
    EXPECT_EQ(rx_calls, kThreads * kEventsEach / static_cast<int>(kN));
    EXPECT_EQ(tx_calls, kThreads * kEventsEach / static_cast<int>(kN));
}

}  // namespace
