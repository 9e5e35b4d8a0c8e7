#pragma once
// One datagram from the restreamer as a video sample: the SSRC replaced by
// the viewers' video SSRC.

#include <cstddef>
#include <cstdint>
#include <vector>

// Sets the SSRC in `packet`; false, with `packet` untouched, for a datagram
// shorter than an RTP header.
bool takeRtpPacket(std::vector<std::byte>& packet, std::uint32_t ssrc);
