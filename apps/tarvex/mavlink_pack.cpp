#include "mavlink_pack.h"

#include <cstring>

namespace {

constexpr std::uint8_t kMavlink2Magic = 0xFD;

std::uint16_t checksumOf(const mavlink_message_t& msg, std::uint8_t crc_extra)
{
    std::uint8_t header[9] = {msg.len,
                              msg.incompat_flags,
                              msg.compat_flags,
                              msg.seq,
                              msg.sysid,
                              msg.compid,
                              static_cast<std::uint8_t>(msg.msgid & 0xFF),
                              static_cast<std::uint8_t>((msg.msgid >> 8) & 0xFF),
                              static_cast<std::uint8_t>((msg.msgid >> 16) & 0xFF)};
    std::uint16_t crc;
    crc_init(&crc);
    // A MAVLink 1 header has no flags and a one-byte id.
    if (msg.magic == kMavlink2Magic) {
        for (std::uint8_t byte : header)
            crc_accumulate(byte, &crc);
    } else {
        for (std::uint8_t byte : {header[0], header[3], header[4], header[5], header[6]})
            crc_accumulate(byte, &crc);
    }
    const std::uint8_t* payload = _MAV_PAYLOAD(&msg);
    for (unsigned i = 0; i < msg.len; ++i)
        crc_accumulate(payload[i], &crc);
    crc_accumulate(crc_extra, &crc);
    return crc;
}

}  // namespace

void packMavlink2(mavlink_message_t& msg, std::uint32_t msgid, const void* payload, std::uint8_t length,
                  std::uint8_t crc_extra, MavlinkSender sender)
{
    std::memset(&msg, 0, sizeof msg);
    std::memcpy(reinterpret_cast<std::uint8_t*>(msg.payload64), payload, length);
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    while (length > 1 && bytes[length - 1] == 0)
        --length;
    msg.magic = kMavlink2Magic;
    msg.len = length;
    msg.seq = sender.sequence;
    msg.sysid = sender.system_id;
    msg.compid = sender.component_id;
    msg.msgid = msgid;
    msg.checksum = checksumOf(msg, crc_extra);
    msg.ck[0] = static_cast<std::uint8_t>(msg.checksum & 0xFF);
    msg.ck[1] = static_cast<std::uint8_t>(msg.checksum >> 8);
}

bool checksumMatches(const mavlink_message_t& msg, std::uint8_t crc_extra)
{
    return checksumOf(msg, crc_extra) == msg.checksum;
}
