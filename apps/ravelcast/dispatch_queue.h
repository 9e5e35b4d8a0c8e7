#pragma once
// A named first-in first-out task queue with a fixed set of worker threads.
// With one worker (the only use in the streamer) tasks run strictly one after
// another in the order they were posted. A task that throws is logged and the
// worker goes on with the next one. Destruction stops the workers after the
// task they are running; pending tasks are dropped unrun.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

class DispatchQueue final {
public:
    using Task = std::function<void()>;

    DispatchQueue(std::string name, std::size_t threadCount = 1);
    ~DispatchQueue();

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    void post(Task&& task);
    void post(const Task& task);
    // Tasks posted and not yet taken by a worker.
    std::size_t size() const;
    // Discards every pending task; a running task goes on.
    void dropPending();

    const std::string& name() const { return m_name; }

private:
    void workerLoop();

    std::string m_name;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::queue<Task> m_pending;
    std::condition_variable m_wakeUp;
    bool m_stop = false;
};
