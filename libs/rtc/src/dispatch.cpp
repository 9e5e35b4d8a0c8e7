#include "impl/dispatch.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <thread>
#include <vector>

#include "impl/log.hpp"

namespace rtc::impl {
namespace {

constexpr unsigned kThreads = 4;
constexpr int kTasksPerTurn = 16;

class ThreadPool {
public:
    ThreadPool()
    {
        OPENSSL_init_ssl(0, nullptr);  // its clean-up at exit then runs after these threads ended
        for (unsigned i = 0; i < kThreads; ++i)
            m_threads.emplace_back([this] {
                pthread_setname_np(pthread_self(), "rtc-pool");  // for top -H and the benchmarks
                run();
                OPENSSL_thread_stop();  // user callbacks may use OpenSSL
            });
    }

    // The one end of the pool and of the threads beside it, in an order in
    // which nothing is freed while another thread can still post into it:
    // their loops end, then the pool's threads, then what the loops own.
    ~ThreadPool()
    {
        std::vector<std::unique_ptr<CallbackSource>> sources;
        {
            std::lock_guard lock(m_mutex);
            sources.swap(m_sources);
        }
        for (auto& source : sources)
            source->stopThread();
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            dropped.swap(m_tasks);
        }
        m_wake.notify_all();
        for (auto& t : m_threads)
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        // Unlocked: a dropped task may hold the last reference to a socket,
        // whose close posts to its loop and to this pool.
        dropped.clear();
        sources.clear();
    }

    CallbackSource& keep(std::unique_ptr<CallbackSource> source)
    {
        std::lock_guard lock(m_mutex);
        m_sources.push_back(std::move(source));
        return *m_sources.back();
    }

    // False once the pool is stopping; the task is then dropped.
    bool post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return false;
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
        return true;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_stopping)
                return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // whatever it captured goes on this thread, unlocked
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::vector<std::unique_ptr<CallbackSource>> m_sources;
    std::vector<std::thread> m_threads;
};

ThreadPool& pool()
{
    static ThreadPool instance;
    return instance;
}

// A queue's turn on the pool. If the pool drops it unrun (at exit), the
// queue drops its tasks too: they hold the objects that hold the queue.
class DrainTurn {
public:
    explicit DrainTurn(std::shared_ptr<SerialQueue> queue) : m_queue(std::move(queue)) {}
    DrainTurn(DrainTurn&& other) noexcept : m_queue(std::move(other.m_queue)), m_ran(other.m_ran) {}
    DrainTurn(const DrainTurn& other) : m_queue(other.m_queue), m_ran(true) {}  // only the original drops
    ~DrainTurn()
    {
        if (m_queue && !m_ran)
            m_queue->stop();
    }
    void operator()()
    {
        m_ran = true;
        m_queue->drainTurn();
    }

private:
    std::shared_ptr<SerialQueue> m_queue;
    bool m_ran = false;
};

void schedule(const std::shared_ptr<SerialQueue>& queue)
{
    if (!pool().post(DrainTurn(queue)))
        queue->stop();
}

}  // namespace

void startCallbackPool()
{
    pool();
}

CallbackSource& keepBesideCallbackPool(std::unique_ptr<CallbackSource> source)
{
    return pool().keep(std::move(source));
}

std::shared_ptr<SerialQueue> SerialQueue::create()
{
    startCallbackPool();  // before any queue, so that it outlives them at exit
    return std::shared_ptr<SerialQueue>(new SerialQueue());
}

void SerialQueue::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_tasks.push_back(std::move(task));
        if (m_scheduled)
            return;
        m_scheduled = true;
    }
    schedule(shared_from_this());
}

void SerialQueue::stop()
{
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    dropped.swap(m_tasks);
}

void SerialQueue::drainTurn()
{
    for (int i = 0; i < kTasksPerTurn; ++i) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty()) {
                m_scheduled = false;
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            log(LogLevel::Error, "Exception in callback: %s", e.what());
        } catch (...) {
            log(LogLevel::Error, "Unknown exception in callback");
        }
    }
    schedule(shared_from_this());
}

unsigned callbackThreads()
{
    return kThreads;
}

}  // namespace rtc::impl
