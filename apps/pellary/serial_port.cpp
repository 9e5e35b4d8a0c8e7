/*
 * Holds the one process-wide serial descriptor with the mutex that guards it, and supplies the
 * read, write, lock, poll and wait functions gathered in the kPortIo table. open_serial_port
 * configures a raw 8N1 descriptor; set_port_fd installs it under the mutex and close_port closes
 * it, after which serial_read and serial_write return -1. Each read or write first waits with
 * select until the descriptor is ready or the timeout runs out, then does one nonblocking read, or
 * keeps writing until every byte is out. The poll flag is a shared atomic that the table's enable,
 * disable and query functions set and report.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

// Set and cleared through poll_enable and poll_disable in the table; poll_enabled reports it as 1
// or 0.
std::atomic<bool> g_poll_enabled{false};
std::atomic<bool> g_running{true};

namespace {

// -1 means no port: serial_read and serial_write return -1 at once while it is negative.
int g_fd = -1;
std::mutex g_port_mutex;

// Any rate not listed falls back to B115200, so a request for 4800 opens at 115200.
speed_t baud_constant(int speed)
{
    switch (speed) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B115200;
    }
}

// Waits until the port is readable or writable; 1 ready, 0 timed out, -1 failed.
int wait_ready(bool for_write, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    // A zero or negative timeout makes the deadline now, so select polls once with a zero timeval.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        // The time left is recomputed on each pass, so an interrupted select does not start the
        // full timeout again; past the deadline tv stays zero. Example: 250 ms with 100 ms spent
        // leaves 150000 us, giving tv_sec 0 and tv_usec 150000.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
        timeval tv{};
        if (left.count() > 0) {
            tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        }
        // Rebuilt on every pass because select overwrites the set.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(g_fd, &set);
        const int r = select(g_fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
        if (r >= 0)
            return r > 0 ? 1 : 0;
        // EINTR retries with the time that is left; any other error gives -1.
        if (errno != EINTR)
            return -1;
    }
}

int port_lock()
{
    g_port_mutex.lock();
    return 0;
}

int port_unlock()
{
    g_port_mutex.unlock();
    return 0;
}

// 0 when the mutex was taken, -1 when another thread holds it.
int port_trylock()
{
    return g_port_mutex.try_lock() ? 0 : -1;
}

void poll_enable()
{
    g_poll_enabled = true;
}

void poll_disable()
{
    g_poll_enabled = false;
}

int poll_enabled()
{
    return g_poll_enabled ? 1 : 0;
}

// Calls fn(arg) until it returns nonzero, sleeping 10 us between calls, and returns the last
// result. With limit_us 30, waited runs 0, 10, 20, 30, 40, so fn is called five times before the
// loop ends with 0.
int wait_until(int (*fn)(int), int arg, int limit_us)
{
    int waited = 0;
    int r = fn(arg);
    while (!r && waited <= limit_us) {
        std::this_thread::sleep_for(std::chrono::microseconds(10));
        waited += 10;
        r = fn(arg);
    }
    return r;
}

}  // namespace

int open_serial_port(const char* path, int speed)
{
    // O_NONBLOCK keeps read and write from blocking, since waiting is left to select in
    // wait_ready; O_NOCTTY keeps the device from becoming the controlling terminal.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("Unable to open serial port");
        return -1;
    }
    // The current attributes are read first, so only the flags named below change.
    termios tty{};
    if (tcgetattr(fd, &tty) != 0) {
        std::perror("Error setting serial port attributes");
        close(fd);
        return -1;
    }
    cfsetispeed(&tty, baud_constant(speed));
    cfsetospeed(&tty, baud_constant(speed));
    // No parity, one stop bit, 8 data bits; CLOCAL ignores the modem control lines and CREAD turns
    // the receiver on.
    tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    // Raw mode: no line editing, echo or signal characters on input, and OPOST off sends bytes
    // unchanged.
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // With VMIN 0 and VTIME 1, a read returns whatever is there, or nothing after a tenth of a
    // second.
    tty.c_cc[VTIME] = 1;
    tty.c_cc[VMIN] = 0;
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        std::perror("Error setting serial port attributes");
        close(fd);
        return -1;
    }
    return fd;
}

void set_port_fd(int fd)
{
    // The swap waits for any holder of port_lock.
    std::lock_guard lock(g_port_mutex);
    g_fd = fd;
}

void close_port()
{
    std::lock_guard lock(g_port_mutex);
    if (g_fd >= 0)
        close(g_fd);
    // Reset even when no port was open, so later reads and writes fail with -1 instead of using a
    // closed number.
    g_fd = -1;
}

// Returns the byte count; 0 on a timeout or an EAGAIN/EINTR read; -2 when select fails; -1 for no
// port, a len of zero or less, end of file or any other read error.
int serial_read(void* buf, int len, int timeout_ms)
{
    if (g_fd < 0 || len <= 0)
        return -1;
    const int ready = wait_ready(false, timeout_ms);
    if (ready <= 0)
        return ready < 0 ? -2 : 0;
    // A single read: a short count is returned as it is, with no wait for the rest of len.
    const ssize_t n = read(g_fd, buf, static_cast<size_t>(len));
    if (n > 0)
        return static_cast<int>(n);
    // Readable with nothing to read: the other side hung up.
    if (n == 0 || (errno != EAGAIN && errno != EINTR))
        return -1;
    return 0;
}

// Loops until len bytes are out, and each chunk gets its own wait of up to timeout_ms, so the
// whole call can take longer than timeout_ms.
int serial_write(const void* buf, int len, int timeout_ms)
{
    if (g_fd < 0 || len <= 0)
        return -1;
    const char* p = static_cast<const char*>(buf);
    int done = 0;
    while (done < len) {
        const int ready = wait_ready(true, timeout_ms);
        if (ready == 0) {
            std::printf("write timeout\n");
            std::fflush(stdout);
            return -2;
        }
        if (ready < 0)
            return -1;
        const ssize_t n = write(g_fd, p + done, static_cast<size_t>(len - done));
        // EAGAIN and EINTR count as nothing written, and the loop waits again.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        if (n > 0)
            done += static_cast<int>(n);
    }
    return done;
}

// Positional initialisation: the entries fill sat_io's fields in declaration order, and sat_hash
// is the parser's own.
const sat_io kPortIo = {
    serial_read, serial_write, port_lock, port_unlock, port_trylock,
    poll_enable, poll_disable, poll_enabled, wait_until, sat_hash,
};
