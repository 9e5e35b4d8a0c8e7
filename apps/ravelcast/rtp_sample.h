#pragma once
// One datagram from the restreamer as a video sample: the SSRC replaced by
// the viewers' video SSRC, the time taken from the RTP timestamp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The sample time (RTP timestamp / 1000) with the SSRC set in `packet`;
// empty, with `packet` untouched, for a datagram shorter than an RTP header.
std::optional<std::uint64_t> takeRtpPacket(std::vector<std::byte>& packet, std::uint32_t ssrc);
