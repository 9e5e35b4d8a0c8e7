#pragma once
// The RTP identity of one outgoing stream and its current RTP time. The
// timestamp is written by the one thread that sends the stream's samples.

#include <cstdint>
#include <string>

namespace rtc {

class RtpPacketizationConfig {
public:
    RtpPacketizationConfig(std::uint32_t ssrc, std::string cname, std::uint8_t payloadType, std::uint32_t clockRate,
                           std::uint8_t videoOrientationId = 0);

    const std::uint32_t ssrc;
    const std::string cname;
    const std::uint8_t payloadType;
    const std::uint32_t clockRate;
    const std::uint8_t videoOrientationId;

    std::uint32_t startTimestamp;  // chosen at random
    std::uint32_t timestamp;       // starts at startTimestamp
    std::uint16_t sequenceNumber;  // next sequence number the packetizer uses

    static std::uint32_t secondsToTimestamp(double seconds, std::uint32_t clockRate);
    static double timestampToSeconds(std::uint32_t timestamp, std::uint32_t clockRate);
    std::uint32_t secondsToTimestamp(double seconds) const { return secondsToTimestamp(seconds, clockRate); }
    double timestampToSeconds(std::uint32_t timestamp) const { return timestampToSeconds(timestamp, clockRate); }
};

}  // namespace rtc
