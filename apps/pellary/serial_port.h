#pragma once
// The modem's AT port: one process-wide file descriptor with the mutex that
// guards it, the poll and running flags of the reader thread, and the I/O
// table through which the AT parser reaches them.

#include <atomic>

#include "sat_parser.h"

// Opens and configures a serial port (raw, 8N1); the descriptor, or -1.
int open_serial_port(const char* path, int speed);

// The port the I/O table reads and writes (a descriptor the caller owns).
void set_port_fd(int fd);
// Closes the port the I/O table uses; reads and writes fail until the next
// set_port_fd.
void close_port();

// Wait at most timeout_ms milliseconds. serial_read: bytes read, 0 when
// nothing arrived, negative on an I/O error or a hung-up port. serial_write:
// all of len, or negative when the port fails or stays full.
int serial_read(void* buf, int len, int timeout_ms);
int serial_write(const void* buf, int len, int timeout_ms);

extern std::atomic<bool> g_poll_enabled;  // the reader thread owns the parsing
extern std::atomic<bool> g_running;       // nothing clears it but a failed start-up

extern const sat_io kPortIo;
