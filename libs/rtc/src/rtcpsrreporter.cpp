/*
 * Counts outgoing RTP packets and payload bytes. When m_needsToReport is set, it appends one
 * compound RTCP packet to the batch: a sender report plus an SDES CNAME. makeReport() turns the
 * wall clock into an NTP timestamp, pairs it with the config's current RTP timestamp, and stores
 * that timestamp in m_lastReportedTimestamp.
 */
#include "rtc/rtcpsrreporter.hpp"

#include <sys/time.h>

#include "rtc/rtp.hpp"

namespace rtc {
namespace {

void put32(binary& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::byte>(v >> shift));
}

void put16(binary& out, std::uint16_t v)
{
    out.push_back(static_cast<std::byte>(v >> 8));
    out.push_back(static_cast<std::byte>(v));
}

}  // namespace

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config)) {}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback&)
{
    for (const auto& m : messages) {
        if (m.size() < sizeof(RtpHeader) || isRtcp(m.data(), m.size()))
            continue;
        const auto* header = reinterpret_cast<const RtpHeader*>(m.data());
        m_packetCount++;
        // Only payload bytes are counted: the packet size minus the header size that getSize()
        // returns.
        m_octetCount += static_cast<std::uint32_t>(m.size() - header->getSize());
    }
    // exchange reads and clears the flag in one step, so each request yields exactly one report.
    if (m_needsToReport.exchange(false))
        messages.push_back(makeReport());
}

// Compound RTCP: a sender report (RFC 3550 6.4.1) without report blocks and an
// SDES chunk with the CNAME.
binary RtcpSrReporter::makeReport()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    // 2208988800 is the number of seconds from the NTP epoch (1900) to the Unix epoch (1970).
    const std::uint64_t ntpSeconds = static_cast<std::uint64_t>(now.tv_sec) + 2208988800ULL;
    // Microseconds are scaled to a 32-bit binary fraction: 500000 us becomes 2^31.
    const std::uint64_t ntpFraction = (static_cast<std::uint64_t>(now.tv_usec) << 32) / 1000000;
    const std::uint32_t rtpTime = rtpConfig->timestamp;

    binary out;
    out.reserve(28 + 12 + rtpConfig->cname.size());
    out.push_back(std::byte{0x80});
    out.push_back(std::byte{200});
    // A length of 6 words means 28 bytes: the header, the SSRC and five 32-bit fields.
    put16(out, 6);
    put32(out, rtpConfig->ssrc);
    put32(out, static_cast<std::uint32_t>(ntpSeconds));
    put32(out, static_cast<std::uint32_t>(ntpFraction));
    put32(out, rtpTime);
    put32(out, m_packetCount);
    put32(out, m_octetCount);

    const auto& cname = rtpConfig->cname;
    const std::size_t nameLength = std::min<std::size_t>(cname.size(), 255);
    std::size_t chunk = 4 + 2 + nameLength + 1;  // ssrc, type and length, text, end item
    // The chunk is rounded up to a multiple of 4; a 10-character CNAME gives 17 bytes, padded to
    // 20, and a length field of 5.
    chunk = (chunk + 3) & ~std::size_t{3};
    out.push_back(std::byte{0x81});
    out.push_back(std::byte{202});
    put16(out, static_cast<std::uint16_t>(chunk / 4));
    put32(out, rtpConfig->ssrc);
    out.push_back(std::byte{1});
    out.push_back(static_cast<std::byte>(nameLength));
    for (std::size_t i = 0; i < nameLength; ++i)
        out.push_back(static_cast<std::byte>(cname[i]));
    // Zeros fill up to the end of the SR and SDES; the chunk size already counted the end item, so
    // at least one zero byte is always written.
    while (out.size() < 28 + 4 + chunk)
        out.push_back(std::byte{0});  // end item and padding
    m_lastReportedTimestamp = rtpTime;
    return out;
}

}  // namespace rtc
