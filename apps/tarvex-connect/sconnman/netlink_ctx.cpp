/*
 * Owns one routing netlink socket bound to the process id. It sends requests stamped with a rising
 * sequence number and feeds each received datagram to the handler set for the current request,
 * until that handler reports completion.
 */
#include "netlink_ctx.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "log.h"

namespace sconnman {

std::unique_ptr<NetCtx> net_ctx;

NetlinkCtx::NetlinkCtx(unsigned size) : m_buffer(size), m_pid(static_cast<uint32_t>(getpid()))
{
    // SOCK_CLOEXEC keeps the socket out of commands this process starts.
    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_socket < 0) {
        const int err = errno;
        log(kError, "socket: %s(%i)", std::strerror(err), err);
        throw std::runtime_error(std::strerror(err));
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Binding the process id as the address allows only one such context per process at a time.
    address.nl_pid = m_pid;
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        const int err = errno;
        log(kError, "bind: %s(%i)", std::strerror(err), err);
        ::close(m_socket);
        m_socket = -1;
        throw std::runtime_error(std::strerror(err));
    }
}

NetlinkCtx::~NetlinkCtx()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

long NetlinkCtx::send_request(void* message, unsigned length)
{
    auto* header = static_cast<nlmsghdr*>(message);
    header->nlmsg_seq = ++m_sequence;
    header->nlmsg_pid = m_pid;
    return ::send(m_socket, message, length, 0);
}

int NetlinkCtx::receive()
{
    if (!m_handler) {
        log(kError, "receive: %s", "ReceiveHandler not setted");
        return -1;
    }
    for (;;) {
        // Peek at the datagram's true length first: a cut datagram would be
        // walked as if the kernel had ended the dump there.
        ssize_t n = ::recv(m_socket, m_buffer.data(), m_buffer.size(), MSG_PEEK | MSG_TRUNC);
        // The buffer only grows, to fit the largest datagram seen.
        if (n > static_cast<ssize_t>(m_buffer.size()))
            m_buffer.resize(static_cast<size_t>(n));
        if (n > 0)
            n = ::recv(m_socket, m_buffer.data(), m_buffer.size(), 0);
        // A zero-length read ends the exchange as success.
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log(kError, "recv: %s", std::strerror(errno));
            return -1;
        }
        const int r = m_handler(m_buffer.data(), static_cast<unsigned>(n));
        // A positive handler result asks for the next datagram; 0 or a negative value ends
        // receive() with that value.
        if (r < 1)
            return r;
    }
}

}  // namespace sconnman
