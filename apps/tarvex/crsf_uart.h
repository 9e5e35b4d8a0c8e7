#pragma once
// The CRSF serial link to the flight controller or transmitter module: a read
// thread hands the raw bytes to a callback; a sender thread repeats the newest
// RC channels frame every 10 to 12 ms while pushes keep coming less than
// 500 ms apart, and otherwise writes a CRSF heartbeat every pass (2 ms).

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "flight_link_io.h"
#include "mavlink_uart.h"

class CRSFUart : public UART {
public:
    CRSFUart(const std::string& path, int baud);
    ~CRSFUart() override;

    void setOnReadyCallback(SerialBytesCallback callback);
    // Starts the read and sender threads once.
    void try_start();
    // Queues a copy of an RC channels frame.
    void push(const crsf_channels_t_frame_s& frame);

private:
    void readLoop();
    void sendLoop();

    std::mutex m_queue_mutex;
    std::thread m_read_thread;
    std::thread m_send_thread;
    std::atomic<bool> m_running{false};
    SerialBytesCallback m_callback;
    const float m_send_interval_ms = 10.0f;
    const float m_stale_after_ms = 500.0f;
    std::chrono::steady_clock::time_point m_last_push{};
    const std::size_t m_keep = 1;
    std::deque<crsf_channels_t_frame_s> m_queue;
};
