#pragma once
// For tests only: hooks that may drop outgoing RTP or SCTP packets before
// they are encrypted (there is no packet-loss emulation in the test
// namespaces). Retransmissions pass the hooks too.

#include <functional>

#include "rtc/common.hpp"

namespace rtc::testing {

// Return true to drop the packet. An empty function removes the hook.
void setOutgoingRtpDropHook(std::function<bool(const binary& packet)> hook);

// The same for SCTP packets (common header first, then chunks), which carry
// the data channels.
void setOutgoingSctpDropHook(std::function<bool(const binary& packet)> hook);

}  // namespace rtc::testing
