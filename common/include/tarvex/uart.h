#pragma once
// A serial port in raw 8-bit mode at any integer baud rate (TCSETS2 with
// BOTHER, e.g. 420000 for CRSF). A read returns what is there as soon as one
// byte arrived, or 0 after 1 s of silence; a write sends the whole buffer.
// A constructed UART is open and configured; the constructor throws
// std::runtime_error ("UART open error", "UART reconfigure error") otherwise
// and leaves nothing open behind.

#include <string>

#include "tarvex/device.h"

class UART : public Device {
public:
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
    // One read(2): byte count, 0 after the 1 s time-out, -1 on error.
    int read(void* buf, unsigned size) override;
    // Writes all of `len` bytes (retrying short and interrupted writes):
    // `len`, or -1 on error.
    int write(const void* data, unsigned len) override;
    // Closes the port.
    ~UART() override;

private:
    int m_fd = -1;
    std::string m_path;
    int m_baud;
};
