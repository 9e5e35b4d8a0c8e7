#pragma once
// The AT parser's read and write callbacks over one end of a socketpair,
// standing in for the modem's serial port in unit tests.

#include <poll.h>
#include <unistd.h>

namespace socketpair_io {

inline int g_fd = -1;  // the parser's end

// Bytes read, 0 when nothing came within the timeout, -1 once the peer hung up.
inline int read(void* buf, int len, int timeout_ms)
{
    pollfd p{g_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0)
        return r;
    const ssize_t n = ::read(g_fd, buf, static_cast<size_t>(len));
    return n > 0 ? static_cast<int>(n) : -1;
}

inline int write(const void* buf, int len, int)
{
    return static_cast<int>(::write(g_fd, buf, static_cast<size_t>(len)));
}

inline int no_lock()
{
    return 0;
}

}  // namespace socketpair_io

#include <fcntl.h>
#include <sys/socket.h>

#include <string>

namespace socketpair_io {

// The modem's end of the pair; the parser's end is g_fd.
class ModemEnd {
public:
    ModemEnd()
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            g_fd = sv[0];
            m_fd = sv[1];
            ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
        }
    }
    ~ModemEnd()
    {
        hangUp();
        ::close(g_fd);
        g_fd = -1;
    }
    ModemEnd(const ModemEnd&) = delete;
    ModemEnd& operator=(const ModemEnd&) = delete;

    bool ok() const { return m_fd >= 0; }
    bool says(const std::string& text) const
    {
        return ::write(m_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // What the parser has sent so far.
    std::string heard() const
    {
        char buf[1024];
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    void hangUp()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

}  // namespace socketpair_io
