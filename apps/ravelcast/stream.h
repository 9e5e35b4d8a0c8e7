#pragma once
// Pumps the samples of a video and an audio source in time order to one
// sample handler, one sample per step of its own single-worker queue, each
// sent when it is due on the monotonic clock since start(). Waiting for the
// camera's next packet ends when the next audio sample falls due, so audio
// flows at its own pace while the camera is slow or silent. The stream's
// mutex is held for a step except while it waits: for a sample to fall due,
// or for the camera, so start() and destruction never wait on the camera.
// Destruction ends the pump within a fraction of a second.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "rtc/common.hpp"

class DispatchQueue;
class StreamSource;

// The monotonic clock in microseconds (steps of the wall clock leave it be).
std::uint64_t nowMicroseconds();

class Stream : public std::enable_shared_from_this<Stream> {
public:
    enum class StreamSourceType : int { Audio = 0, Video = 1 };
    using SampleHandler = std::function<void(StreamSourceType, std::uint64_t, rtc::binary)>;

    Stream(std::shared_ptr<StreamSource> video, std::shared_ptr<StreamSource> audio);
    virtual ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void start();
    // Called with the stream's mutex held: from the sample handler, on the
    // pump's own thread.
    void stop();
    void onSample(SampleHandler handler);
    bool isRunning() const { return m_running; }
    // What keeps the video source from delivering, for the status lines;
    // empty when nothing does.
    std::string videoFault() const;

private:
    void sendSample(std::uint64_t run);
    // The source whose sample is next, once it is due; empty when the run
    // ended while waiting.
    std::shared_ptr<StreamSource> prepareForSample(std::unique_lock<std::mutex>& lock, std::uint64_t run,
                                                   StreamSourceType& type);
    void post(std::uint64_t run);
    // This run is still the current one.
    bool live(std::uint64_t run) const;
    // Microseconds until a sample of this time is due; 0 when it is.
    std::uint64_t untilDue(std::uint64_t sampleTime) const;

    std::uint64_t m_startTime = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::unique_ptr<DispatchQueue> m_queue;
    std::atomic<bool> m_running{false};
    // Counts start()s: a step of an earlier run posts no successor.
    std::uint64_t m_run = 0;
    // The video sample in hand went out; the next step waits for another.
    bool m_videoSent = false;
    std::shared_ptr<StreamSource> m_audio;
    std::shared_ptr<StreamSource> m_video;
    rtc::synchronized_callback<StreamSourceType, std::uint64_t, rtc::binary> m_handler;
};
