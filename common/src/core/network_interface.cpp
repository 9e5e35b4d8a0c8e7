// Interface flags, the QMI raw-IP switch and the interface list.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "interface_name_check.h"
#include "tarvex/logger.h"
#include "tarvex/network_utils.h"

using tarvex::Logger;
using tarvex::level;

namespace {

// An ioctl request for `ifname`, always zero-terminated. The caller has
// checked the name, so nothing is cut off.
ifreq requestFor(const char* ifname)
{
    // The request starts zeroed, and copying at most IFNAMSIZ - 1 bytes keeps the last byte of
    // ifr_name as the terminator.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    return ifr;
}

bool rawIpPath(const char* ifname, char (&path)[256])
{
    const int n = std::snprintf(path, sizeof path, "/sys/class/net/%s/qmi/raw_ip", ifname);
    // False when snprintf fails or the path would not fit in 256 bytes; callers then return -1
    // without logging.
    return n > 0 && static_cast<std::size_t>(n) < sizeof path;
}

void copyText(char (&dst)[16], std::string_view src)
{
    // Copies at most 15 characters and always terminates; src need not end in a zero, because its
    // length is passed through %.*s.
    std::snprintf(dst, sizeof dst, "%.*s", static_cast<int>(src.size()), src.data());
}

}  // namespace

bool netutil::refuseInterfaceName(const char* ifname)
{
    if (is_valid_interface_name(ifname))
        return false;
    Logger::log(level::err, "Invalid interface name: '%s'", ifname ? ifname : "(null)");
    return true;
}

bool is_valid_interface_name(const char* ifname)
{
    if (!ifname)
        return false;
    const std::string_view name(ifname);
    // The name needs 1 to IFNAMSIZ - 1 characters, so requestFor never cuts it. It may contain no
    // '/' and may not be "." or "..", so a path built from it under /sys/class/net names one entry
    // there.
    return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string_view::npos && name != "." &&
           name != "..";
}

bool is_interface_up(const char* ifname)
{
    // An invalid name returns false without a log line, unlike the calls that use
    // refuseInterfaceName.
    if (!is_valid_interface_name(ifname))
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr = requestFor(ifname);
    const bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ::close(fd);
    // Up means both administratively up and running; a failed ioctl, for an unknown name say,
    // reads as down.
    return ok && (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
}

int set_link_state(const char* ifname, int up)
{
    if (netutil::refuseInterfaceName(ifname))
        return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Logger::log(level::err, "socket: %s", std::strerror(errno));
        return -1;
    }
    ifreq ifr = requestFor(ifname);
    // The flags are read first so that only IFF_UP changes and every other flag is written back as
    // it was.
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        Logger::log(level::err, "ioctl SIOCGIFFLAGS: %s", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (up)
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    else
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) {
        Logger::log(level::err, "ioctl SIOCSIFFLAGS: %s", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return 0;
}

int check_raw_ip(const char* ifname)
{
    char path[256];
    if (netutil::refuseInterfaceName(ifname) || !rawIpPath(ifname, path))
        return -1;
    FILE* f = std::fopen(path, "re");
    if (!f) {
        Logger::log(level::err, "fopen for read: %s", std::strerror(errno));
        return -1;
    }
    char c = 0;
    errno = 0;
    const std::size_t n = std::fread(&c, 1, 1, f);
    // At the end of the file errno says nothing; do not report a stale one.
    const int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (n != 1) {
        Logger::log(level::err, "fread: %s", err ? std::strerror(err) : "end of file");
        return -1;
    }
    // 1 only when the first byte is 'Y'; any other byte reads as 0.
    return c == 'Y' ? 1 : 0;
}

int set_raw_ip(const char* ifname)
{
    char path[256];
    if (netutil::refuseInterfaceName(ifname) || !rawIpPath(ifname, path))
        return -1;
    FILE* f = std::fopen(path, "we");
    if (!f) {
        Logger::log(level::err, "fopen: %s", std::strerror(errno));
        return -1;
    }
    if (std::fprintf(f, "Y") != 1) {
        Logger::log(level::err, "fprintf: %s", std::strerror(errno));
        std::fclose(f);
        return -1;
    }
    // The value reaches the driver only when the buffer is flushed at close;
    // that is where a refusal (the interface still up, say) comes back.
    if (std::fclose(f) != 0) {
        Logger::log(level::err, "fclose: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

int netmask_to_cidr(const char* netmask)
{
    // "-" is the placeholder that get_network_interfaces stores when there is no address; it and
    // any text that does not parse give 0.
    if (!netmask || std::strcmp(netmask, "-") == 0)
        return 0;
    in_addr addr{};
    if (::inet_pton(AF_INET, netmask, &addr) != 1)
        return 0;
    const uint32_t mask = ntohl(addr.s_addr);
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits)))
        ++bits;
    return bits;
}

int get_network_interfaces(interface_info* interfaces, int capacity)
{
    // A null array is accepted only with a capacity of 0 or less; then no record is written and 0
    // is returned.
    if (capacity > 0 && !interfaces) {
        Logger::log(level::err, "get_network_interfaces: no array for %d records", capacity);
        return -1;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == -1) {
        std::perror("getifaddrs");
        return -1;
    }

    // The views point into the getifaddrs list and stay valid until freeifaddrs at the end.
    std::vector<std::string_view> names;
    // Names are collected first, in list order and without repeats, because getifaddrs yields one
    // entry per address of an interface. Any name that starts with "lo" is skipped, and collection
    // stops at capacity.
    for (ifaddrs* a = list; a && static_cast<int>(names.size()) < capacity; a = a->ifa_next) {
        if (!a->ifa_name || std::strncmp(a->ifa_name, "lo", 2) == 0)
            continue;
        const std::string_view name(a->ifa_name);
        bool seen = false;
        for (const auto& n : names)
            seen = seen || n == name;
        if (!seen)
            names.push_back(name);
    }

    for (std::size_t i = 0; i < names.size(); ++i) {
        interface_info& info = interfaces[i];
        info = interface_info{};
        copyText(info.name, names[i]);
        copyText(info.ip, "-");
        copyText(info.netmask, "-");
        // up is taken from each entry of the name up to the first IPv4 one. That entry supplies ip
        // and netmask and ends the search, so only the first IPv4 address is reported, and an
        // interface without one keeps "-".
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_name || names[i] != a->ifa_name)
                continue;
            info.up = (a->ifa_flags & IFF_UP) ? 1 : 0;
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
                continue;
            const auto* ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            ::inet_ntop(AF_INET, &ip->sin_addr, info.ip, sizeof info.ip);
            if (a->ifa_netmask) {
                const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
                ::inet_ntop(AF_INET, &mask->sin_addr, info.netmask, sizeof info.netmask);
            }
            break;
        }
    }

    ::freeifaddrs(list);
    // The number of records written, never more than capacity.
    return static_cast<int>(names.size());
}
