// Reachability probes (TCP connect, ping) and the route-metric script.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

#include "interface_name_check.h"
#include "tarvex/command_runner.h"
#include "tarvex/logger.h"
#include "tarvex/network_utils.h"

using tarvex::Logger;
using tarvex::level;

namespace {

// Bounds the whole of one TCP connect attempt in waitWritable.
constexpr int kConnectTimeoutSeconds = 3;
// A caller that is asked to stop gives up a probe in progress within this
// time instead of waiting out the connect time-out.
constexpr std::chrono::milliseconds kStopCheck{100};
// Passed to ping as -c, -i and -W: one echo request, with up to 3 seconds to wait for the reply.
constexpr int kPingCount = 1;
constexpr int kPingInterval = 1;
constexpr int kPingWait = 3;
constexpr const char* kMetricScript = "/usr/bin/update_metric.sh";

// A host name or an IPv4 or IPv6 address. A leading "-" would reach ping as
// an option, so it is refused even though it is quoted.
bool refuseHost(const char* host)
{
    // Only letters, digits, '.', '-' and ':' are allowed, at most 253 characters, which covers
    // host names and IPv4 and IPv6 literals; a null or empty host is refused.
    bool ok = host && *host && *host != '-' && std::strlen(host) <= 253;
    for (const char* c = host; ok && *c; ++c)
        ok = std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '-' || *c == ':';
    if (!ok)
        Logger::log(level::err, "Invalid host: '%s'", host ? host : "(null)");
    return !ok;
}

// A decimal TCP port, 1 to 65535, and nothing else.
bool parsePort(std::string_view text, int& port)
{
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be digits within range: "80" passes, while "80x", " 80", "+80", "0" and
    // "70000" fail. port may already be written when false is returned.
    return ec == std::errc() && end == text.data() + text.size() && text.front() != '-' && text.front() != '+' &&
           port >= 1 && port <= 65535;
}

// Waits until the connecting socket is writable; true when it became so.
// Logs and returns false on a poll error or when the time runs out, and
// returns false within a slice once `stopping` returns true (checked before
// the first wait as well: a stop asked just before the probe began counts).
bool waitWritable(int fd, bool (*stopping)())
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(kConnectTimeoutSeconds);
    for (;;) {
        if (stopping && stopping()) {
            Logger::log(level::debug, "TCP connect abandoned: stopping");
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // Without a stopping callback one poll covers all the time left; with one, each poll lasts
        // at most 100 ms, so a full 3 s wait takes about 30 slices.
        const auto slice = stopping ? std::min(left, kStopCheck) : left;
        pollfd p{fd, POLLOUT, 0};
        // A deadline already passed polls with 0 ms, which checks once without waiting.
        const int n = ::poll(&p, 1, slice.count() > 0 ? static_cast<int>(slice.count()) : 0);
        if (n > 0)
            return true;
        // A quiet poll ends the wait only when its slice reached the deadline; a shorter slice
        // loops back to check stopping, and EINTR also loops with the time left.
        if (n == 0 && slice >= left) {
            Logger::log(level::err, "TCP connect timeout after %d seconds", kConnectTimeoutSeconds);
            return false;
        }
        if (n < 0 && errno != EINTR) {
            Logger::log(level::err, "poll() failed: %s", std::strerror(errno));
            return false;
        }
    }
}

int connectProbe(int fd, const sockaddr_in& addr, bool (*stopping)())
{
    // The socket is non-blocking, so EINPROGRESS is the normal result; EINTR is treated the same
    // way, with the connect going on in the background.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        Logger::log(level::err, "connect() failed: %s", std::strerror(errno));
        return -1;
    }
    if (!waitWritable(fd, stopping))
        return -1;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability says only that the attempt finished; SO_ERROR tells whether it succeeded,
    // ECONNREFUSED on a closed port for example.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
    if (err != 0) {
        Logger::log(level::err, "TCP connect error: %s", std::strerror(err));
        return -1;
    }
    return 0;
}

int pingStatus(int status)
{
    if (status == 0)
        Logger::log(level::debug, "Ping successful");
    else
        Logger::log(level::err, "Ping failed");
    return status;
}

}  // namespace

int tcp_ping_iface(const char* ip, int port, const char* ifname, bool (*stopping)())
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only IPv4 literals are accepted; host names are not resolved.
    if (!ip || ::inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
        Logger::log(level::err, "Invalid IPv4 address: '%s'", ip ? ip : "(null)");
        return -1;
    }
    if (port < 1 || port > 65535) {
        Logger::log(level::err, "Invalid TCP port: %d", port);
        return -1;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A null or empty ifname means no binding, and the routing table picks the interface.
    const bool bindToDevice = ifname && *ifname;
    if (bindToDevice && netutil::refuseInterfaceName(ifname))
        return -1;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Logger::log(level::err, "socket() failed: %s", std::strerror(errno));
        return -1;
    }
    if (bindToDevice &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, static_cast<socklen_t>(std::strlen(ifname))) < 0) {
        Logger::log(level::err, "bind to interface %s failed: %s", ifname, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // The socket is made non-blocking after the bind and before connect, so that waitWritable can
    // bound the wait.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        Logger::log(level::err, "fcntl O_NONBLOCK: %s", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    const int result = connectProbe(fd, addr, stopping);
    ::close(fd);
    return result;
}

bool is_tcp_connected_iface(const std::list<std::string>& targets, const char* ifname, bool (*stopping)())
{
    for (const auto& target : targets) {
        // Checked for each target, so a stop request ends the list without starting another probe.
        if (stopping && stopping())
            return false;
        const auto colon = target.find(':');
        int port = 0;
        if (colon == std::string::npos || !parsePort(std::string_view(target).substr(colon + 1), port)) {
            Logger::log(level::err, "Invalid target format: %s (expected IP:PORT)", target.c_str());
            continue;
        }
        const std::string address = target.substr(0, colon);
        // The first target that connects ends the search with true.
        if (tcp_ping_iface(address.c_str(), port, ifname, stopping) == 0) {
            Logger::log(level::debug, "TCP successful to %s:%d via %s", address.c_str(), port,
                        ifname && *ifname ? ifname : "(any)");
            return true;
        }
    }
    return false;
}

int ping(const char* host)
{
    if (refuseHost(host))
        return -1;
    // The exit status of ping is returned as it is: 0 when a reply came, otherwise nonzero.
    return pingStatus(execute_command_format("ping %s -c %i -i %i -W %i", shell_quote(host).c_str(), kPingCount,
                                             kPingInterval, kPingWait));
}

int ping_iface(const char* host, const char* ifname)
{
    // Both the host and the interface are checked and quoted; the interface goes to ping's -I.
    if (refuseHost(host) || netutil::refuseInterfaceName(ifname))
        return -1;
    return pingStatus(execute_command_format("ping %s -I %s -c %i -i %i -W %i", shell_quote(host).c_str(),
                                             shell_quote(ifname).c_str(), kPingCount, kPingInterval, kPingWait));
}

bool is_connected(const std::list<std::string>& hosts)
{
    // Hosts are tried in order, stopping at the first reply; an empty list gives false.
    for (const auto& host : hosts)
        if (ping(host.c_str()) == 0)
            return true;
    return false;
}

bool is_connected_iface(const std::list<std::string>& hosts, const char* ifname)
{
    for (const auto& host : hosts)
        if (ping_iface(host.c_str(), ifname) == 0)
            return true;
    return false;
}

int update_metric(const char* ifname, int metric)
{
    if (netutil::refuseInterfaceName(ifname))
        return -1;
    // Runs the fixed script with the quoted interface name and the metric in decimal; its exit
    // status is returned and only logged here.
    const int status = execute_command_format("%s %s %i", kMetricScript, shell_quote(ifname).c_str(), metric);
    if (status == 0)
        Logger::log(level::debug, "update metric successful");
    else
        Logger::log(level::err, "update metric failed");
    return status;
}
