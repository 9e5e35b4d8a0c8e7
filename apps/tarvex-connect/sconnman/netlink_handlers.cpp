/*
 * Parses rtnetlink reply datagrams for link dumps, statistics dumps and set-link acknowledgements.
 * walk steps through the nlmsghdr-framed messages of one datagram and settles the exchange's
 * result. Each public handler passes it a callback that decodes the message body, using
 * walkAttributes for the attribute list after the fixed header. Every field is read through load,
 * which copies bytes, so no read depends on the buffer's alignment. The results follow the 1 more,
 * 0 done, -1 error convention of NetlinkCtx's receive handler.
 */
#include "netlink_handlers.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "log.h"

namespace sconnman {

namespace {

// These are the fixed sizes of the kernel headers that come before each message's attributes. The
// offsets below read fields out of them by hand rather than through the structs.
constexpr unsigned kHeader = 16;       // nlmsghdr
constexpr unsigned kIfInfo = 16;       // ifinfomsg
constexpr unsigned kIfStatsMsg = 12;   // if_stats_msg
constexpr unsigned kAttrHeader = 4;

unsigned align4(unsigned n)
{
    // Netlink pads every message and attribute to 4 bytes, so a 21-byte message steps 24 bytes to
    // the next.
    return (n + 3u) & ~3u;
}

template <typename T>
T load(const uint8_t* p)
{
    T v;
    // memcpy is used instead of a pointer cast because the datagram bytes need not be aligned for
    // T.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Walks the messages of one datagram. `onMessage` sees each message other
// than DONE and ERROR with its whole length; `onError` logs an error reply.
int walk(const void* data, unsigned length, const std::function<void(const uint8_t*, unsigned, uint16_t)>& onMessage,
         const std::function<void(int)>& onError)
{
    const auto* p = static_cast<const uint8_t*>(data);
    unsigned left = length;
    // Fewer than 16 bytes cannot hold another header, so that leftover is ignored and the walk
    // asks for the next datagram.
    while (left >= kHeader) {
        const uint32_t len = load<uint32_t>(p);
        const uint16_t type = load<uint16_t>(p + 4);
        // A length shorter than a header would never advance, and one past the datagram would read
        // outside it; either ends this datagram with 1.
        if (len < kHeader || len > left)
            return 1;
        if (type == NLMSG_DONE)
            return 0;
        // An error message carries a signed errno right after its header. Code 0 is the kernel's
        // acknowledgement, which is how a set-link request completes.
        if (type == NLMSG_ERROR) {
            if (len < kHeader + 4)
                return 1;
            const int32_t code = load<int32_t>(p + kHeader);
            if (code == 0)
                return 0;
            onError(code);
            return -1;
        }
        onMessage(p, len, type);
        const unsigned step = align4(len);
        // When the padded step reaches the end, nothing whole can follow, so stopping here keeps
        // `left` from wrapping. For example, with left 40 and len 38, the step is 40.
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    // Running out of data without DONE or ERROR means a multipart dump continues in the next
    // datagram.
    return 1;
}

// Calls `onAttr` (type, payload, payload length) for each whole attribute.
void walkAttributes(const uint8_t* p, unsigned left, const std::function<void(uint16_t, const uint8_t*, unsigned)>& onAttr)
{
    while (left > 3) {
        const uint16_t len = load<uint16_t>(p);
        const uint16_t type = load<uint16_t>(p + 2);
        // A length of 3 or less covers no attribute header, and one past the remaining bytes would
        // overrun the message. Both end the list, and the attributes already seen are kept.
        if (len <= 3 || len > left)
            return;
        // NLA_TYPE_MASK strips the nested and byte-order flag bits so the switch compares plain
        // types. The payload length excludes the 4-byte header.
        onAttr(static_cast<uint16_t>(type & NLA_TYPE_MASK), p + kAttrHeader, len - kAttrHeader);
        const unsigned step = align4(len);
        if (step >= left)
            return;
        p += step;
        left -= step;
    }
}

// The kernel sends a negative errno; a reply that holds any other number
// (INT_MIN cannot be negated) is named as unknown rather than trusted.
const char* errorText(int code)
{
    if (code == std::numeric_limits<int>::min())
        return "Unknown error";
    return std::strerror(-code);
}

}  // namespace

int handle_link_dump(const void* data, unsigned length, std::vector<Interface>& out)
{
    return walk(
        data, length,
        [&out](const uint8_t* msg, unsigned len, uint16_t type) {
            // Other message types, and messages too short for ifinfomsg, are skipped without
            // ending the walk.
            if (type != RTM_NEWLINK || len < kHeader + kIfInfo)
                return;
            Interface interface;
            const uint8_t* info = msg + kHeader;
            // In ifinfomsg the family is at 0, a pad byte follows, the device type is at 2, the
            // index at 4, the flags at 8 and the change mask at 12.
            interface.family = info[0];
            interface.type = load<uint16_t>(info + 2);
            interface.index = load<int32_t>(info + 4);
            interface.flags = load<uint32_t>(info + 8);
            interface.change = load<uint32_t>(info + 12);
            walkAttributes(msg + kHeader + kIfInfo, len - kHeader - kIfInfo,
                           [&interface](uint16_t attr, const uint8_t* payload, unsigned size) {
                               switch (attr) {
                               case IFLA_ADDRESS:
                                   // Only the first 6 bytes of a hardware address are kept; a
                                   // shorter one leaves the field untouched.
                                   if (size >= 6)
                                       std::memcpy(interface.mac, payload, 6);
                                   break;
                               case IFLA_BROADCAST:
                                   if (size >= 6)
                                       std::memcpy(interface.broadcast, payload, 6);
                                   break;
                               case IFLA_IFNAME: {
                                   // The field is zeroed first, then at most 15 bytes are copied.
                                   // For example, "wwan0" with its NUL is 6 bytes, all copied, and
                                   // the rest stays zero.
                                   const unsigned n = size < 15 ? size : 15;
                                   std::memset(interface.name, 0, sizeof interface.name);
                                   std::memcpy(interface.name, payload, n);
                                   break;
                               }
                               case IFLA_MTU:
                                   if (size >= 4)
                                       interface.mtu = load<uint32_t>(payload);
                                   break;
                               case IFLA_LINK:
                                   if (size >= 4)
                                       interface.link = load<uint32_t>(payload);
                                   break;
                               default:
                                   break;
                               }
                           });
            // This runs even when no attribute matched, so each well-formed RTM_NEWLINK adds one
            // entry.
            out.push_back(interface);
        },
        [](int code) { log(kError, "RTM_GETLINK error: %s(%d)", errorText(code), code); });
}

int handle_stats_dump(const void* data, unsigned length, Interface& interface)
{
    return walk(
        data, length,
        [&interface](const uint8_t* msg, unsigned len, uint16_t type) {
            if (type != RTM_NEWSTATS || len < kHeader + kIfStatsMsg)
                return;
            // In if_stats_msg the ifindex sits at offset 4. A stats dump can list every interface,
            // so only the one asked about is decoded.
            if (load<int32_t>(msg + kHeader + 4) != interface.index)
                return;
            walkAttributes(msg + kHeader + kIfStatsMsg, len - kHeader - kIfStatsMsg,
                           [&interface](uint16_t attr, const uint8_t* payload, unsigned size) {
                               // The code needs the first eight 64-bit counters, 64 bytes in all;
                               // a shorter payload leaves the earlier counters in place.
                               if (attr != IFLA_STATS_LINK_64 || size < 8 * sizeof(uint64_t))
                                   return;
                               // rtnl_link_stats64 begins rx_packets, tx_packets,
                               // rx_bytes, tx_bytes, rx_errors, tx_errors,
                               // rx_dropped, tx_dropped.
                               auto at = [payload](unsigned i) { return load<uint64_t>(payload + 8 * i); };
                               Interface::Stats& s = interface.stats;
                               s.rx_packets = at(0);
                               s.tx_packets = at(1);
                               s.rx_bytes = at(2);
                               s.tx_bytes = at(3);
                               s.rx_errors = at(4);
                               s.tx_errors = at(5);
                               s.rx_dropped = at(6);
                               s.tx_dropped = at(7);
                           });
        },
        [](int code) { log(kError, "RTM_GETSTATS error: %s(%d)", errorText(code), code); });
}

int handle_setlink_ack(const void* data, unsigned length, const char* name)
{
    // Only the acknowledgement or error reply matters here, so ordinary messages are ignored.
    return walk(
        data, length, [](const uint8_t*, unsigned, uint16_t) {},
        [name](int code) { log(kError, "RTM_SETLINK error for %s: %s(%d)", name, errorText(code), code); });
}

}  // namespace sconnman
