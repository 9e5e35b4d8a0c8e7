#pragma once
// An RTP packet as the restreamer sends it to the streamer: H264 payload type
// 96, the restreamer's own SSRC, and `payload` bytes after the header.

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<std::byte> restreamerPacket(std::uint32_t timestamp, std::uint16_t seq, std::size_t payload = 8)
{
    std::vector<std::byte> p(12 + payload, std::byte{0x5a});
    p[0] = std::byte{0x80};
    p[1] = std::byte{96};
    p[2] = std::byte(seq >> 8);
    p[3] = std::byte(seq & 0xff);
    for (int i = 0; i < 4; ++i)
        p[4 + i] = std::byte((timestamp >> (24 - 8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i)
        p[8 + i] = std::byte{0x11};
    return p;
}
