#pragma once
// Counts the RTP packets and payload octets that pass and, when asked with
// setNeedsToReport, sends an RTCP sender report (with the CNAME) after the
// next packets.

#include <atomic>
#include <cstdint>
#include <memory>

#include "rtc/mediahandler.hpp"
#include "rtc/rtppacketizationconfig.hpp"

namespace rtc {

class RtcpSrReporter final : public MediaHandler {
public:
    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config);

    void outgoing(message_vector& messages, const message_callback& send) override;

    void setNeedsToReport() { m_needsToReport = true; }
    std::uint32_t lastReportedTimestamp() const { return m_lastReportedTimestamp; }
    std::uint32_t packetCount() const { return m_packetCount; }
    std::uint32_t octetCount() const { return m_octetCount; }

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

private:
    binary makeReport();

    std::atomic<bool> m_needsToReport{false};
    std::atomic<std::uint32_t> m_lastReportedTimestamp{0};
    std::atomic<std::uint32_t> m_packetCount{0};
    std::atomic<std::uint32_t> m_octetCount{0};
};

}  // namespace rtc
