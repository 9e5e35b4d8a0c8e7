#include "dispatch_queue.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <exception>
#include <utility>

#include "tarvex/logger.h"

DispatchQueue::DispatchQueue(std::string name, std::size_t threadCount) : m_name(std::move(name))
{
    // Tasks make DTLS certificates, which leave OpenSSL state in a worker.
    // Initialised (configuration included) before the workers, OpenSSL's
    // clean-up at exit runs after a program-wide queue has ended them, so
    // each releases its state as it ends.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    m_workers.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i)
        m_workers.emplace_back([this] {
            // The queue's name on its threads (Linux keeps 15 characters),
            // for top -H and the benchmarks.
            pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
            workerLoop();
            OPENSSL_thread_stop();
        });
}

DispatchQueue::~DispatchQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wakeUp.notify_all();
    for (auto& worker : m_workers)
        if (worker.joinable())
            worker.join();
}

void DispatchQueue::post(Task&& task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push(std::move(task));
    }
    m_wakeUp.notify_one();
}

void DispatchQueue::post(const Task& task)
{
    post(Task(task));
}

std::size_t DispatchQueue::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

void DispatchQueue::dropPending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::queue<Task>().swap(m_pending);
}

void DispatchQueue::workerLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wakeUp.wait(lock, [this] { return m_stop || !m_pending.empty(); });
        if (m_stop)
            return;
        Task task = std::move(m_pending.front());
        m_pending.pop();
        lock.unlock();
        // Signalling and sample tasks can throw on unexpected input; one bad
        // message must not end the worker and with it every later task.
        try {
            task();
        } catch (const std::exception& e) {
            tarvex::Logger::log(tarvex::level::err, "%s: task failed: %s", m_name.c_str(), e.what());
        } catch (...) {
            tarvex::Logger::log(tarvex::level::err, "%s: task failed with an unknown exception", m_name.c_str());
        }
        // Destroy the task (and whatever it captured) outside the lock.
        task = nullptr;
        lock.lock();
    }
}
