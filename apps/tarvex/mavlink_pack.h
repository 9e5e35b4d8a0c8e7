#pragma once
// Packs one MAVLink 2 message (never signed) from a payload record: trailing
// zero bytes trimmed (never below one), checksum over the header, the trimmed
// payload and the message's CRC extra byte. The caller owns the record and
// the sequence number, so senders on different threads never share storage.

#include <cstdint>

#include "flight_link_io.h"

struct MavlinkSender {
    std::uint8_t system_id;
    std::uint8_t component_id;
    std::uint8_t sequence;
};

void packMavlink2(mavlink_message_t& msg, std::uint32_t msgid, const void* payload, std::uint8_t length,
                  std::uint8_t crc_extra, MavlinkSender sender);

// True when the frame's stored checksum is the one computed with `crc_extra`
// over what was received.
bool checksumMatches(const mavlink_message_t& msg, std::uint8_t crc_extra);
