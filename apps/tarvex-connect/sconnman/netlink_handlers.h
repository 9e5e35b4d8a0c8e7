#pragma once
// The three rtnetlink reply handlers, each over one received datagram.
// Every message and attribute is read only within its own length; a message
// that runs past the datagram ends the walk and more data is awaited.
// Results: 1 more datagrams wanted, 0 exchange complete, -1 error reply.

#include <vector>

#include "interface.h"

namespace sconnman {

// RTM_NEWLINK messages each append one interface.
int handle_link_dump(const void* data, unsigned length, std::vector<Interface>& out);
// RTM_NEWSTATS of `interface.index` fill its counters; others are skipped.
int handle_stats_dump(const void* data, unsigned length, Interface& interface);
// Waits for the acknowledgement of a set-link request for `name`.
int handle_setlink_ack(const void* data, unsigned length, const char* name);

}  // namespace sconnman
