/*
 * Defines the outgoing RTP and SCTP drop hooks and the testing calls that set them; an empty
 * function clears a hook.
 */
#include "impl/packet_drop_hook.hpp"

#include "rtc/testing.hpp"

namespace rtc::impl {

PacketDropHook g_rtpDropHook;
PacketDropHook g_sctpDropHook;

}  // namespace rtc::impl

namespace rtc::testing {

void setOutgoingRtpDropHook(std::function<bool(const binary& packet)> hook)
{
    impl::g_rtpDropHook.set(std::move(hook));
}

void setOutgoingSctpDropHook(std::function<bool(const binary& packet)> hook)
{
    impl::g_sctpDropHook.set(std::move(hook));
}

}  // namespace rtc::testing
