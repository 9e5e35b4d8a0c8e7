#include "wan_lease.h"

#include <cstring>
#include <vector>

#include "tarvex/network_utils.h"

namespace uplink {

namespace {
constexpr int kMostInterfaces = 64;
}  // namespace

bool WanLease::due(const sconnman::Interface& wan, bool dhcp_done, bool has_ipv4) const
{
    return !dhcp_done || wan.index != m_index || !has_ipv4;
}

bool has_ipv4_address(const char* name)
{
    std::vector<interface_info> interfaces(kMostInterfaces);
    const int count = get_network_interfaces(interfaces.data(), kMostInterfaces);
    if (count < 0)
        return true;
    for (int i = 0; i < count; ++i)
        if (std::strcmp(interfaces[i].name, name) == 0)
            return std::strcmp(interfaces[i].ip, "-") != 0;
    // Every interface is listed, with or without an address: not listed means
    // not read.
    return true;
}

}  // namespace uplink
