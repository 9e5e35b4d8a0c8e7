#pragma once
// Framing, the per-channel parse state, the message-entry table, packing
// (finalize) and serialising of MAVLink frames.

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "mavlink/mavlink_crc.h"
#include "mavlink/mavlink_types.h"

static_assert(std::endian::native == std::endian::little, "payload records are laid out little-endian");

// The channel's parse buffer and status, shared by the whole process; null
// for a channel of MAVLINK_COMM_NUM_BUFFERS or more.
mavlink_message_t* mavlink_get_channel_buffer(uint8_t chan);
mavlink_status_t* mavlink_get_channel_status(uint8_t chan);
void mavlink_reset_channel_status(uint8_t chan);

// The table's entry for the id (bisection), null when the id is not in it.
const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid);

// One byte of framing on an explicit buffer and status. Returns the framing
// result; when it is not INCOMPLETE, *r_message holds the frame with the
// checksum it arrived with. r_message and r_status may be null.
uint8_t mavlink_frame_char_buffer(mavlink_message_t* rxmsg, mavlink_status_t* status, uint8_t c,
                                  mavlink_message_t* r_message, mavlink_status_t* r_status);
// Frames bytes until a frame completes or the data ends, payloads in one
// piece: the same frames and results as mavlink_frame_char_buffer byte by
// byte. Returns the bytes consumed; *result is the framing result of the
// last one (not INCOMPLETE: r_message holds the frame).
size_t mavlink_frame_bytes(mavlink_message_t* rxmsg, mavlink_status_t* status, const uint8_t* data, size_t len,
                           mavlink_message_t* r_message, mavlink_status_t* r_status, uint8_t* result);
// The same on the channel's buffer; INCOMPLETE for an invalid channel.
uint8_t mavlink_frame_char(uint8_t chan, uint8_t c, mavlink_message_t* r_message, mavlink_status_t* r_status);
// Like mavlink_frame_char, but only a frame that verified counts (1), else 0.
uint8_t mavlink_parse_char(uint8_t chan, uint8_t c, mavlink_message_t* r_message, mavlink_status_t* r_status);

// Fills the header of a message whose payload is in place and computes its
// checksum: MAVLink 2 with trailing zero bytes of the payload trimmed (never
// below one byte), or MAVLink 1 at min_length when the status asks for it.
// The sequence number is the status's transmit counter, which then advances.
// Returns the frame's length on the wire.
uint16_t mavlink_finalize_message_buffer(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id,
                                         mavlink_status_t* status, uint8_t min_length, uint8_t length,
                                         uint8_t crc_extra);
uint16_t mavlink_finalize_message_chan(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id, uint8_t chan,
                                       uint8_t min_length, uint8_t length, uint8_t crc_extra);
// On channel 0.
uint16_t mavlink_finalize_message(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id,
                                  uint8_t min_length, uint8_t length, uint8_t crc_extra);

// Writes the frame in the message's own version, with its length and its
// stored checksum as they are (a relayed frame goes out byte for byte).
// `buf` must hold MAVLINK_MAX_PACKET_LEN bytes. Returns the byte count.
uint16_t mavlink_msg_to_send_buffer(uint8_t* buf, const mavlink_message_t* msg);
uint16_t mavlink_msg_get_send_buffer_length(const mavlink_message_t* msg);

// Little-endian field access inside a payload.
template <typename T>
inline void mavlink_put(mavlink_message_t* msg, unsigned offset, T value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(_MAV_PAYLOAD_NON_CONST(msg) + offset, &value, sizeof value);
}

template <typename T>
inline T mavlink_get(const mavlink_message_t* msg, unsigned offset)
{
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, _MAV_PAYLOAD(msg) + offset, sizeof value);
    return value;
}

// What a payload record needs to be packed and decoded generically.
template <typename T>
struct mavlink_msg_traits;

#define MAVLINK_MSG_TRAITS(T, ID, MIN, LEN, CRC)          \
    template <>                                           \
    struct mavlink_msg_traits<T> {                        \
        static constexpr uint32_t id = ID;                \
        static constexpr uint8_t min_len = MIN;           \
        static constexpr uint8_t len = LEN;               \
        static constexpr uint8_t crc_extra = CRC;         \
    };

// Packs a payload record: copies it, finalizes on the status.
template <typename T>
inline uint16_t mavlink_encode_buffer(uint8_t system_id, uint8_t component_id, mavlink_status_t* status,
                                      mavlink_message_t* msg, const T& payload)
{
    using Tr = mavlink_msg_traits<T>;
    static_assert(sizeof(T) == Tr::len);
    std::memcpy(_MAV_PAYLOAD_NON_CONST(msg), &payload, sizeof payload);
    msg->msgid = Tr::id;
    return mavlink_finalize_message_buffer(msg, system_id, component_id, status, Tr::min_len, Tr::len,
                                           Tr::crc_extra);
}

template <typename T>
inline uint16_t mavlink_encode_chan(uint8_t system_id, uint8_t component_id, uint8_t chan, mavlink_message_t* msg,
                                    const T& payload)
{
    return mavlink_encode_buffer(system_id, component_id, mavlink_get_channel_status(chan), msg, payload);
}

// Reads a payload record: bytes beyond the received length read as 0.
template <typename T>
inline void mavlink_decode(const mavlink_message_t* msg, T* out)
{
    std::memset(out, 0, sizeof(T));
    std::memcpy(out, _MAV_PAYLOAD(msg), msg->len < sizeof(T) ? msg->len : sizeof(T));
}
