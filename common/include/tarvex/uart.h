#pragma once
// A serial port in raw 8-bit mode at any integer baud rate (TCSETS2 with
// BOTHER, e.g. 420000 for CRSF). A read returns what is there as soon as one
// byte arrived, or 0 after 1 s of silence; a write sends the whole buffer
// within the write time-out or gives up, and the far end never gets a later
// write after part of an earlier one. A constructed UART is open and
// configured; the constructor throws std::runtime_error ("UART open error",
// "UART reconfigure error") otherwise and leaves nothing open behind.
//
// One thread may read while others write. The descriptor is non-blocking, so
// a far end that stops reading never holds a writer longer than the
// time-out. open, close and reopen must come from the reading thread (or
// while nobody reads): they exclude writers, not a read in progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex/device.h"

class UART : public Device {
public:
    // How long a write may wait for the far end to take more of its bytes.
    static constexpr std::chrono::milliseconds kWriteTimeout{100};

    UART(std::string path, int baud);
    UART(const UART&) = delete;
    UART& operator=(const UART&) = delete;

    // The new descriptor, negative on failure. Close-on-exec.
    int open() override;
    // 0, or the negative result of close(2) (the descriptor is then kept).
    int close() override;
    // -1 when closed or when the terminal refuses the settings, else 0.
    int reconfigure() override;
    bool isOpen() override;
    // Byte count as soon as bytes are there, 0 after the 1 s time-out, -1 on
    // error, on a closed port and once the device hung up (gone, or its far
    // side closed): then only reopen() brings it back.
    int read(void* buf, unsigned size) override;
    // Writes all of `len` bytes (retrying short and interrupted writes):
    // `len`, or -1 on error. A write the far end takes nothing of for
    // kWriteTimeout gives -1 with errno ETIMEDOUT and is counted, and logged
    // at most once a second while it lasts. Each write reaches the far end
    // whole or not at all: the rest of one given up part-way is kept (at most
    // one write's length) and goes out before anything else, and while it
    // cannot, later writes are dropped whole; closing the port forgets it.
    int write(const void* data, unsigned len) override;
    // Closes the port and opens and configures the same path again: 0 once
    // it answers, -1 (port closed) otherwise.
    int reopen();
    // Writes that ran into the time-out since the port was made.
    std::uint64_t droppedWrites() const { return m_dropped.load(); }
    // Closes the port.
    ~UART() override;

private:
    void countDropped();
    // Counts a write given up on the time-out; -1 with errno kept.
    int giveUp();
    // How many of `len` bytes the far end took before an error or the
    // time-out (errno says which).
    unsigned sendWithinTimeout(int fd, const unsigned char* bytes, unsigned len);

    std::atomic<int> m_fd{-1};
    std::string m_path;
    int m_baud;
    // Held by writers and by whatever changes the descriptor, so a writer
    // never writes to a descriptor number closed (and reused) under it.
    std::mutex m_fd_mutex;
    std::atomic<std::uint64_t> m_dropped{0};
    // Guarded by m_fd_mutex.
    std::vector<unsigned char> m_unsent_tail;
    std::uint64_t m_dropped_logged = 0;
    std::chrono::steady_clock::time_point m_drop_logged_at{};
};
