#include "mavlink_pack.h"

bool checksumMatches(const mavlink_message_t& msg, std::uint8_t crc_extra)
{
    std::uint16_t crc;
    crc_init(&crc);
    crc_accumulate(msg.len, &crc);
    // A MAVLink 1 header has no flags and a one-byte id.
    const bool v2 = msg.magic == MAVLINK_STX;
    if (v2) {
        crc_accumulate(msg.incompat_flags, &crc);
        crc_accumulate(msg.compat_flags, &crc);
    }
    crc_accumulate(msg.seq, &crc);
    crc_accumulate(msg.sysid, &crc);
    crc_accumulate(msg.compid, &crc);
    const std::uint32_t id = msg.msgid;
    crc_accumulate(static_cast<std::uint8_t>(id), &crc);
    if (v2) {
        crc_accumulate(static_cast<std::uint8_t>(id >> 8), &crc);
        crc_accumulate(static_cast<std::uint8_t>(id >> 16), &crc);
    }
    crc_accumulate_buffer(&crc, _MAV_PAYLOAD(&msg), msg.len);
    crc_accumulate(crc_extra, &crc);
    return crc == msg.checksum;
}
