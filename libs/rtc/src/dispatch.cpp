#include "impl/dispatch.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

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
                run();
                OPENSSL_thread_stop();  // user callbacks may use OpenSSL
            });
    }

    ~ThreadPool()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_tasks.clear();
        }
        m_wake.notify_all();
        for (auto& t : m_threads)
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
    }

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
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
    std::vector<std::thread> m_threads;
};

ThreadPool& pool()
{
    static ThreadPool instance;
    return instance;
}

}  // namespace

std::shared_ptr<SerialQueue> SerialQueue::create()
{
    pool();  // started before any queue so that it outlives them at exit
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
    pool().post([self = shared_from_this()] { self->drain(); });
}

void SerialQueue::stop()
{
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    dropped.swap(m_tasks);
}

void SerialQueue::drain()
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
    pool().post([self = shared_from_this()] { self->drain(); });
}

unsigned callbackThreads()
{
    return kThreads;
}

}  // namespace rtc::impl
