#include "rtp_sample.h"

#include "rtc/rtp.hpp"

std::optional<std::uint64_t> takeRtpPacket(std::vector<std::byte>& packet, std::uint32_t ssrc)
{
    if (packet.size() < sizeof(rtc::RtpHeader))
        return std::nullopt;
    auto* header = reinterpret_cast<rtc::RtpHeader*>(packet.data());
    header->setSsrc(ssrc);
    return header->timestamp() / 1000u;
}
