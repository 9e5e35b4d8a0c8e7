#pragma once
// The MAVLink serial link to the flight controller: a read thread hands the
// raw bytes to a callback, and send() writes one frame per write call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "flight_link_io.h"
#include "tarvex/timed_counter.h"

using SerialBytesCallback = std::function<void(unsigned char*, int)>;

// One read of a bridge's port: the bytes go to the callback when one is set;
// a read that yields nothing (the port's 1 s time-out) or fails logs
// `error_line` and pauses 1 s (less when the program stops); after a failed
// read (device gone or hung up) the port is reopened, so a flight controller
// that comes back under the same name is read again.
void readIntoCallback(UART& port, unsigned char* buffer, unsigned size, const SerialBytesCallback& callback,
                      const char* error_line);

// Runs one pass of a bridge thread's loop; an exception it throws is logged
// as "<thread_name>: <what>" and followed by a pause, and the loop goes on.
void runPass(const char* thread_name, const std::function<void()>& pass);

class MavlinkUart : public UART {
public:
    // Opens and configures the port; throws std::runtime_error when it cannot.
    MavlinkUart(const std::string& path, int baud);
    ~MavlinkUart() override;

    void setOnReadyCallback(SerialBytesCallback callback);
    // Starts the read thread once.
    void try_start();
    // Writes the frame in the record's version; nothing on a closed port.
    void send(const mavlink_message_t* msg);

private:
    void readLoop();

    std::mutex m_write_mutex;
    std::thread m_read_thread;
    std::atomic<bool> m_running{false};
    SerialBytesCallback m_callback;
    // Guarded by the write mutex.
    std::optional<TimedCounter> m_send_counter;
    unsigned char m_frame[MAVLINK_MAX_PACKET_LEN];
};
