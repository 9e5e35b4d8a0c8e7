/*
 * Wraps a serial device opened non-blocking and set to raw eight-bit mode at any baud rate. read
 * waits up to a second for data. write sends each message whole or keeps its unsent remainder to
 * finish before the next one, counts timed-out writes as drops and logs them at most once a
 * second. m_fd_mutex serialises open, close, reconfigure and write, while read works on a copy of
 * the descriptor taken without the lock.
 */
#include "tarvex/uart.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tarvex/logger.h"

using tarvex::level;
using tarvex::Logger;

UART::UART(std::string path, int baud) : m_path(std::move(path)), m_baud(baud)
{
    if (UART::open() < 0)
        throw std::runtime_error("UART open error");
    // When configuration fails, the descriptor is closed before throwing, since the destructor of
    // an object whose constructor throws never runs.
    if (UART::reconfigure() < 0) {
        UART::close();
        throw std::runtime_error("UART reconfigure error");
    }
}

UART::~UART()
{
    UART::close();
}

namespace {

constexpr int kReadTimeoutMs = 1000;

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

int UART::open()
{
    std::lock_guard<std::mutex> lock(m_fd_mutex);
    // Non-blocking: reads and writes wait in poll(2), each with its own
    // time-out, never in the driver.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        Logger::log(level::err, "Error %i from open: %s", errno, std::strerror(errno));
    Logger::log(level::debug, "'%s' is opened: %d", m_path.c_str(), fd);
    m_fd = fd;
    return fd;
}

int UART::reopen()
{
    // close and open each take the mutex separately, so between them another thread's write sees
    // no descriptor and fails with EBADF.
    close();
    if (open() < 0)
        return -1;
    if (reconfigure() < 0) {
        close();
        return -1;
    }
    Logger::log(level::info, "'%s' is open again", m_path.c_str());
    return 0;
}

int UART::close()
{
    std::lock_guard<std::mutex> lock(m_fd_mutex);
    if (!isOpen()) {
        Logger::log(level::warn, "'%s' already is closed: %d", m_path.c_str(), m_fd.load());
        return 0;
    }
    int rc = ::close(m_fd);
    if (rc < 0) {
        Logger::log(level::err, "Error %i from close: %s", errno, std::strerror(errno));
        // A failed close keeps the descriptor and the unsent remainder.
        return rc;
    }
    Logger::log(level::debug, "'%s' is closed: %d", m_path.c_str(), m_fd.load());
    m_fd = -1;
    // The stream it belonged to has ended.
    m_unsent_tail.clear();
    return 0;
}

int UART::reconfigure()
{
    std::lock_guard<std::mutex> lock(m_fd_mutex);
    if (!isOpen())
        return -1;
    termios2 tio{};
    if (ioctl(m_fd, TCGETS2, &tio) < 0) {
        Logger::log(level::err, "Error %i from TCGETS2: %s", errno, std::strerror(errno));
        return -1;
    }
    // Input and output pass through unchanged, with no break, parity, CR/LF or software
    // flow-control handling.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET | OFILL);
    // Stop bits, CLOCAL, CREAD and flow control stay as the driver has them.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSIZE | PARENB);
    // BOTHER makes the driver take c_ispeed and c_ospeed as plain numbers, so rates outside the
    // fixed B-constant set work too.
    tio.c_cflag |= BOTHER | CS8;
    tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHONL | IEXTEN);
    tio.c_ispeed = static_cast<speed_t>(m_baud);
    tio.c_ospeed = static_cast<speed_t>(m_baud);
    tio.c_cc[VTIME] = 10;
    tio.c_cc[VMIN] = 0;
    if (ioctl(m_fd, TCSETS2, &tio) < 0) {
        Logger::log(level::err, "Error %i from TCSETS2: %s", errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

bool UART::isOpen()
{
    return m_fd >= 0;
}

int UART::read(void* buf, unsigned size)
{
    const int fd = m_fd;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd ready{fd, POLLIN, 0};
    // The deadline is fixed on entry, so retries after EINTR or EAGAIN share the one second. Once
    // it passes, remainingMs gives poll 0 and the call returns 0, meaning no data.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    for (;;) {
        const int polled = ::poll(&ready, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0)
            return -1;
        if (polled == 0)
            return 0;
        const ssize_t n = ::read(fd, buf, size);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of file on a terminal is a hang-up: the device went away.
        if (n == 0)
            errno = EIO;
        return -1;
    }
}

void UART::countDropped()
{
    // m_dropped counts every drop. A log line goes out at most once a second and reports the drops
    // since the previous line, e.g. 7 when the counter went from 12 to 19.
    const std::uint64_t dropped = ++m_dropped;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_drop_logged_at < std::chrono::seconds(1))
        return;
    Logger::log(level::err, "'%s' does not take what is written: %llu writes dropped", m_path.c_str(),
                static_cast<unsigned long long>(dropped - m_dropped_logged));
    m_dropped_logged = dropped;
    m_drop_logged_at = now;
}

int UART::write(const void* data, unsigned len)
{
    // Holding the lock for the whole send keeps two writers' bytes from interleaving and keeps
    // m_unsent_tail consistent.
    std::lock_guard<std::mutex> lock(m_fd_mutex);
    const int fd = m_fd;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The far end would read the next write as the rest of one cut short, so
    // that rest goes out first, and nothing goes out while it cannot.
    if (!m_unsent_tail.empty()) {
        const unsigned sent = sendWithinTimeout(fd, m_unsent_tail.data(), static_cast<unsigned>(m_unsent_tail.size()));
        m_unsent_tail.erase(m_unsent_tail.begin(), m_unsent_tail.begin() + sent);
        // While part of the old tail stays unsent, the new message is not tried and the call
        // fails.
        if (!m_unsent_tail.empty())
            return giveUp();
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    const unsigned sent = sendWithinTimeout(fd, bytes, len);
    if (sent < len) {
        // errno is saved around assign so giveUp sees the send's cause. With nothing sent the
        // message is dropped whole; with part sent, the rest becomes the tail. Either way the call
        // returns -1.
        const int error = errno;
        if (sent > 0)
            m_unsent_tail.assign(bytes + sent, bytes + len);
        errno = error;
        return giveUp();
    }
    return static_cast<int>(len);
}

int UART::giveUp()
{
    // Only time-outs count as drops; other errors return -1 uncounted.
    if (errno == ETIMEDOUT)
        countDropped();
    return -1;
}

// Returns how many bytes went out. When short, errno is ETIMEDOUT after kWriteTimeout without
// progress, EIO for a hang-up, poll error or zero-byte write, or write's own error.
unsigned UART::sendWithinTimeout(int fd, const unsigned char* bytes, unsigned len)
{
    // The time-out runs from the last byte the far end took.
    auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
    unsigned done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, bytes + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return done;
            pollfd ready{fd, POLLOUT, 0};
            const int wait = remainingMs(deadline);
            // With the deadline already passed, poll is not called and the wait counts as a
            // time-out.
            const int polled = wait > 0 ? ::poll(&ready, 1, wait) : 0;
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled == 0) {
                errno = ETIMEDOUT;
                return done;
            }
            if (polled < 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                errno = EIO;
                return done;
            }
            continue;
        }
        if (n == 0) {  // nothing accepted and no error: give up rather than spin
            errno = EIO;
            return done;
        }
        done += static_cast<unsigned>(n);
        // Every accepted chunk restarts the time-out, so a slow link that keeps taking bytes never
        // times out.
        deadline = std::chrono::steady_clock::now() + kWriteTimeout;
    }
    return done;
}
