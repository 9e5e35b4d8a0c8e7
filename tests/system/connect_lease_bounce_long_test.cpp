// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --preload @BIN@/tests/peers/i2c/libi2c-double.so
// tarvex-connect with the modem connected while another process sets wwan0
// down and up again the moment the route a lease hands out appears: the
// kernel deletes it with the link going down, and puts back only the
// address's prefix route on the way up, before the program has looked at
// what the lease left. The route must come back by itself within a poll or
// two, every time, and the server behind it be reached from the lease's
// address; a stop still ends the program within 2 s. A round takes two
// leases, each followed by probes that nothing answers here: about half a
// minute.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "connect_lab.h"
#include "wait_until.h"

using namespace connectlab;
using testsupport::FakeQmiModem;

namespace {

// Listens to the kernel's route announcements from construction on, and
// the moment a route to 10.66.0.0/24 through wwan0 is announced, sets wwan0
// down and up at once over the same kernel interface (no tool to start, so
// the bounce comes within a moment of the route). Once.
class BounceWhenTheRouteAppears {
public:
    BounceWhenTheRouteAppears() : m_index(static_cast<int>(if_nametoindex("wwan0")))
    {
        m_listener = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_IPV4_ROUTE;
        if (m_index == 0 || m_listener < 0 ||
            bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            fail(std::string("cannot listen: ") + std::strerror(errno));
            return;
        }
        m_thread = std::thread([this] { run(); });
    }
    ~BounceWhenTheRouteAppears()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            close(m_listener);
    }

    bool bounced(std::chrono::milliseconds timeout) const
    {
        return testsupport::waitUntil([this] { return m_bounced.load() || !error().empty(); }, timeout) &&
               m_bounced;
    }
    std::string error() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }

private:
    void fail(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = what;
    }

    bool isTheLeasesRoute(const nlmsghdr* message) const
    {
        if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return false;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
        if (route->rtm_family != AF_INET || route->rtm_dst_len != 24)
            return false;
        in_addr wanted{};
        inet_pton(AF_INET, "10.66.0.0", &wanted);
        bool destination = false, throughWan = false;
        int left = static_cast<int>(RTM_PAYLOAD(message));
        for (const rtattr* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == 4)
                destination = std::memcmp(RTA_DATA(a), &wanted, 4) == 0;
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == 4)
                throughWan = *static_cast<const int*>(RTA_DATA(a)) == m_index;
        }
        return destination && throughWan;
    }

    void run()
    {
        std::vector<char> buffer(65536);
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = recv(m_listener, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                if (errno == ENOBUFS)
                    fail("route announcements lost");
                if (errno == EINTR || errno == ENOBUFS)
                    continue;
                return fail(std::string("recv: ") + std::strerror(errno));
            }
            for (size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
                const auto* m = reinterpret_cast<const nlmsghdr*>(buffer.data() + at);
                if (m->nlmsg_len < sizeof *m || m->nlmsg_len > static_cast<size_t>(n) - at)
                    break;
                at += NLMSG_ALIGN(m->nlmsg_len);
                if (!isTheLeasesRoute(m))
                    continue;
                const std::string down = setLink(false);
                const std::string up = setLink(true);
                if (!down.empty() || !up.empty())
                    return fail(down + up);
                m_bounced = true;
                return;
            }
        }
    }

    // Empty once the kernel acknowledged; what went wrong otherwise.
    std::string setLink(bool up) const
    {
        struct {
            nlmsghdr header;
            ifinfomsg link;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = RTM_NEWLINK;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        request.link.ifi_family = AF_UNSPEC;
        request.link.ifi_index = m_index;
        request.link.ifi_change = IFF_UP;
        request.link.ifi_flags = up ? IFF_UP : 0;
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0)
            return std::string("socket: ") + std::strerror(errno);
        const timeval guard{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        std::string result = "no acknowledgement";
        alignas(nlmsghdr) char reply[4096];
        const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
            result = std::string("send: ") + std::strerror(errno);
        else if (recv(fd, reply, sizeof reply, 0) >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof *error)) &&
                 header->nlmsg_type == NLMSG_ERROR)
            result = error->error == 0 ? "" : std::string("set link: ") + std::strerror(-error->error);
        close(fd);
        return result;
    }

    const int m_index;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_bounced{false};
    mutable std::mutex m_mutex;
    std::string m_error;
    std::thread m_thread;
};

// Read without tools, as it is polled: 10.66.0.0/24 via 10.64.0.1 through
// wwan0, as the kernel lists it.
bool routeToTheServerIsBack()
{
    return testsupport::readFile("/proc/net/route").find("wwan0\t0000420A\t0100400A\t") != std::string::npos;
}

class ConnectLeaseBounce : public PanelBench {};

}  // namespace

TEST_F(ConnectLeaseBounce, LeasesRouteComesBackAfterABounceTheMomentItAppeared)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kConnected);
    Network net;
    net.mountRawIp("N");
    net.startDhcp({"10.64.0.53"}, kRoutedNetLease);
    RoutedServer server;
    std::optional<Program> program;
    constexpr int kRounds = 4;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        BounceWhenTheRouteAppears bounce;
        if (round == 1)
            program.emplace(modem.devicePath());
        else  // the lease held so far loses its route: the program takes a new one
            sh("ip link set wwan0 down && ip link set wwan0 up");
        ASSERT_TRUE(bounce.bounced(60s)) << bounce.error();
        ASSERT_TRUE(testsupport::waitUntil(routeToTheServerIsBack, 60s))
            << "routes: " << output("ip -4 route show") << "\nleases taken: " << program->count("command: udhcpc");
        EXPECT_NE(net.wanAddress().find("inet 10.64.0."), std::string::npos) << net.wanAddress();
        const std::string address = server.connectFromHere();
        EXPECT_EQ(address.rfind("10.64.0.", 0), 0u) << address;
    }

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(2s), 0);
    // Each round: the lease whose route the bounce took, and the one that
    // put it back; none ended by its bound.
    EXPECT_EQ(program->count("command: udhcpc"), 2 * kRounds);
    EXPECT_EQ(program->count("acquired dhcp failed"), 0);
}
