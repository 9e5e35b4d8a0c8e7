#pragma once
// Packs one MAVLink 2 message (never signed) from a payload record with the
// caller's own sequence number, so senders on different threads share
// neither a record nor the library's per-channel transmit counter.

#include <cstdint>
#include <cstring>

#include "flight_link_io.h"

struct MavlinkSender {
    std::uint8_t system_id;
    std::uint8_t component_id;
    std::uint8_t sequence;
};

template <typename Payload>
void packMavlink2(mavlink_message_t& msg, const Payload& payload, MavlinkSender sender)
{
    mavlink_status_t status{};
    status.current_tx_seq = sender.sequence;
    std::memset(&msg, 0, sizeof msg);
    mavlink_encode_buffer(sender.system_id, sender.component_id, &status, &msg, payload);
}

// True when the frame's stored checksum is the one computed with `crc_extra`
// over its header and payload as received.
bool checksumMatches(const mavlink_message_t& msg, std::uint8_t crc_extra);
