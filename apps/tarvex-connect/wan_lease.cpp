/*
 * Decides when the WAN lease must be taken again and reads the two facts that decision needs. The
 * first is whether the interface has an IPv4 address, from get_network_interfaces; the second is
 * which routes run through it, from the kernel route table. due compares the routes recorded by
 * taken with those read now.
 */
#include "wan_lease.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tarvex/network_utils.h"

namespace uplink {

namespace {
constexpr int kMostInterfaces = 64;
constexpr const char* kRouteTable = "/proc/net/route";
}  // namespace

bool WanLease::due(const sconnman::Interface& wan, bool dhcp_done, bool has_ipv4,
                   const std::optional<std::vector<Ipv4Route>>& routes) const
{
    // After lost(), m_index is 0, which no kernel index equals, so the next call is due.
    if (!dhcp_done || wan.index != m_index || !has_ipv4)
        return true;
    // Routes that could not be read cannot show one missing, so the lease stands.
    if (!routes)
        return false;
    // A lease is due when any recorded route is absent now. An empty record never triggers this,
    // and extra routes now present do not matter.
    return std::any_of(m_routes.begin(), m_routes.end(), [&](const Ipv4Route& route) {
        return std::find(routes->begin(), routes->end(), route) == routes->end();
    });
}

void WanLease::taken(const sconnman::Interface& wan, std::optional<std::vector<Ipv4Route>> routes)
{
    m_index = wan.index;
    m_routes = routes ? std::move(*routes) : std::vector<Ipv4Route>{};
}

bool has_ipv4_address(const char* name)
{
    std::vector<interface_info> interfaces(kMostInterfaces);
    const int count = get_network_interfaces(interfaces.data(), kMostInterfaces);
    // A failed read counts as holding an address, so no lease is forced.
    if (count < 0)
        return true;
    // An ip of "-" marks an interface listed without an address.
    for (int i = 0; i < count; ++i)
        if (std::strcmp(interfaces[i].name, name) == 0)
            return std::strcmp(interfaces[i].ip, "-") != 0;
    // Every interface is listed, with or without an address: not listed means
    // not read.
    return true;
}

std::optional<std::vector<Ipv4Route>> ipv4_routes_through(const char* name)
{
    std::ifstream table(kRouteTable);
    std::string line;
    if (!table || !std::getline(table, line))  // the heading
        return std::nullopt;
    std::vector<Ipv4Route> routes;
    while (std::getline(table, line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        std::istringstream fields(line);
        std::string iface, flags, refs, use, metric;
        Ipv4Route route;
        // Lines with fewer than eight fields are skipped. Flags, RefCnt, Use and Metric are read
        // only to reach Mask, so routes compare by their destination, gateway and mask strings
        // alone.
        if (!(fields >> iface >> route.destination >> route.gateway >> flags >> refs >> use >> metric >> route.mask))
            continue;
        if (iface == name)
            routes.push_back(std::move(route));
    }
    return routes;
}

}  // namespace uplink
