/*
 * Rewrites the SSRC in place, only when a full fixed RTP header fits.
 */
#include "rtp_sample.h"

#include "rtc/rtp.hpp"

bool takeRtpPacket(std::vector<std::byte>& packet, std::uint32_t ssrc)
{
    if (packet.size() < sizeof(rtc::RtpHeader))
        return false;
    reinterpret_cast<rtc::RtpHeader*>(packet.data())->setSsrc(ssrc);
    return true;
}
