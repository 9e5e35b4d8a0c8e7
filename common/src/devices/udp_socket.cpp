/*
 * Wraps an IPv4 datagram socket in two kinds of endpoint, both built on a base Socket that owns
 * one descriptor. ClientUdp resolves a host once at open and exchanges datagrams only with that
 * server. ServerUdp binds a local port and replies to whoever sent the latest datagram. Socket's
 * m_lock guards the descriptor: open and close take it exclusively, while sends, receives and
 * polls share it, so a close waits until a send or receive in progress returns. Each derived class
 * adds m_addr_lock, always taken before m_lock, which guards its stored address the same way;
 * callers open before sending or receiving and may close any number of times.
 */
#include "tarvex/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tarvex/logger.h"

using tarvex::level;
using tarvex::Logger;

namespace {

// The address as text for log lines ("" when it cannot be rendered).
std::string addressText(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = {};
    // On failure this returns an empty string after logging, so the log lines that embed it still
    // print.
    if (!inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) {
        Logger::log(level::err, "inet_ntop: %s(%i)", std::strerror(errno), errno);
        return "";
    }
    return text;
}

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    // Both fields are compared in network byte order as stored; the family is not looked at.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// --- Socket -----------------------------------------------------------------

Socket::~Socket()
{
    Socket::close();
}

int Socket::open(int type, int protocol)
{
    std::unique_lock lock(m_lock);
    Logger::log(level::debug, "socket open...");
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec. A failed call stores
    // its negative result, so isOpen reports false afterwards.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    m_fd = fd;
    if (fd < 0)
        Logger::log(level::err, "socket: %s(%i)", std::strerror(errno), errno);
    return fd;
}

int Socket::closeDescriptor()
{
    std::unique_lock lock(m_lock);
    Logger::log(level::debug, "socket close...");
    const int fd = m_fd;
    // Closing an already closed socket returns 0 without a system call, so close may repeat, e.g.
    // from the destructor after an explicit close.
    if (fd < 0)
        return 0;
    ::shutdown(fd, SHUT_RDWR);
    const int rc = ::close(fd);
    // The descriptor is forgotten even when close fails, so it is never closed twice.
    m_fd = -1;
    return rc;
}

int Socket::close()
{
    return closeDescriptor();
}

bool Socket::isOpen()
{
    std::unique_lock lock(m_lock);
    return m_fd >= 0;
}

int Socket::fd()
{
    std::unique_lock lock(m_lock);
    return m_fd;
}

int Socket::shutdown()
{
    std::unique_lock lock(m_lock);
    return m_fd >= 0 ? ::shutdown(m_fd, SHUT_RDWR) : 0;
}

int Socket::setTimeout(int option, const char* name, int ms)
{
    std::unique_lock lock(m_lock);
    timeval tv{};
    // For ms = 2500 this gives tv_sec 2 and tv_usec 500000; ms = 0 sets a zero timeval, which the
    // kernel reads as no time-out.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(m_fd, SOL_SOCKET, option, &tv, sizeof tv) < 0) {
        Logger::log(level::err, "setsockopt(%s): %s(%i)", name, std::strerror(errno), errno);
        return -1;
    }
    return 0;
}

int Socket::setRecvTimeout(int ms)
{
    const int rc = setTimeout(SO_RCVTIMEO, "SO_RCVTIMEO", ms);
    // Recorded only when the option took effect, so ClientUdp::recv plans its deadline with the
    // time-out the socket really has.
    if (rc == 0)
        m_recv_timeout_ms = ms;
    return rc;
}

bool Socket::waitReadable(int ms)
{
    std::shared_lock lock(m_lock);
    if (m_fd < 0)
        return false;
    pollfd ready{m_fd.load(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Each retry after a signal polls only for the time left to the fixed deadline, so
        // interruptions do not extend the wait; at or past the deadline the poll is a single check
        // with timeout 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int polled = ::poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (polled < 0 && errno == EINTR)
            continue;
        // True when poll reports the descriptor ready; false on time-out or on any error other
        // than EINTR.
        return polled > 0;
    }
}

int Socket::setSendTimeout(int ms)
{
    return setTimeout(SO_SNDTIMEO, "SO_SNDTIMEO", ms);
}

int Socket::recvFrom(void* buf, unsigned size, sockaddr_in& from)
{
    std::shared_lock lock(m_lock);
    const int fd = m_fd;
    if (fd < 0) {
        Logger::log(level::warn, "recvFrom called on closed socket");
        return -1;
    }
    socklen_t len = sizeof from;
    const int n = static_cast<int>(::recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &len));
    if (n < 0) {
        const int err = errno;
        // EAGAIN or EWOULDBLOCK here is the SO_RCVTIMEO time-out; it is logged and -1 is returned
        // as for other errors.
        if (err == EAGAIN || err == EWOULDBLOCK) {
            Logger::log(level::err, "recvfrom '%s:%d' - timeout", addressText(from).c_str(), ntohs(from.sin_port));
        } else if (err == EBADF) {
            Logger::log(level::warn, "recvfrom: socket closed");
            // -2 sets a vanished descriptor apart from the -1 of other failures.
            return -2;
        } else {
            Logger::log(level::err, "recvfrom '%s:%d' - %s(%i)", addressText(from).c_str(), ntohs(from.sin_port),
                        std::strerror(err), err);
        }
    }
    return n;
}

int Socket::sendTo(const void* data, unsigned len, const sockaddr_in& to)
{
    std::shared_lock lock(m_lock);
    const int fd = m_fd;
    if (fd < 0) {
        Logger::log(level::warn, "sendTo called on closed socket");
        return -1;
    }
    // A zeroed address (family 0) means no destination is known, e.g. a server that has received
    // nothing yet or an endpoint after close.
    if (to.sin_family == 0) {
        Logger::log(level::warn, "sendTo: address family not set");
        return -1;
    }
    const int n = static_cast<int>(
        ::sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to));
    if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            Logger::log(level::err, "sendto '%s:%d' - timeout", addressText(to).c_str(), ntohs(to.sin_port));
        else
            Logger::log(level::err, "sendto '%s:%d' - %s(%i)", addressText(to).c_str(), ntohs(to.sin_port),
                        std::strerror(err), err);
    }
    return n;
}

// --- ClientUdp ----------------------------------------------------------------

ClientUdp::ClientUdp(const std::string& host, int port) : m_host(host), m_port(port) {}

int ClientUdp::open(int type, int protocol)
{
    // The address lock is held across opening and resolving, so send and recv never see a
    // descriptor with a half-set server address.
    std::unique_lock lock(m_addr_lock);
    if (Socket::open(type, protocol) < 0)
        return -1;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(m_port);
    const int rc = ::getaddrinfo(m_host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        Logger::log(level::err, "getaddrinfo: %s(%s)", m_host.c_str(), gai_strerror(rc));
        // Closed again, so the owner's reopen loop resolves afresh next time.
        m_server = {};
        closeDescriptor();
        return -1;
    }
    const addrinfo* found = nullptr;
    // The hints already ask for IPv4; the first AF_INET entry is taken and the rest ignored.
    for (const addrinfo* a = list; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            found = a;
            break;
        }
    if (!found) {
        Logger::log(level::err, "No IPv4 address found");
        ::freeaddrinfo(list);
        m_server = {};
        closeDescriptor();
        return -1;
    }
    m_server = {};
    std::memcpy(&m_server, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof m_server));
    ::freeaddrinfo(list);

    Logger::log(level::debug, "addr: %s:%d -> %s:%d", m_host.c_str(), m_port, addressText(m_server).c_str(),
                ntohs(m_server.sin_port));
    return 0;
}

int ClientUdp::close()
{
    std::unique_lock lock(m_addr_lock);
    // Zeroing the server makes a later send fail at sendTo's family check instead of going to a
    // stale address.
    m_server = {};
    return closeDescriptor();
}

int ClientUdp::send(const void* data, unsigned len)
{
    std::shared_lock lock(m_addr_lock);
    return sendTo(data, len, m_server);
}

int ClientUdp::recv(void* buf, unsigned size)
{
    std::shared_lock lock(m_addr_lock);
    if (m_server.sin_family == 0) {
        Logger::log(level::warn, "sendTo: address family not set");
        return -1;
    }
    const int timeout_ms = recvTimeoutMs();
    // One deadline covers the whole call, so foreign datagrams do not restart the wait: with 500
    // ms and a stranger's datagram at 300 ms, only 200 ms remain.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The sender goes into a copy: a datagram from anyone else must
        // neither reach the caller nor redirect what the client sends.
        sockaddr_in from = m_server;
        const int n = recvFrom(buf, size, from);
        // Errors and the server's own datagrams return at once; only a datagram from another
        // address or port is dropped.
        if (n < 0 || sameEndpoint(from, m_server))
            return n;
        ++m_foreign_dropped;
        const auto now = std::chrono::steady_clock::now();
        // At most one warning per second, carrying the number of datagrams dropped since the
        // previous warning.
        if (now - m_foreign_logged_at >= std::chrono::seconds(1)) {
            Logger::log(level::warn, "recvfrom '%s:%d' - not the server, dropped (%u since the last line)",
                        addressText(from).c_str(), ntohs(from.sin_port), m_foreign_dropped);
            m_foreign_dropped = 0;
            m_foreign_logged_at = now;
        }
        if (timeout_ms <= 0)
            continue;  // no time-out: wait on for the server as before
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Waits only for the time that remains; if nothing arrives, the call ends like a socket
        // time-out, with -1 and errno EAGAIN.
        if (left.count() <= 0 || !waitReadable(static_cast<int>(left.count()))) {
            Logger::log(level::err, "recvfrom '%s:%d' - timeout", addressText(m_server).c_str(),
                        ntohs(m_server.sin_port));
            errno = EAGAIN;
            return -1;
        }
    }
}

// --- ServerUdp ----------------------------------------------------------------

ServerUdp::ServerUdp(int port) : m_port(port) {}

ServerUdp::ServerUdp(const std::string& bindAddress, int port) : m_port(port), m_bind_addr(bindAddress) {}

int ServerUdp::open(int type, int protocol)
{
    std::unique_lock lock(m_addr_lock);
    if (Socket::open(type, protocol) < 0)
        return -1;
    const int fd = m_fd;
    m_local = {};
    m_local.sin_family = AF_INET;
    m_local.sin_port = htons(static_cast<uint16_t>(m_port));
    // INADDR_ANY listens on every local address unless a bind address replaces it below; inet_pton
    // returns 1 only for a valid dotted IPv4 string.
    m_local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!m_bind_addr.empty() && inet_pton(AF_INET, m_bind_addr.c_str(), &m_local.sin_addr) != 1) {
        Logger::log(level::err, "bind: bad address '%s'", m_bind_addr.c_str());
        m_local = {};
        closeDescriptor();
        return -1;
    }
    // After a failed bind the stored addresses are cleared and the descriptor closed, as if open
    // had never run.
    if (::bind(fd, reinterpret_cast<const ::sockaddr*>(&m_local), sizeof m_local) < 0) {
        Logger::log(level::err, "bind: %s(%i)\n", std::strerror(errno), errno);
        m_local = {};
        m_peer = {};
        closeDescriptor();
        return -1;
    }
    socklen_t len = sizeof m_local;
    // Reads back the port the kernel chose, so with m_port 0, port() reports the real port rather
    // than 0.
    if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&m_local), &len) < 0)
        Logger::log(level::err, "getsockname: %s(%i)\n", std::strerror(errno), errno);
    Logger::log(level::debug, "Server listening on port %d\n", ntohs(m_local.sin_port));
    return 0;
}

int ServerUdp::close()
{
    std::unique_lock lock(m_addr_lock);
    m_local = {};
    m_peer = {};
    return closeDescriptor();
}

int ServerUdp::send(const void* data, unsigned len)
{
    std::shared_lock lock(m_addr_lock);
    return sendTo(data, len, m_peer);
}

int ServerUdp::recv(void* buf, unsigned size)
{
    // The peer is copied out and the address lock released before the blocking receive, so open
    // and close are not held up by it.
    sockaddr_in from{};
    {
        std::shared_lock lock(m_addr_lock);
        from = m_peer;
    }
    const int n = recvFrom(buf, size, from);
    // Each received datagram makes its sender the peer, so send replies to whoever sent last.
    if (n >= 0) {
        // Senders read the peer under the shared lock; it changes only here,
        // under the exclusive one, and not once the socket has been closed.
        std::unique_lock lock(m_addr_lock);
        if (m_fd >= 0)
            m_peer = from;
    }
    return n;
}

int ServerUdp::port()
{
    std::shared_lock lock(m_addr_lock);
    // This is 0 until open has bound the socket, and again after close.
    return ntohs(m_local.sin_port);
}

int ServerUdp::setReuseAddr(bool on)
{
    const int value = on ? 1 : 0;
    // Acts on the current descriptor; with none, fd() gives -1 and the call returns -1.
    if (::setsockopt(fd(), SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) < 0) {
        Logger::log(level::err, "setsockopt(SO_REUSEADDR): %s(%i)", std::strerror(errno), errno);
        return -1;
    }
    return 0;
}
