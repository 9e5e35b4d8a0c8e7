#pragma once
// The uplink manager's life after its command line: the modem powered on
// first, the stop handler, settings and logger, the network context, the
// status panel thread and the uplink loop; once a stop signal ends the loop,
// the panel thread is joined and the modem powered off last.

#include <list>
#include <string>

namespace uplink {

// Returns the program's exit code (0 after a stop signal).
int run_connection_manager(const std::string& iface, const std::string& device, bool verbose,
                           const std::list<std::string>& probes);

}  // namespace uplink
