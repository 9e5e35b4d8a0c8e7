#pragma once
// The DHCP lease on the WAN interface: the interface it was taken on, and
// when a new one is due while the modem stays connected. A USB modem that
// re-enumerates leaves an interface of the same name but another index and
// no address; an interface renamed away and back has been out of the loop's
// sight; a link set down and up keeps its address but not the routes through
// it. Either way the lease taken before no longer holds.

#include <cstdint>

#include "interface.h"

namespace uplink {

class WanLease {
public:
    // True when a lease is to be taken on `wan`: none since the connection
    // came up (`dhcp_done` false), the last one was taken on another
    // interface or before `wan` went out of sight, or `wan` holds no IPv4
    // address.
    bool due(const sconnman::Interface& wan, bool dhcp_done, bool has_ipv4) const;
    void taken(const sconnman::Interface& wan) { m_index = wan.index; }
    // The interface is gone from the list (deleted, or renamed away), or its
    // link went down, which deletes the routes the lease put through it.
    void lost() { m_index = 0; }

private:
    int32_t m_index = 0;  // kernel indexes start at 1
};

// True when the interface holds an IPv4 address, or when that cannot be
// read (a lease is then not forced on an interface that may hold one).
bool has_ipv4_address(const char* name);

}  // namespace uplink
