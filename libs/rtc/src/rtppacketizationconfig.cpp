/*
 * Holds per-stream RTP settings and draws the start timestamp and the first sequence number from
 * one process-wide Mersenne Twister that is seeded once. It also converts between seconds and
 * clock-rate ticks.
 */
#include "rtc/rtppacketizationconfig.hpp"

#include <cmath>
#include <mutex>
#include <random>

namespace rtc {
namespace {

std::uint32_t randomValue()
{
    static std::mutex mutex;
    static std::mt19937 random{std::random_device{}()};
    // The generator is shared by every config built on any thread, so each draw is serialised by
    // the lock.
    std::lock_guard lock(mutex);
    return random();
}

}  // namespace

RtpPacketizationConfig::RtpPacketizationConfig(std::uint32_t ssrc, std::string cname, std::uint8_t payloadType,
                                               std::uint32_t clockRate, std::uint8_t videoOrientationId)
    : ssrc(ssrc), cname(std::move(cname)), payloadType(payloadType), clockRate(clockRate),
      videoOrientationId(videoOrientationId), startTimestamp(randomValue()), timestamp(startTimestamp),
      sequenceNumber(static_cast<std::uint16_t>(randomValue()))
{
}

// For example, 1.5 s at 90000 Hz gives 135000 ticks.
std::uint32_t RtpPacketizationConfig::secondsToTimestamp(double seconds, std::uint32_t clockRate)
{
    // Wraps like the 32-bit RTP clock does.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(seconds * clockRate)));
}

// A clock rate of zero yields 0 seconds instead of a division by zero.
double RtpPacketizationConfig::timestampToSeconds(std::uint32_t timestamp, std::uint32_t clockRate)
{
    return clockRate ? static_cast<double>(timestamp) / clockRate : 0.0;
}

}  // namespace rtc
