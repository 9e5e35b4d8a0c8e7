#pragma once
// Wraps each audio frame in one RTP packet with the configuration's SSRC,
// payload type, current timestamp and the next sequence number.

#include <cstdint>
#include <memory>

#include "rtc/mediahandler.hpp"
#include "rtc/rtppacketizationconfig.hpp"

namespace rtc {

class RtpPacketizer : public MediaHandler {
public:
    explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config);
    void outgoing(message_vector& messages, const message_callback& send) override;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;
};

template <std::uint32_t ClockRate>
class AudioRtpPacketizer final : public RtpPacketizer {
public:
    static constexpr std::uint32_t DefaultClockRate = ClockRate;
    explicit AudioRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config) : RtpPacketizer(std::move(config)) {}
};

using OpusRtpPacketizer = AudioRtpPacketizer<48000>;

}  // namespace rtc
