#include "mavlink_uart.h"

#include <chrono>
#include <exception>

#include "timed_counter_log.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

void readIntoCallback(UART& port, unsigned char* buffer, unsigned size, const SerialBytesCallback& callback,
                      const char* error_line)
{
    const int count = port.read(buffer, size);
    if (count <= 0) {
        Logger::log(level::err, "%s", error_line);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return;
    }
    if (callback)
        callback(buffer, count);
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
    try {
        while (tarvex::Globals::m_threads_started)
            readIntoCallback(*this, buffer, sizeof buffer, m_callback, "MavlinkUart Read error");
        m_running = false;
        if (!isOpen())
            Logger::log(level::err, "Closed UART");
    } catch (const std::exception& e) {
        Logger::log(level::err, "FC connection error: %s", e.what());
    }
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
    write(m_frame, length);
}
