#pragma once
// The raw RC datagram on UDP port 9000, written by the streamer for every
// message of a viewer's "joystick" data channel:
//
//   offset 0..19: channels 1 to 10, unsigned 16-bit little-endian each
//   offset 20.. : ignored
//
// No header, version, checksum or sequence number; each datagram stands alone.

#include <cstdint>

#include "flight_link_io.h"

struct RawRcChannels {
    static constexpr int kSize = 20;
    std::uint16_t channels[10];
};

// Turns raw RC datagrams into RC_CHANNELS_OVERRIDE messages from system 255,
// component 190 (targets 1/1, channels 11 to 18 zero), numbered by a counter
// of the builder's own.
class RawRcOverrideBuilder {
public:
    // False, logged as "Unexpected raw channels size %i < %i", for a datagram
    // shorter than 20 bytes.
    bool build(const unsigned char* data, int length, mavlink_message_t& msg);

private:
    std::uint8_t m_sequence = 0;
};
