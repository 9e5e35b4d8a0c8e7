/*
 * Talks routing netlink through a NetlinkCtx. Each request builds its message on the stack,
 * installs a receive handler that writes into the caller's object, sends, then blocks in receive()
 * until the handler reports the reply complete. Every call replaces the handler, so
 * set_receive_handler must come before each receive, and the captured references need only outlive
 * that call. The free functions use the process-wide net_ctx, which init_netlink_ctx must create
 * first; without it they return empty or -1.
 */
#include "interface_manager.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "log.h"
#include "netlink_handlers.h"

namespace sconnman {

std::string interface_name(const Interface& interface)
{
    // strnlen stops at the end of the array, so a name that fills all 16 bytes without a NUL ends
    // there.
    return std::string(interface.name, strnlen(interface.name, sizeof interface.name));
}

int InterfaceManager::get_interfaces(NetlinkCtx* ctx, std::vector<Interface>& out)
{
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
    ctx->set_receive_handler([&out](const void* data, unsigned length) { return handle_link_dump(data, length, out); });
    if (ctx->send_request(&request, sizeof request) < 0) {
        log(kError, "netlink_dump_request: %s(%i)", std::strerror(errno), errno);
        return -1;
    }
    return ctx->receive();
}

int InterfaceManager::get_interface_stats(NetlinkCtx* ctx, Interface& interface)
{
    // Zeroed first, so a failed request leaves zero counters rather than stale ones.
    interface.stats = {};
    struct {
        nlmsghdr header;
        if_stats_msg body;
    } request{};
    // A 16-byte netlink header plus a 12-byte if_stats_msg, with no padding between them.
    static_assert(sizeof request == 28);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETSTATS;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
    request.body.ifindex = static_cast<uint32_t>(interface.index);
    // Only the 64-bit link counters are requested.
    request.body.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    ctx->set_receive_handler(
        [&interface](const void* data, unsigned length) { return handle_stats_dump(data, length, interface); });
    if (ctx->send_request(&request, sizeof request) < 0) {
        log(kError, "netlink_stats_request: %s(%i)", std::strerror(errno), errno);
        return -1;
    }
    return ctx->receive();
}

int InterfaceManager::set_link_state(NetlinkCtx* ctx, const Interface& interface, bool up)
{
    const std::string name = interface_name(interface);
    struct {
        nlmsghdr header;
        ifinfomsg info;
        rtattr attr;
        char name[IFNAMSIZ];
    } request{};
    // For "eth0", RTA_LENGTH(5) is 9, aligned to 12, and NLMSG_LENGTH(16) is 32, so 44 bytes are
    // sent rather than sizeof request.
    const unsigned attrLength = RTA_LENGTH(name.size() + 1);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(attrLength);
    request.header.nlmsg_type = RTM_SETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    // ifi_change limits the change to IFF_UP. With ifi_index 0, the kernel finds the link by the
    // IFLA_IFNAME attribute.
    request.info.ifi_flags = up ? IFF_UP : 0;
    request.info.ifi_change = IFF_UP;
    request.attr.rta_len = static_cast<unsigned short>(attrLength);
    request.attr.rta_type = IFLA_IFNAME;
    std::memcpy(request.name, name.c_str(), name.size() + 1);
    ctx->set_receive_handler(
        [&name](const void* data, unsigned length) { return handle_setlink_ack(data, length, name.c_str()); });
    if (ctx->send_request(&request, request.header.nlmsg_len) < 0) {
        log(kError, "netlink_setlink_request failed for %s: %s(%i)", name.c_str(), std::strerror(errno), errno);
        return -1;
    }
    return ctx->receive() == 0 ? 0 : -1;
}

namespace {
NetlinkCtx* context()
{
    // Null when net_ctx is empty or holds another NetCtx type; callers treat that as having no
    // context.
    return dynamic_cast<NetlinkCtx*>(net_ctx.get());
}
}  // namespace

void init_netlink_ctx()
{
    // The old socket is closed before the new one binds, because both would bind the same process
    // id as their netlink address.
    net_ctx.reset();
    net_ctx = std::make_unique<NetlinkCtx>(NetlinkCtx::kDefaultSize);
}

std::vector<Interface> list_interfaces()
{
    std::vector<Interface> interfaces;
    NetlinkCtx* ctx = context();
    if (!ctx)
        return interfaces;
    InterfaceManager manager;
    manager.get_interfaces(ctx, interfaces);
    // A failed stats request is ignored, and that interface keeps zero counters.
    for (Interface& interface : interfaces)
        manager.get_interface_stats(ctx, interface);
    return interfaces;
}

int set_link_state_global(const Interface& interface, bool up)
{
    NetlinkCtx* ctx = context();
    if (!ctx)
        return -1;
    return InterfaceManager().set_link_state(ctx, interface, up);
}

void dump_interface(const Interface& i)
{
    const char* macFormat = "%02x:%02x:%02x:%02x:%02x:%02x";
    // Holds 17 characters of six hex pairs and colons, plus the NUL.
    char mac[18];
    char brd[18];
    std::snprintf(mac, sizeof mac, macFormat, i.mac[0], i.mac[1], i.mac[2], i.mac[3], i.mac[4], i.mac[5]);
    std::snprintf(brd, sizeof brd, macFormat, i.broadcast[0], i.broadcast[1], i.broadcast[2], i.broadcast[3],
                  i.broadcast[4], i.broadcast[5]);
    const std::string name = interface_name(i);
    log(kInfo, "%s:", name.c_str());
    log(kInfo, "\tmac: %s", mac);
    log(kInfo, "\tbrd: %s", brd);
    log(kInfo, "\tmtu: %d", static_cast<int>(i.mtu));
    log(kInfo, "\tindex: %d", i.index);
    log(kInfo, "\tlink: %d", static_cast<int>(i.link));
    log(kInfo, "\tflags(0x%04x): %s%s%s%s%s%s", i.flags, (i.flags & IFF_UP) ? "UP " : "",
        (i.flags & IFF_BROADCAST) ? "BROADCAST " : "", (i.flags & IFF_LOOPBACK) ? "LOOPBACK " : "",
        (i.flags & IFF_RUNNING) ? "RUNNING " : "", (i.flags & IFF_NOARP) ? "NOARP " : "",
        (i.flags & IFF_MULTICAST) ? "MULTICAST " : "");
    // Only ARPHRD numbers 1, 772 and 512 get a label; other types print an empty one.
    const char* type = i.type == 1 ? "(Ethernet)" : i.type == 772 ? "(Loopback)" : i.type == 512 ? "(PPP)" : "";
    log(kInfo, "\ttype(%d): %s", static_cast<int>(i.type), type);
}

void dump_interface_stats(const Interface& i)
{
    const Interface::Stats& s = i.stats;
    log(kInfo, "Stats:");
    log(kInfo,
        "\trx_bytes %" PRIu64 "\trx_packets %" PRIu64 "\trx_errors %" PRIu64 "\trx_dropped %" PRIu64
        "\ttx_bytes %" PRIu64 "\ttx_packets %" PRIu64 "\ttx_errors %" PRIu64 "\ttx_dropped %" PRIu64,
        s.rx_bytes, s.rx_packets, s.rx_errors, s.rx_dropped, s.tx_bytes, s.tx_packets, s.tx_errors, s.tx_dropped);
}

}  // namespace sconnman
