#pragma once
// Asks a provider callback for the current bitrate about once a second on a
// worker of its own. stopListen() waits at most 2 s; a worker still inside
// a slow provider call then finishes on its own, and the next startListen()
// waits (bounded) for it rather than running two workers.

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "tarvex/adaptive_bitrate_controller.h"

class AdaptiveBitrateListener {
public:
    using BitrateInfo = AdaptiveBitrateController::BitrateInfo;
    using Provider = std::function<void(BitrateInfo&)>;

    AdaptiveBitrateListener() = default;
    ~AdaptiveBitrateListener();  // stops, then waits for the worker's end

    AdaptiveBitrateListener(const AdaptiveBitrateListener&) = delete;
    AdaptiveBitrateListener& operator=(const AdaptiveBitrateListener&) = delete;

    void startListen();
    void stopListen();
    BitrateInfo lastBitrateInfo() const;
    // Set before startListen(); takes no lock.
    void onCalculated(Provider provider);

private:
    void run();
    // Collects a finished worker's outcome; false when it is still running
    // after `wait`.
    bool collectWorker(std::chrono::milliseconds wait);

    std::atomic<bool> m_running{false};
    std::future<void> m_worker;
    mutable std::mutex m_mutex;
    Provider m_callback;
    BitrateInfo m_lastBitrateInfo;
    std::mutex m_control;  // start and stop, which both touch m_worker
};
