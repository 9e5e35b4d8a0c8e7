#include "stream.h"

#include <chrono>

#include "dispatch_queue.h"
#include "stream_source.h"

std::uint64_t nowMicroseconds()
{
    // Monotonic: a wall-clock step (an NTP or GPS correction in flight) must
    // neither stall the stream nor release every pending sample at once.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

Stream::Stream(std::shared_ptr<StreamSource> video, std::shared_ptr<StreamSource> audio)
    : m_queue(std::make_unique<DispatchQueue>("StreamQueue", 1)), m_audio(std::move(audio)), m_video(std::move(video))
{
}

Stream::~Stream()
{
    {
        std::lock_guard lock(m_mutex);
        stop();
    }
    // A step may still be waiting for the camera with the mutex released.
    m_video->interrupt();
    m_audio->interrupt();
    m_queue.reset();
    m_handler.reset();
}

void Stream::start()
{
    std::lock_guard lock(m_mutex);
    if (m_running)
        return;
    m_running = true;
    ++m_run;
    m_startTime = nowMicroseconds();
    m_videoSent = false;
    m_audio->start();
    m_video->start();
    post(m_run);
}

void Stream::stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_queue->dropPending();
    m_audio->stop();
    m_video->stop();
    m_wake.notify_all();
}

void Stream::onSample(SampleHandler handler)
{
    m_handler = std::move(handler);
}

std::string Stream::videoFault() const
{
    return m_video->fault();
}

void Stream::post(std::uint64_t run)
{
    m_queue->post([this, run] { sendSample(run); });
}

void Stream::sendSample(std::uint64_t run)
{
    std::unique_lock lock(m_mutex);
    if (!live(run))
        return;
    if (m_videoSent) {
        // The camera's next packet, waited for without the mutex (a viewer
        // becoming ready is not held up by a silent camera) and no longer
        // than until the next audio sample is due: audio keeps its own clock
        // whatever the camera does.
        const std::uint64_t wait = untilDue(m_audio->getSampleTime());
        lock.unlock();
        const bool loaded = m_video->loadNextSampleWithin(wait);
        lock.lock();
        if (!live(run))
            return;
        if (loaded) {
            m_videoSent = false;
        } else if (untilDue(m_audio->getSampleTime()) > 0) {
            post(run);  // a receive error cut the wait short
            return;
        }
    }
    StreamSourceType type = StreamSourceType::Audio;
    auto source = m_videoSent ? m_audio : prepareForSample(lock, run, type);
    if (!source)
        return;
    m_handler(type, source->getSampleTime(), source->getSample());
    if (source == m_video)
        m_videoSent = true;  // the next step loads its successor
    else
        source->loadNextSample();
    if (live(run))
        post(run);
}

bool Stream::live(std::uint64_t run) const
{
    return m_running && run == m_run;
}

std::uint64_t Stream::untilDue(std::uint64_t sampleTime) const
{
    const std::uint64_t elapsed = nowMicroseconds() - m_startTime;
    return sampleTime > elapsed ? sampleTime - elapsed : 0;
}

std::shared_ptr<StreamSource> Stream::prepareForSample(std::unique_lock<std::mutex>& lock, std::uint64_t run,
                                                       StreamSourceType& type)
{
    const bool audioFirst = m_audio->getSampleTime() < m_video->getSampleTime();
    auto source = audioFirst ? m_audio : m_video;
    type = audioFirst ? StreamSourceType::Audio : StreamSourceType::Video;
    const std::uint64_t due = source->getSampleTime();
    const std::uint64_t now = nowMicroseconds();
    if (due > now - m_startTime) {
        const auto wait = static_cast<std::uint32_t>(m_startTime + due - now);
        m_wake.wait_for(lock, std::chrono::microseconds(wait), [&] { return !m_running || run != m_run; });
        if (!m_running || run != m_run)
            return nullptr;
    }
    return source;
}
