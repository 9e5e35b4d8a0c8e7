/*
 * Defines the payload records of five messages of the system's own dialect and binds each one to
 * its id, lengths and CRC extra byte through MAVLINK_MSG_TRAITS. It then wraps the generic packer
 * and decoder for each of them. Each pack function builds a record and hands it to
 * mavlink_encode_chan, which copies it into the message and finalizes it on that channel's status,
 * so sequence numbers advance per channel. Each decode function copies a received payload back
 * into its record.
 */
#pragma once
// The system's own dialect: the messages the flight-link client sends and
// reads. The full dialect (15 messages, ids 8000-8006, 52004, 52020-52026) is
// the message-entry table; only its messages verify their checksum on parse.

#include "mavlink/mavlink_helpers.h"

#define MAVLINK_MSG_ID_BREVLON_HEARTBEAT 8004
#define MAVLINK_MSG_ID_BREVLON_BIND 8005
#define MAVLINK_MSG_ID_BREVLON_OSK_HP 52004
#define MAVLINK_MSG_ID_BREVLON_OSK_AUTH 52020
#define MAVLINK_MSG_ID_BREVLON_OSK_AUTH_RESPONSE 52021

#pragma pack(push, 1)

// The packed record is the wire payload itself: 8 bytes of time and 1 of sender_type give the 9
// bytes its traits declare, and the static_assert in mavlink_encode_buffer stops the build if a
// field change breaks that size.
typedef struct __mavlink_brevlon_heartbeat_t {
    uint64_t time;  // ms since the Unix epoch
    uint8_t sender_type;
} mavlink_brevlon_heartbeat_t;

typedef struct __mavlink_brevlon_bind_t {
    uint64_t time;
} mavlink_brevlon_bind_t;

typedef struct __mavlink_brevlon_osk_hp_t {
    uint8_t hp;
} mavlink_brevlon_osk_hp_t;

typedef struct __mavlink_brevlon_osk_auth_t {
    uint64_t imei;
    uint64_t version;
} mavlink_brevlon_osk_auth_t;

typedef struct __mavlink_brevlon_osk_auth_response_t {
    uint8_t resp_type;  // 2: log in again
} mavlink_brevlon_osk_auth_response_t;

#pragma pack(pop)

// Minimum and full lengths are equal on every line, so none of these messages has extension
// fields. Each id and CRC extra matches its entry in the message-entry table, which is what lets a
// received frame's checksum verify.
MAVLINK_MSG_TRAITS(mavlink_brevlon_heartbeat_t, 8004, 9, 9, 136)
MAVLINK_MSG_TRAITS(mavlink_brevlon_bind_t, 8005, 8, 8, 28)
MAVLINK_MSG_TRAITS(mavlink_brevlon_osk_hp_t, 52004, 1, 1, 39)
MAVLINK_MSG_TRAITS(mavlink_brevlon_osk_auth_t, 52020, 16, 16, 18)
MAVLINK_MSG_TRAITS(mavlink_brevlon_osk_auth_response_t, 52021, 1, 1, 121)

inline uint16_t mavlink_msg_brevlon_heartbeat_pack_chan(uint8_t system_id, uint8_t component_id, uint8_t chan,
                                                        mavlink_message_t* msg, uint64_t time, uint8_t sender_type)
{
    return mavlink_encode_chan(system_id, component_id, chan, msg, mavlink_brevlon_heartbeat_t{time, sender_type});
}

inline uint16_t mavlink_msg_brevlon_bind_pack_chan(uint8_t system_id, uint8_t component_id, uint8_t chan,
                                                   mavlink_message_t* msg, uint64_t time)
{
    // A time of 0 is still sent: finalizing trims the eight zero bytes down to one, and the parser
    // restores them from the table's length before decoding.
    return mavlink_encode_chan(system_id, component_id, chan, msg, mavlink_brevlon_bind_t{time});
}

inline uint16_t mavlink_msg_brevlon_osk_hp_pack_chan(uint8_t system_id, uint8_t component_id, uint8_t chan,
                                                     mavlink_message_t* msg, uint8_t hp)
{
    return mavlink_encode_chan(system_id, component_id, chan, msg, mavlink_brevlon_osk_hp_t{hp});
}

inline uint16_t mavlink_msg_brevlon_osk_auth_pack_chan(uint8_t system_id, uint8_t component_id, uint8_t chan,
                                                       mavlink_message_t* msg, uint64_t imei, uint64_t version)
{
    return mavlink_encode_chan(system_id, component_id, chan, msg, mavlink_brevlon_osk_auth_t{imei, version});
}

inline uint16_t mavlink_msg_brevlon_osk_auth_response_pack_chan(uint8_t system_id, uint8_t component_id,
                                                                uint8_t chan, mavlink_message_t* msg,
                                                                uint8_t resp_type)
{
    return mavlink_encode_chan(system_id, component_id, chan, msg, mavlink_brevlon_osk_auth_response_t{resp_type});
}

inline void mavlink_msg_brevlon_heartbeat_decode(const mavlink_message_t* m, mavlink_brevlon_heartbeat_t* p)
{
    mavlink_decode(m, p);
}
inline void mavlink_msg_brevlon_bind_decode(const mavlink_message_t* m, mavlink_brevlon_bind_t* p) { mavlink_decode(m, p); }
inline void mavlink_msg_brevlon_osk_hp_decode(const mavlink_message_t* m, mavlink_brevlon_osk_hp_t* p)
{
    mavlink_decode(m, p);
}
inline void mavlink_msg_brevlon_osk_auth_decode(const mavlink_message_t* m, mavlink_brevlon_osk_auth_t* p)
{
    mavlink_decode(m, p);
}
inline void mavlink_msg_brevlon_osk_auth_response_decode(const mavlink_message_t* m,
                                                         mavlink_brevlon_osk_auth_response_t* p)
{
    mavlink_decode(m, p);
}
