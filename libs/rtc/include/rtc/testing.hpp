#pragma once
// For tests only: a hook that may drop outgoing RTP packets before they are
// encrypted (there is no packet-loss emulation in the test namespaces).
// Retransmissions pass the hook too.

#include <functional>

#include "rtc/common.hpp"

namespace rtc::testing {

// Return true to drop the packet. An empty function removes the hook.
void setOutgoingRtpDropHook(std::function<bool(const binary& packet)> hook);

}  // namespace rtc::testing
