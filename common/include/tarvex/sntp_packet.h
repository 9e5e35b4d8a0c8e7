#pragma once
// The SNTP (RFC 4330) packet: 48 bytes, big-endian fields.
//
//   0  LI (2 bits) | VN (3 bits) | Mode (3 bits)
//   1  stratum        2  poll        3  precision
//   4  root delay (4)        8  root dispersion (4)   12  reference id (4)
//  16  reference time (8)   24  originate time (8)
//  32  receive time (8)     40  transmit time (8): seconds since 1900, then
//                               the fraction of a second in units of 2^-32

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kSntpPacketSize = 48;

// Client request: all zero but LI 3 (unsynchronised), version 3, mode 3.
inline constexpr std::uint8_t kSntpRequestHeader = 0xDB;

struct SntpReply {
    // Why the reply must not set a clock; nullptr when it may.
    const char* fault = "no reply";
    std::uint32_t seconds = 0;   // transmit time, seconds since 1900
    std::uint32_t fraction = 0;  // transmit time, 2^-32 s
};

// Accepts only a whole server answer (mode 4) from a synchronised server
// (stratum 1-15, leap indicator not 3) that carries a transmit time.
SntpReply parse_sntp_reply(const std::uint8_t* data, std::size_t size);
