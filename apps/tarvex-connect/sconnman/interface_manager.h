#pragma once
// Lists interfaces with their link counters and sets links up or down over
// routing netlink. Logs through sconnman::log_function.

#include <string>
#include <vector>

#include "interface.h"
#include "netlink_ctx.h"

namespace sconnman {

class InterfaceManager {
public:
    // Appends one record per link; 0, or -1 when the request or reply failed.
    int get_interfaces(NetlinkCtx* ctx, std::vector<Interface>& out);
    // Zeroes and fills the counters of `interface.index`; 0 or -1.
    int get_interface_stats(NetlinkCtx* ctx, Interface& interface);
    // Sets IFF_UP on or off for the interface named like `interface`; 0 once
    // the kernel acknowledged it, else -1.
    int set_link_state(NetlinkCtx* ctx, const Interface& interface, bool up);
};

// The process-wide context (net_ctx) with a receive buffer of the kernel's
// largest dump datagram; throws std::runtime_error when the socket fails.
void init_netlink_ctx();
// Every interface with its counters, through net_ctx; shorter or empty when
// the dump failed.
std::vector<Interface> list_interfaces();
int set_link_state_global(const Interface& interface, bool up);

void dump_interface(const Interface& interface);
void dump_interface_stats(const Interface& interface);

}  // namespace sconnman
