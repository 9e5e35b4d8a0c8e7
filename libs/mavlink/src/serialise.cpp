// Packing (header and checksum of a filled payload) and writing frames.

#include "mavlink/mavlink_helpers.h"

namespace {

// MAVLink 2 drops trailing zero bytes of the payload, keeping at least one.
uint8_t trimmedLength(const mavlink_message_t* msg, uint8_t length)
{
    const char* payload = _MAV_PAYLOAD(msg);
    // Stopping at 1 keeps one byte of an all-zero payload: {5,0,0} with length 3 gives 1, and
    // {0,0,0,0} with length 4 also gives 1.
    while (length > 1 && payload[length - 1] == 0)
        --length;
    return length;
}

}  // namespace

// Fills the header of a message whose payload is already written, takes the next sequence number
// from `status`, computes the checksum and returns the frame's full length in bytes. A MAVLink 1
// frame uses `min_length` as its length, while a MAVLink 2 frame uses `length` trimmed of trailing
// zero bytes.
uint16_t mavlink_finalize_message_buffer(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id,
                                         mavlink_status_t* status, uint8_t min_length, uint8_t length,
                                         uint8_t crc_extra)
{
    // The version comes only from the status flag; the frame's own fields are all rewritten from
    // here on.
    const bool v1 = status->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    msg->magic = v1 ? MAVLINK_STX_MAVLINK1 : MAVLINK_STX;
    msg->len = v1 ? min_length : trimmedLength(msg, length);
    msg->incompat_flags = 0;
    msg->compat_flags = 0;
    msg->sysid = system_id;
    msg->compid = component_id;
    msg->seq = status->current_tx_seq;
    // The uint8_t cast wraps the counter, so 255 is followed by 0.
    status->current_tx_seq = static_cast<uint8_t>(status->current_tx_seq + 1);

    // The start byte is left out of the checksum, so only the bytes that follow it go into
    // `header`.
    uint8_t header[MAVLINK_CORE_HEADER_LEN];
    uint16_t header_len;
    if (v1) {
        const uint8_t h[] = {msg->len, msg->seq, msg->sysid, msg->compid, static_cast<uint8_t>(msg->msgid & 0xFF)};
        std::memcpy(header, h, sizeof h);
        header_len = MAVLINK_CORE_HEADER_MAVLINK1_LEN;
    } else {
        const uint8_t h[] = {msg->len,
                             msg->incompat_flags,
                             msg->compat_flags,
                             msg->seq,
                             msg->sysid,
                             msg->compid,
                             static_cast<uint8_t>(msg->msgid & 0xFF),
                             static_cast<uint8_t>((msg->msgid >> 8) & 0xFF),
                             static_cast<uint8_t>((msg->msgid >> 16) & 0xFF)};
        std::memcpy(header, h, sizeof h);
        header_len = MAVLINK_CORE_HEADER_LEN;
    }
    // The CRC covers the header bytes, then the payload up to `msg->len`, then `crc_extra`, in
    // that order.
    uint16_t crc;
    crc_init(&crc);
    crc_accumulate_buffer(&crc, reinterpret_cast<const char*>(header), header_len);
    crc_accumulate_buffer(&crc, _MAV_PAYLOAD(msg), msg->len);
    crc_accumulate(crc_extra, &crc);
    msg->checksum = crc;
    // The checksum is stored low byte first: 0x1234 gives ck[0]=0x34 and ck[1]=0x12.
    msg->ck[0] = static_cast<uint8_t>(crc & 0xFF);
    msg->ck[1] = static_cast<uint8_t>(crc >> 8);
    return mavlink_msg_get_send_buffer_length(msg);
}

uint16_t mavlink_finalize_message_chan(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id, uint8_t chan,
                                       uint8_t min_length, uint8_t length, uint8_t crc_extra)
{
    // A channel without status yields 0 and leaves `msg` untouched.
    mavlink_status_t* status = mavlink_get_channel_status(chan);
    if (!status)
        return 0;
    return mavlink_finalize_message_buffer(msg, system_id, component_id, status, min_length, length, crc_extra);
}

uint16_t mavlink_finalize_message(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id,
                                  uint8_t min_length, uint8_t length, uint8_t crc_extra)
{
    return mavlink_finalize_message_chan(msg, system_id, component_id, 0, min_length, length, crc_extra);
}

uint16_t mavlink_msg_get_send_buffer_length(const mavlink_message_t* msg)
{
    // The + 1 counts the start byte, which the header constant leaves out; a len of 9 gives 9 +
    // header + 1 + checksum bytes.
    if (msg->magic == MAVLINK_STX_MAVLINK1)
        return static_cast<uint16_t>(msg->len + MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1 + MAVLINK_NUM_CHECKSUM_BYTES);
    // Finalizing clears incompat_flags, so a signature is counted only when the signed flag is set
    // after that.
    const uint16_t signature = (msg->incompat_flags & MAVLINK_IFLAG_SIGNED) ? MAVLINK_SIGNATURE_BLOCK_LEN : 0;
    return static_cast<uint16_t>(msg->len + MAVLINK_NUM_NON_PAYLOAD_BYTES + signature);
}

// `buf` must hold mavlink_msg_get_send_buffer_length(msg) bytes; the count returned matches that
// length for the same message.
uint16_t mavlink_msg_to_send_buffer(uint8_t* buf, const mavlink_message_t* msg)
{
    uint16_t n = 0;
    buf[n++] = msg->magic;
    buf[n++] = msg->len;
    const bool v1 = msg->magic == MAVLINK_STX_MAVLINK1;
    if (!v1) {
        buf[n++] = msg->incompat_flags;
        buf[n++] = msg->compat_flags;
    }
    buf[n++] = msg->seq;
    buf[n++] = msg->sysid;
    buf[n++] = msg->compid;
    buf[n++] = static_cast<uint8_t>(msg->msgid & 0xFF);
    if (!v1) {
        buf[n++] = static_cast<uint8_t>((msg->msgid >> 8) & 0xFF);
        buf[n++] = static_cast<uint8_t>((msg->msgid >> 16) & 0xFF);
    }
    // Only `msg->len` payload bytes are sent, so the bytes trimmed in MAVLink 2 never reach the
    // wire.
    std::memcpy(buf + n, _MAV_PAYLOAD(msg), msg->len);
    n = static_cast<uint16_t>(n + msg->len);
    // The checksum comes from `msg->checksum`, low byte first, as finalizing computed it.
    buf[n++] = static_cast<uint8_t>(msg->checksum & 0xFF);
    buf[n++] = static_cast<uint8_t>(msg->checksum >> 8);
    if (!v1 && (msg->incompat_flags & MAVLINK_IFLAG_SIGNED)) {
        std::memcpy(buf + n, msg->signature, MAVLINK_SIGNATURE_BLOCK_LEN);
        n = static_cast<uint16_t>(n + MAVLINK_SIGNATURE_BLOCK_LEN);
    }
    return n;
}
