#include "link_down_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tarvex/logger.h"

namespace uplink {

namespace {
// Room for the link announcements of a lease attempt: other links' changes
// arrive too, and an overflow costs a lease taken again.
constexpr int kAnnouncementRoom = 1 << 20;
}  // namespace

LinkDownWatch::LinkDownWatch(int32_t index) : m_index(index)
{
    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_socket < 0) {
        tarvex::Logger::log(tarvex::level::warn, "Link changes of interface %d not watched: %s", index,
                            std::strerror(errno));
        return;
    }
    // Beyond the system's ceiling only with the right to pass it.
    if (setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &kAnnouncementRoom, sizeof kAnnouncementRoom) < 0)
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &kAnnouncementRoom, sizeof kAnnouncementRoom);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;  // port id chosen by the kernel
    if (bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        tarvex::Logger::log(tarvex::level::warn, "Link changes of interface %d not watched: %s", index,
                            std::strerror(errno));
        ::close(m_socket);
        m_socket = -1;
    }
}

LinkDownWatch::~LinkDownWatch()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

bool LinkDownWatch::went_down()
{
    if (m_socket < 0)
        return false;
    std::vector<char> buffer(65536);
    while (!m_down) {
        const ssize_t n = ::recv(m_socket, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Dropped announcements may have told of a down.
            m_down = errno == ENOBUFS;
            return m_down;  // else all read (EAGAIN)
        }
        if (n == 0)
            return false;
        // A link announcement takes a few kilobytes: none is cut.
        const size_t length = std::min(static_cast<size_t>(n), buffer.size());
        nlmsghdr header;
        for (size_t at = 0; at + sizeof header <= length; at += NLMSG_ALIGN(header.nlmsg_len)) {
            std::memcpy(&header, buffer.data() + at, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - at)
                break;
            if ((header.nlmsg_type != RTM_NEWLINK && header.nlmsg_type != RTM_DELLINK) ||
                header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                continue;
            ifinfomsg link;
            std::memcpy(&link, buffer.data() + at + NLMSG_HDRLEN, sizeof link);
            if (link.ifi_index == m_index && (header.nlmsg_type == RTM_DELLINK || !(link.ifi_flags & IFF_UP)))
                m_down = true;
        }
    }
    return true;
}

}  // namespace uplink
