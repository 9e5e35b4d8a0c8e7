#include "mavlink_uart.h"

#include <chrono>
#include <exception>

#include "run_flag_sleep.h"
#include "timed_counter_log.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

void readIntoCallback(UART& port, unsigned char* buffer, unsigned size, const SerialBytesCallback& callback,
                      const char* error_line)
{
    const int count = port.read(buffer, size);
    if (count > 0) {
        if (callback)
            callback(buffer, count);
        return;
    }
    Logger::log(level::err, "%s", error_line);
    sleepWhileRunning(std::chrono::seconds(1));
    // A flight controller that reset (a USB device re-enumerated under the
    // same name) or a port that failed: open the configured path afresh,
    // once a pass, until it answers.
    if (count < 0 && tarvex::Globals::m_threads_started)
        port.reopen();
}

void runPass(const char* thread_name, const std::function<void()>& pass)
{
    try {
        pass();
    } catch (const std::exception& e) {
        Logger::log(level::err, "%s: %s", thread_name, e.what());
        sleepWhileRunning(std::chrono::seconds(1));
    }
}

MavlinkUart::MavlinkUart(const std::string& path, int baud) : UART(path, baud) {}

MavlinkUart::~MavlinkUart()
{
    if (m_read_thread.joinable())
        m_read_thread.join();
    m_callback = nullptr;
}

void MavlinkUart::setOnReadyCallback(SerialBytesCallback callback)
{
    m_callback = std::move(callback);
}

void MavlinkUart::try_start()
{
    if (m_running.exchange(true))
        return;
    m_read_thread = std::thread([this] { readLoop(); });
}

void MavlinkUart::readLoop()
{
    Logger::log(level::debug, "RecvFromFC started");
    unsigned char buffer[560] = {};
    // An exception of one pass (from the parser or the fan-out behind the
    // callback) loses that pass only: the link to the aircraft goes on.
    while (tarvex::Globals::m_threads_started)
        runPass("FC connection error",
                [&] { readIntoCallback(*this, buffer, sizeof buffer, m_callback, "MavlinkUart Read error"); });
    m_running = false;
    if (!isOpen())
        Logger::log(level::err, "Closed UART");
    Logger::log(level::debug, "RecvFromFC stopped");
}

void MavlinkUart::send(const mavlink_message_t* msg)
{
    std::lock_guard<std::mutex> lock(m_write_mutex);
    if (!isOpen())
        return;
    if (!m_send_counter)
        m_send_counter.emplace("SendToFC", 1000);
    checkTimedCounter(*m_send_counter);
    const unsigned length = mavlink_msg_to_send_buffer(m_frame, msg);
    // Waits at most the port's write time-out: a flight controller that
    // stopped reading loses the frame (counted by the port), not the link.
    write(m_frame, length);
}
