/*
 * Runs a background worker that, while listening, calls the provider about once a second with the
 * stored BitrateInfo under m_mutex, so lastBitrateInfo reads what a whole call left. startListen
 * and stopListen are serialized by m_control and share m_running with the worker. A stop waits up
 * to two seconds, and a worker still busy then is collected by the next start or by the
 * destructor.
 */
#include "tarvex/adaptive_bitrate_listener.h"

#include <chrono>
#include <exception>
#include <thread>

#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopWait = 2s;
constexpr int kSleepSlices = 10;
constexpr auto kSlice = 100ms;

}  // namespace

AdaptiveBitrateListener::~AdaptiveBitrateListener()
{
    stopListen();
    // Waits without limit, unlike stopListen, because the worker still uses this object.
    std::lock_guard<std::mutex> control(m_control);
    if (m_worker.valid())
        m_worker.wait();  // the provider must outlive its last call
}

void AdaptiveBitrateListener::onCalculated(Provider provider)
{
    m_callback = std::move(provider);
}

AdaptiveBitrateListener::BitrateInfo AdaptiveBitrateListener::lastBitrateInfo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastBitrateInfo;
}

bool AdaptiveBitrateListener::collectWorker(std::chrono::milliseconds wait)
{
    // True when there is no worker or it has finished; get then logs anything the worker threw and
    // leaves the future empty.
    if (!m_worker.valid())
        return true;
    if (m_worker.wait_for(wait) != std::future_status::ready)
        return false;
    try {
        m_worker.get();
    } catch (const std::exception& e) {
        Logger::log(level::err, "%s", e.what());
    } catch (...) {
        Logger::log(level::err, "Bitrate worker ended by an unknown exception");
    }
    return true;
}

void AdaptiveBitrateListener::startListen()
{
    std::lock_guard<std::mutex> control(m_control);
    if (m_running.load())
        return;
    // A worker left behind by a timed-out stop still sees the flag: it must
    // be gone before the flag is raised again.
    if (!collectWorker(kStopWait)) {
        Logger::log(level::warn, "Previous bitrate worker still busy; listener not started");
        return;
    }
    if (m_running.exchange(true))
        return;
    m_worker = std::async(std::launch::async, [this] { run(); });
}

void AdaptiveBitrateListener::stopListen()
{
    std::lock_guard<std::mutex> control(m_control);
    if (!m_running.exchange(false))
        return;
    if (!m_worker.valid())
        return;
    if (!collectWorker(kStopWait))
        Logger::log(level::warn, "Timeout waiting for async task to complete");
}

void AdaptiveBitrateListener::run()
{
    while (m_running.load()) {
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_callback) {
                m_callback(m_lastBitrateInfo);
                Logger::log(level::debug, "Updated Bitrate: available: %i, incoming: %i",
                            static_cast<int>(m_lastBitrateInfo.available),
                            static_cast<int>(m_lastBitrateInfo.incoming));
            }
        } catch (const std::exception& e) {
            Logger::log(level::err, "%s", e.what());
        }
        // Ten 100 ms slices instead of one 1 s sleep, so a stop is noticed within about 100 ms.
        for (int i = 0; i < kSleepSlices && m_running.load(); ++i)
            std::this_thread::sleep_for(kSlice);
    }
}
