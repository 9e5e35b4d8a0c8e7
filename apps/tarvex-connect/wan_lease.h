#pragma once
// The DHCP lease on the WAN interface: the interface it was taken on, the
// routes through it once taken, and when a new one is due while the modem
// stays connected. A USB modem that re-enumerates leaves an interface of the
// same name but another index and no address; an interface renamed away and
// back has been out of the loop's sight; a link set down and up, by the loop
// or by another process between two of its looks or while the lease is
// taken, keeps its address but not the routes through it. Either way the
// lease taken before no longer holds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interface.h"

namespace uplink {

// One IPv4 route of the main table through an interface, as the kernel
// lists it (hexadecimal, as in /proc/net/route).
struct Ipv4Route {
    std::string destination;
    std::string gateway;
    std::string mask;
    bool operator==(const Ipv4Route&) const = default;
};

class WanLease {
public:
    // True when a lease is to be taken on `wan`: none since the connection
    // came up (`dhcp_done` false), the last one was taken on another
    // interface or before `wan` went out of sight, `wan` holds no IPv4
    // address, or a route through it that was there once the lease was taken
    // is gone (`routes`: those through it now; unread, nothing is missed).
    bool due(const sconnman::Interface& wan, bool dhcp_done, bool has_ipv4,
             const std::optional<std::vector<Ipv4Route>>& routes) const;
    // `routes`: those through `wan` right after the lease (the lease's own
    // and the address's prefix route); unread counts as none.
    void taken(const sconnman::Interface& wan, std::optional<std::vector<Ipv4Route>> routes);
    // The interface is gone from the list (deleted, or renamed away), or its
    // link went down, which deletes the routes the lease put through it.
    void lost() { m_index = 0; }

private:
    int32_t m_index = 0;  // kernel indexes start at 1
    std::vector<Ipv4Route> m_routes;
};

// True when the interface holds an IPv4 address, or when that cannot be
// read (a lease is then not forced on an interface that may hold one).
bool has_ipv4_address(const char* name);

// The IPv4 routes of the main table through the interface named `name`;
// nullopt when they cannot be read.
std::optional<std::vector<Ipv4Route>> ipv4_routes_through(const char* name);

}  // namespace uplink
