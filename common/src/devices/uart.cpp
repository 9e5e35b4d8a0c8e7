#include "tarvex/uart.h"

#include <asm/termbits.h>
#include <fcntl.h>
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
    if (UART::reconfigure() < 0) {
        UART::close();
        throw std::runtime_error("UART reconfigure error");
    }
}

UART::~UART()
{
    UART::close();
}

int UART::open()
{
    m_fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0)
        Logger::log(level::err, "Error %i from open: %s", errno, std::strerror(errno));
    Logger::log(level::debug, "'%s' is opened: %d", m_path.c_str(), m_fd);
    return m_fd;
}

int UART::close()
{
    if (!isOpen()) {
        Logger::log(level::warn, "'%s' already is closed: %d", m_path.c_str(), m_fd);
        return 0;
    }
    int rc = ::close(m_fd);
    if (rc < 0) {
        Logger::log(level::err, "Error %i from close: %s", errno, std::strerror(errno));
        return rc;
    }
    Logger::log(level::debug, "'%s' is closed: %d", m_path.c_str(), m_fd);
    m_fd = -1;
    return 0;
}

int UART::reconfigure()
{
    if (!isOpen())
        return -1;
    termios2 tio{};
    if (ioctl(m_fd, TCGETS2, &tio) < 0) {
        Logger::log(level::err, "Error %i from TCGETS2: %s", errno, std::strerror(errno));
        return -1;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET | OFILL);
    // Stop bits, CLOCAL, CREAD and flow control stay as the driver has them.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSIZE | PARENB);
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
    return static_cast<int>(::read(m_fd, buf, size));
}

int UART::write(const void* data, unsigned len)
{
    const auto* p = static_cast<const unsigned char*>(data);
    unsigned done = 0;
    while (done < len) {
        ssize_t n = ::write(m_fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {  // nothing accepted and no error: give up rather than spin
            errno = EIO;
            return -1;
        }
        done += static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}
