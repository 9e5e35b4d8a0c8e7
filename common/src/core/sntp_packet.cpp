/*
 * Checks a raw SNTP reply and extracts its transmit timestamp. The reply must be exactly the
 * packet size, come from a server (mode 4), have stratum 1-15, not report an unsynchronised clock
 * and carry a non-zero transmit time. Each failed check sets fault to its reason; fault is null
 * only on success.
 */
#include "tarvex/sntp_packet.h"

namespace {

// Reads network byte order: bytes 01 02 03 04 give 0x01020304.
std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

constexpr unsigned kModeServer = 4;
constexpr unsigned kLeapUnsynchronised = 3;
constexpr std::size_t kTransmitOffset = 40;

}  // namespace

SntpReply parse_sntp_reply(const std::uint8_t* data, std::size_t size)
{
    SntpReply reply;
    if (!data || size != kSntpPacketSize) {
        reply.fault = "not 48 bytes long";
        return reply;
    }
    // The top two bits are the leap indicator and the low three bits the mode; 0x24 gives leap 0
    // and mode 4.
    const unsigned leap = data[0] >> 6;
    const unsigned mode = data[0] & 0x7u;
    const unsigned stratum = data[1];
    if (mode != kModeServer) {
        reply.fault = "not a server reply (mode is not 4)";
        return reply;
    }
    // Stratum 0 is a kiss-o'-death or an unsynchronised server; 16 and up
    // are reserved or unsynchronised.
    if (stratum < 1 || stratum > 15) {
        reply.fault = "stratum outside 1-15";
        return reply;
    }
    if (leap == kLeapUnsynchronised) {
        reply.fault = "server clock not synchronised (leap indicator 3)";
        return reply;
    }
    reply.seconds = bigEndian32(data + kTransmitOffset);
    reply.fraction = bigEndian32(data + kTransmitOffset + 4);
    if (reply.seconds == 0 && reply.fraction == 0) {
        reply.fault = "no transmit time";
        return reply;
    }
    reply.fault = nullptr;
    return reply;
}
