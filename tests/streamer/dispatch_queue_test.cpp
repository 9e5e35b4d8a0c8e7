// The streamer's task queue: strict order with one worker, pending tasks that
// are counted, dropped or never run at shutdown, and a failing task that must
// not take the worker (and every later signalling message) with it.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dispatch_queue.h"
#include "log_capture.h"

namespace {

// Holds a worker inside a task until released, so tests can look at the queue
// while something is running.
struct Gate {
    // The blocker sets this once it starts on the worker. Waiting on its future tells the test the
    // worker is busy and the queue holds only what is posted afterwards.
    std::promise<void> entered;
    std::promise<void> release;
    // Shared, so the worker can wait on it while the test thread sets `release`. `release` can be
    // set only once per Gate.
    std::shared_future<void> released{release.get_future().share()};

    // Each Gate hands out at most one running blocker, because a second one would set `entered`
    // again and the promise throws.
    DispatchQueue::Task blocker()
    {
        return [this] {
            entered.set_value();
            released.wait();
        };
    }
};

// With one worker and first-in-first-out order, once this marker runs every earlier task has run
// or been dropped. On a queue with no worker it would wait forever.
void drain(DispatchQueue& queue)
{
    std::promise<void> done;
    queue.post([&done] { done.set_value(); });
    done.get_future().wait();
}

}  // namespace

// Four threads post 200 tasks each, 800 in all. Tags t*1000+i keep them distinct, e.g. thread 2's
// fifth task is 2004.
TEST(DispatchQueue, TasksFromSeveralThreadsRunOneAtATimeInPostOrder)
{
    DispatchQueue queue("Main", 1);
    std::mutex orderMutex;
    std::vector<int> postedOrder;
    std::vector<int> runOrder;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const int tag = t * 1000 + i;
                // Post under the same lock that records the order, so the
                // recorded order is the order in which the queue took them.
                std::lock_guard<std::mutex> lock(orderMutex);
                postedOrder.push_back(tag);
                queue.post([&, tag] {
                    // `fetch_add` returns the count before this task joined. A non-zero value
                    // means another task was running at the same moment.
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    // Yielding in the middle of the task widens the window in which an overlapping
                    // task would show.
                    std::this_thread::yield();
                    // `runOrder` has no lock of its own; the comparison below holds only because
                    // tasks never run at the same time.
                    runOrder.push_back(tag);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& p : posters)
        p.join();
    drain(queue);

    EXPECT_FALSE(overlapped);
    EXPECT_EQ(runOrder, postedOrder);
}

TEST(DispatchQueue, SizeCountsOnlyPendingTasksAndDropPendingDiscardsThem)
{
    DispatchQueue queue("StreamQueue", 1);
    EXPECT_EQ(queue.size(), 0u);

    Gate gate;
    std::atomic<int> ran{0};
    queue.post(gate.blocker());
    gate.entered.get_future().wait();
    // While the blocker runs, `size()` must read 0, because it counts only tasks still waiting.
    EXPECT_EQ(queue.size(), 0u) << "the running task is not pending";

    const DispatchQueue::Task counted = [&ran] { ++ran; };
    for (int i = 0; i < 3; ++i)
        queue.post(counted);  // the copying form
    EXPECT_EQ(queue.size(), 3u);

    // Only the three waiting tasks go; the blocker keeps running until released.
    queue.dropPending();
    EXPECT_EQ(queue.size(), 0u);
    gate.release.set_value();
    // Had the three survived, they would run before the drain marker, so `ran` would be 3 here.
    drain(queue);
    EXPECT_EQ(ran, 0) << "dropped tasks must never run";
}

// The queue is destroyed on another thread because destruction waits for the running task, and
// that task is released only after `reset()` has begun. The 50 ms sleep lets a destructor that did
// not wait be seen as `runningFinished` still false.
TEST(DispatchQueue, DestructionWaitsForTheRunningTaskAndRunsNoPendingOne)
{
    Gate gate;
    std::atomic<bool> runningFinished{false};
    std::atomic<int> pendingRan{0};
    auto queue = std::make_unique<DispatchQueue>("Main", 1);
    queue->post([&] {
        gate.entered.set_value();
        gate.released.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        runningFinished = true;
    });
    for (int i = 0; i < 5; ++i)
        queue->post([&pendingRan] { ++pendingRan; });
    gate.entered.get_future().wait();

    std::thread destroyer([&queue] { queue.reset(); });
    gate.release.set_value();
    destroyer.join();
    EXPECT_TRUE(runningFinished);
    EXPECT_EQ(pendingRan, 0);
}

// A queue with zero workers stores and counts tasks, then discards them on destruction. `drain` is
// not used because it would never return here.
TEST(DispatchQueue, WithoutWorkersAcceptsTasksAndNeverRunsThem)
{
    std::atomic<int> ran{0};
    {
        DispatchQueue queue("idle", 0);
        for (int i = 0; i < 3; ++i)
            queue.post([&ran] { ++ran; });
        EXPECT_EQ(queue.size(), 3u);
    }
    EXPECT_EQ(ran, 0);
}

// Both a `std::exception`, logged with its message, and a thrown int, logged as "unknown
// exception", leave the worker alive for the third task.
TEST(DispatchQueue, FailingTaskIsLoggedAndTheNextTaskRuns)
{
    testsupport::LogCapture log;
    DispatchQueue queue("Main", 1);
    std::atomic<int> ran{0};
    queue.post([] { throw std::runtime_error("unexpected signalling input"); });
    queue.post([] { throw 42; });
    queue.post([&ran] { ++ran; });
    drain(queue);

    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(log.contains(tarvex::level::err, "unexpected signalling input"));
    EXPECT_TRUE(log.contains(tarvex::level::err, "unknown exception"));
}

// Each step posts the next from inside the worker, 100 posts in all before `done` is set. Posting
// from the running task must not block on the queue itself.
TEST(DispatchQueue, TaskMayPostItsOwnSuccessor)
{
    DispatchQueue queue("StreamQueue", 1);
    std::promise<int> done;
    std::function<void(int)> step = [&](int n) {
        if (n == 100)
            done.set_value(n);
        else
            queue.post([&step, n] { step(n + 1); });
    };
    queue.post([&step] { step(0); });
    EXPECT_EQ(done.get_future().get(), 100);
}
