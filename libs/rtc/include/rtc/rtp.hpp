#pragma once
// RTP fixed header (RFC 3550) laid over packet bytes: fields in network order.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

namespace rtc {

#pragma pack(push, 1)
struct RtpHeader {
    std::uint8_t _first;
    std::uint8_t _payloadType;
    std::uint16_t _seqNumber;
    std::uint32_t _timestamp;
    std::uint32_t _ssrc;

    std::uint8_t version() const { return _first >> 6; }
    bool padding() const { return (_first >> 5) & 1; }
    bool extension() const { return (_first >> 4) & 1; }
    std::uint8_t csrcCount() const { return _first & 0x0F; }
    bool marker() const { return _payloadType & 0x80; }
    std::uint8_t payloadType() const { return _payloadType & 0x7F; }
    std::uint16_t seqNumber() const { return ntohs(_seqNumber); }
    std::uint32_t timestamp() const { return ntohl(_timestamp); }
    std::uint32_t ssrc() const { return ntohl(_ssrc); }
    // Fixed header and CSRC list (extensions not counted).
    std::size_t getSize() const { return 12 + 4 * csrcCount(); }

    void prepareHeader() { _first = 0x80; }
    void setMarker(bool marker) { _payloadType = static_cast<std::uint8_t>((_payloadType & 0x7F) | (marker ? 0x80 : 0)); }
    void setPayloadType(std::uint8_t type) { _payloadType = static_cast<std::uint8_t>((_payloadType & 0x80) | (type & 0x7F)); }
    void setSeqNumber(std::uint16_t n) { _seqNumber = htons(n); }
    void setTimestamp(std::uint32_t t) { _timestamp = htonl(t); }
    void setSsrc(std::uint32_t ssrc) { _ssrc = htonl(ssrc); }
};
#pragma pack(pop)

static_assert(sizeof(RtpHeader) == 12);

// RTCP packets share the first byte's layout; payload types 192 to 223 are
// RTCP when multiplexed with RTP (RFC 5761).
inline bool isRtcp(const std::byte* data, std::size_t size)
{
    if (size < 2)
        return false;
    const auto type = std::to_integer<unsigned>(data[1]);
    return type >= 192 && type <= 223;
}

}  // namespace rtc
