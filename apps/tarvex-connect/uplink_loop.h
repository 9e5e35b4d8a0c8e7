#pragma once
// The uplink supervision loop: every pass finds the WAN interface (and sets
// it up again when found down while connected), switches it to raw IP,
// applies the panel's SIM power decision, polls registration and connection,
// takes a DHCP lease once per connection (and again when the interface was
// made anew, lost its address or lost a route the lease left through it, as
// a link set down and up does, or went down while the lease was taken), on a
// link set up first and within a bound of its own, probes reachability, and
// restarts autoconnect with a back-off while the link is down. Runs until the
// run flag drops.

#include <list>
#include <string>

#include "interface_manager.h"

namespace uplink {

// The public resolvers probed on TCP 443 (":443" is added to each).
std::list<std::string> default_probe_addresses();

// True when the interface's name is exactly `iface`.
bool is_wan_interface(const char* iface, const sconnman::Interface& interface);

// Down, write "Y" to the raw-IP switch, up, when the switch reads other than
// "Y"; tarvex::modem_error when a step fails. True when it switched (the link
// went down and up, and the routes through it with it).
bool ensure_raw_ip(sconnman::InterfaceManager& manager, const sconnman::Interface& interface);

void uplink_loop(const char* iface, const char* device, const std::list<std::string>& probes);

}  // namespace uplink
