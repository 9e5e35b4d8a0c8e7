#pragma once
// What the media benchmarks share: the 1,200-byte video packet they send,
// an outbound SRTP session for the baseline, and the process's own figures.
#include <srtp2/srtp.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rtc/rtc.hpp"

namespace benchsupport {

constexpr std::size_t kPacket = 1200;

inline rtc::binary videoPacket(std::uint16_t seq)
{
    rtc::binary p(kPacket, std::byte{0x5A});
    auto* h = reinterpret_cast<rtc::RtpHeader*>(p.data());
    h->prepareHeader();
    h->setPayloadType(96);
    h->setSeqNumber(seq);
    h->setTimestamp(90000);
    h->setSsrc(42);
    return p;
}

// A sending session with a fixed key and the given cipher.
inline srtp_t outboundSession(srtp_profile_t profile = srtp_profile_aes128_cm_sha1_80)
{
    static bool initialised = (srtp_init(), true);
    (void)initialised;
    static unsigned char key[46] = {1, 2, 3, 4, 5};
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, profile);
    srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, profile);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = key;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t session = nullptr;
    srtp_create(&session, &policy);
    return session;
}

// Protects `packet` into `buffer` (room for the SRTP trailer) with the next
// sequence number, as a sender does once per packet; the protected length.
inline int protectNext(srtp_t session, const rtc::binary& packet, std::vector<unsigned char>& buffer,
                       std::uint16_t& seq)
{
    std::memcpy(buffer.data(), packet.data(), packet.size());
    buffer[2] = static_cast<unsigned char>(seq >> 8);
    buffer[3] = static_cast<unsigned char>(seq++);
    int length = static_cast<int>(packet.size());
    srtp_protect(session, buffer.data(), &length);
    return length;
}

// A number of /proc/self/status ("VmRSS:", "Threads:").
inline long statusField(const char* name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return std::stol(line.substr(std::strlen(name)));
    return 0;
}

}  // namespace benchsupport
