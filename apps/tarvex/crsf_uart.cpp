/*
 * Runs the CRSF serial bridge. try_start launches a read thread that hands each chunk read to the
 * callback, and a sender thread that, on each pass under the queue mutex, picks the queued
 * channels frame when the send interval has passed and pushes are recent, or marks a heartbeat due
 * once pushes stop. The writes then happen outside the lock. Both loops end when the global run
 * flag drops, and the destructor joins them.
 */
#include "crsf_uart.h"

#include <cmath>
#include <optional>

#include "tarvex/globals.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

float wholeMsSince(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now)
{
    // Integer division truncates to whole milliseconds: 1,999,999 ns gives 1.
    return static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count() / 1000000);
}

}  // namespace

CRSFUart::CRSFUart(const std::string& path, int baud) : UART(path, baud) {}

CRSFUart::~CRSFUart()
{
    // The join waits until the run flag is down.
    if (m_read_thread.joinable())
        m_read_thread.join();
    if (m_send_thread.joinable())
        m_send_thread.join();
    m_queue.clear();
    m_callback = nullptr;
}

void CRSFUart::setOnReadyCallback(SerialBytesCallback callback)
{
    m_callback = std::move(callback);
}

void CRSFUart::try_start()
{
    if (m_running)
        return;
    m_read_thread = std::thread([this] { readLoop(); });
    m_send_thread = std::thread([this] { sendLoop(); });
    m_running = true;
}

void CRSFUart::push(const crsf_channels_t_frame_s& frame)
{
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    m_queue.push_back(frame);
    // Marks how fresh the queue is; the sender stops repeating frames 500 ms after the last push.
    m_last_push = std::chrono::steady_clock::now();
}

void CRSFUart::readLoop()
{
    unsigned char buffer[64];
    while (tarvex::Globals::m_threads_started)
        runPass("CRSF read error",
                [&] { readIntoCallback(*this, buffer, sizeof buffer, m_callback, "CRSFUart Read error"); });
}

void CRSFUart::sendLoop()
{
    auto last_sent = std::chrono::steady_clock::now();
    // The heartbeat address is read once, when the sender thread starts.
    const std::uint8_t address = CrsfSettings::modeToCrsfAddr(tarvex::Globals::m_parameters.crsfMode());
    const int interval = static_cast<int>(std::lround(m_send_interval_ms));
    // With the 10 ms interval, interval is 10 and each pass pauses 2 ms.
    const auto pause = std::chrono::milliseconds(interval / 4);

    while (tarvex::Globals::m_threads_started) {
        runPass("CRSF send error", [&] {
            // What to write is chosen under the queue mutex and written after
            // it: a module that stops reading must not hold up the pushes.
            std::optional<crsf_channels_t_frame_s> channels;
            bool heartbeat_due = false;
            {
                std::lock_guard<std::mutex> lock(m_queue_mutex);
                const auto now = std::chrono::steady_clock::now();
                const float since_push = wholeMsSince(m_last_push, now);
                const float since_sent = wholeMsSince(last_sent, now);
                bool skip_heartbeat = false;
                // With the port closed, nothing is written and no heartbeat goes out this pass,
                // but last_sent still moves on.
                if (!m_queue.empty() && since_sent >= m_send_interval_ms && since_push < m_stale_after_ms) {
                    if (isOpen())
                        channels = m_queue.front();
                    else
                        skip_heartbeat = true;
                    last_sent = now;
                }
                // A queue never pushed to keeps m_last_push at the clock's epoch, so a heartbeat
                // is due on every pass from the start.
                heartbeat_due = !skip_heartbeat && since_push >= m_stale_after_ms;
                // Keeps at most the newest frame, so a stalled module never sees a backlog.
                while (m_queue.size() > m_keep)
                    m_queue.pop_front();
            }
            if (channels)
                write(&*channels, sizeof(crsf_channels_t_frame_s));
            if (heartbeat_due && isOpen()) {
                crsf_heartbeat_t_frame_s heartbeat{};
                make_crsf_heartbeat(&heartbeat, address);
                write(&heartbeat, sizeof heartbeat);
            }
        });
        // A pause below 1 ms (interval under 4) is skipped.
        if (interval >= 4)
            std::this_thread::sleep_for(pause);
    }
}
