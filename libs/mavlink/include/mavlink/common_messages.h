/*
 * Declares packed payload records for the common-set messages this system sends or receives,
 * registers their ids, lengths and CRC extra bytes as traits, and wraps the generic helpers in
 * pack, encode and decode functions. Pack functions fill a record and call mavlink_encode_chan,
 * which finalizes on the given channel's status. The variants without a channel argument use
 * channel 0, so they share its transmit sequence counter. None of these ids is in the
 * message-entry table, so the parser checks them with a CRC extra of 0 and restores no trimmed
 * bytes; decoding zero-fills whatever the frame did not carry.
 */
#pragma once
// The messages of the MAVLink common set that this system packs or reads.
// Records hold the fields in wire order (largest first, extensions last), so
// a record is its payload; lengths and CRC extra bytes are those the common
// message set publishes.

#include <cstring>

#include "mavlink/mavlink_helpers.h"

#define MAVLINK_MSG_ID_HEARTBEAT 0
#define MAVLINK_MSG_ID_PARAM_REQUEST_READ 20
#define MAVLINK_MSG_ID_PARAM_REQUEST_LIST 21
#define MAVLINK_MSG_ID_PARAM_VALUE 22
#define MAVLINK_MSG_ID_ATTITUDE 30
#define MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE 70
#define MAVLINK_MSG_ID_VFR_HUD 74
#define MAVLINK_MSG_ID_RADIO_STATUS 109
#define MAVLINK_MSG_ID_BATTERY_STATUS 147
#define MAVLINK_MSG_ID_STATUSTEXT 253

#pragma pack(push, 1)

// Field order is the wire order, not the pack function's argument order: custom_mode comes first,
// so heartbeat_pack_chan reorders its arguments into this record.
typedef struct __mavlink_heartbeat_t {
    uint32_t custom_mode;
    uint8_t type;
    uint8_t autopilot;
    uint8_t base_mode;
    uint8_t system_status;
    uint8_t mavlink_version;
} mavlink_heartbeat_t;

typedef struct __mavlink_param_request_read_t {
    int16_t param_index;
    uint8_t target_system;
    uint8_t target_component;
    char param_id[16];
} mavlink_param_request_read_t;

typedef struct __mavlink_param_request_list_t {
    uint8_t target_system;
    uint8_t target_component;
} mavlink_param_request_list_t;

typedef struct __mavlink_param_value_t {
    float param_value;
    uint16_t param_count;
    uint16_t param_index;
    char param_id[16];
    uint8_t param_type;
} mavlink_param_value_t;

typedef struct __mavlink_attitude_t {
    uint32_t time_boot_ms;
    float roll;
    float pitch;
    float yaw;
    float rollspeed;
    float pitchspeed;
    float yawspeed;
} mavlink_attitude_t;

// The first eight channels plus the two targets make the 18-byte minimum, and the ten extension
// channels bring it to the 38 bytes in the traits. A sender that trims trailing zero channels
// still decodes here, because mavlink_decode zero-fills past the received length.
typedef struct __mavlink_rc_channels_override_t {
    uint16_t chan1_raw;
    uint16_t chan2_raw;
    uint16_t chan3_raw;
    uint16_t chan4_raw;
    uint16_t chan5_raw;
    uint16_t chan6_raw;
    uint16_t chan7_raw;
    uint16_t chan8_raw;
    uint8_t target_system;
    uint8_t target_component;
    uint16_t chan9_raw;  // extensions from here on
    uint16_t chan10_raw;
    uint16_t chan11_raw;
    uint16_t chan12_raw;
    uint16_t chan13_raw;
    uint16_t chan14_raw;
    uint16_t chan15_raw;
    uint16_t chan16_raw;
    uint16_t chan17_raw;
    uint16_t chan18_raw;
} mavlink_rc_channels_override_t;

typedef struct __mavlink_vfr_hud_t {
    float airspeed;
    float groundspeed;
    float alt;
    float climb;
    int16_t heading;
    uint16_t throttle;
} mavlink_vfr_hud_t;

typedef struct __mavlink_radio_status_t {
    uint16_t rxerrors;
    uint16_t fixed;
    uint8_t rssi;
    uint8_t remrssi;
    uint8_t txbuf;
    uint8_t noise;
    uint8_t remnoise;
} mavlink_radio_status_t;

// The base fields come to 36 bytes (4+4+2+20+2+1+1+1+1) and the extensions add 18 more
// (4+1+8+1+4), giving the 54 its traits declare.
typedef struct __mavlink_battery_status_t {
    int32_t current_consumed;
    int32_t energy_consumed;
    int16_t temperature;
    uint16_t voltages[10];
    int16_t current_battery;
    uint8_t id;
    uint8_t battery_function;
    uint8_t type;
    int8_t battery_remaining;
    int32_t time_remaining;  // extensions from here on
    uint8_t charge_state;
    uint16_t voltages_ext[4];
    uint8_t mode;
    uint32_t fault_bitmask;
} mavlink_battery_status_t;

// One severity byte plus 50 text bytes is the 51-byte minimum; id and chunk_seq add 3 for the full
// 54.
typedef struct __mavlink_statustext_t {
    uint8_t severity;
    char text[50];  // not terminated when it fills all 50
    uint16_t id;    // extensions from here on
    uint8_t chunk_seq;
} mavlink_statustext_t;

#pragma pack(pop)

// Where min and full length differ, the record holds extension fields. Encoding always copies the
// full record. On MAVLink 2, finalizing trims trailing zeros; on a channel flagged for MAVLink 1,
// only min_length bytes are sent and the extensions never reach the wire.
MAVLINK_MSG_TRAITS(mavlink_heartbeat_t, 0, 9, 9, 50)
MAVLINK_MSG_TRAITS(mavlink_param_request_read_t, 20, 20, 20, 214)
MAVLINK_MSG_TRAITS(mavlink_param_request_list_t, 21, 2, 2, 159)
MAVLINK_MSG_TRAITS(mavlink_param_value_t, 22, 25, 25, 220)
MAVLINK_MSG_TRAITS(mavlink_attitude_t, 30, 28, 28, 39)
MAVLINK_MSG_TRAITS(mavlink_rc_channels_override_t, 70, 18, 38, 124)
MAVLINK_MSG_TRAITS(mavlink_vfr_hud_t, 74, 20, 20, 20)
MAVLINK_MSG_TRAITS(mavlink_radio_status_t, 109, 9, 9, 185)
MAVLINK_MSG_TRAITS(mavlink_battery_status_t, 147, 36, 54, 154)
MAVLINK_MSG_TRAITS(mavlink_statustext_t, 253, 51, 54, 83)

// --- pack, in the argument order of the message definitions ----------------

inline uint16_t mavlink_msg_heartbeat_pack_chan(uint8_t system_id, uint8_t component_id, uint8_t chan,
                                                mavlink_message_t* msg, uint8_t type, uint8_t autopilot,
                                                uint8_t base_mode, uint32_t custom_mode, uint8_t system_status)
{
    // The last field is fixed at 3 rather than taken from an argument, so every heartbeat packed
    // here carries the same mavlink_version.
    mavlink_heartbeat_t p{custom_mode, type, autopilot, base_mode, system_status, 3};
    return mavlink_encode_chan(system_id, component_id, chan, msg, p);
}

inline uint16_t mavlink_msg_heartbeat_pack(uint8_t system_id, uint8_t component_id, mavlink_message_t* msg,
                                           uint8_t type, uint8_t autopilot, uint8_t base_mode, uint32_t custom_mode,
                                           uint8_t system_status)
{
    // Channel 0 is hard-wired, so this shares channel 0's sequence counter and MAVLink 1 flag with
    // every other packer that uses it.
    return mavlink_msg_heartbeat_pack_chan(system_id, component_id, 0, msg, type, autopilot, base_mode, custom_mode,
                                           system_status);
}

// `param_id` is copied up to 16 characters and zero-padded.
inline uint16_t mavlink_msg_param_value_pack_chan(uint8_t system_id, uint8_t component_id, uint8_t chan,
                                                  mavlink_message_t* msg, const char* param_id, float param_value,
                                                  uint8_t param_type, uint16_t param_count, uint16_t param_index)
{
    mavlink_param_value_t p{};
    p.param_value = param_value;
    p.param_count = param_count;
    p.param_index = param_index;
    // An id of exactly 16 characters fills the field with no terminator, so readers must bound it
    // by the field size.
    std::strncpy(p.param_id, param_id, sizeof p.param_id);
    p.param_type = param_type;
    return mavlink_encode_chan(system_id, component_id, chan, msg, p);
}

inline uint16_t mavlink_msg_param_value_pack(uint8_t system_id, uint8_t component_id, mavlink_message_t* msg,
                                             const char* param_id, float param_value, uint8_t param_type,
                                             uint16_t param_count, uint16_t param_index)
{
    return mavlink_msg_param_value_pack_chan(system_id, component_id, 0, msg, param_id, param_value, param_type,
                                             param_count, param_index);
}

// `text` is copied up to 50 characters and zero-padded (never read beyond
// its terminator).
inline uint16_t mavlink_msg_statustext_pack_chan(uint8_t system_id, uint8_t component_id, uint8_t chan,
                                                 mavlink_message_t* msg, uint8_t severity, const char* text,
                                                 uint16_t id, uint8_t chunk_seq)
{
    mavlink_statustext_t p{};
    p.severity = severity;
    std::strncpy(p.text, text, sizeof p.text);
    p.id = id;
    p.chunk_seq = chunk_seq;
    return mavlink_encode_chan(system_id, component_id, chan, msg, p);
}

inline uint16_t mavlink_msg_statustext_pack(uint8_t system_id, uint8_t component_id, mavlink_message_t* msg,
                                            uint8_t severity, const char* text, uint16_t id, uint8_t chunk_seq)
{
    return mavlink_msg_statustext_pack_chan(system_id, component_id, 0, msg, severity, text, id, chunk_seq);
}

inline uint16_t mavlink_msg_attitude_pack(uint8_t system_id, uint8_t component_id, mavlink_message_t* msg,
                                          uint32_t time_boot_ms, float roll, float pitch, float yaw, float rollspeed,
                                          float pitchspeed, float yawspeed)
{
    // Aggregate initialisation follows the record's field order, which here happens to match the
    // argument order.
    mavlink_attitude_t p{time_boot_ms, roll, pitch, yaw, rollspeed, pitchspeed, yawspeed};
    return mavlink_encode_chan(system_id, component_id, 0, msg, p);
}

inline uint16_t mavlink_msg_vfr_hud_pack(uint8_t system_id, uint8_t component_id, mavlink_message_t* msg,
                                         float airspeed, float groundspeed, int16_t heading, uint16_t throttle,
                                         float alt, float climb)
{
    // The arguments arrive as airspeed, groundspeed, heading, throttle, alt and climb, but the
    // record puts the four floats first, so the initialiser lists them in record order.
    mavlink_vfr_hud_t p{airspeed, groundspeed, alt, climb, heading, throttle};
    return mavlink_encode_chan(system_id, component_id, 0, msg, p);
}

inline uint16_t mavlink_msg_radio_status_pack(uint8_t system_id, uint8_t component_id, mavlink_message_t* msg,
                                              uint8_t rssi, uint8_t remrssi, uint8_t txbuf, uint8_t noise,
                                              uint8_t remnoise, uint16_t rxerrors, uint16_t fixed)
{
    // Likewise, the two 16-bit counters come first in the record although they are the last
    // arguments.
    mavlink_radio_status_t p{rxerrors, fixed, rssi, remrssi, txbuf, noise, remnoise};
    return mavlink_encode_chan(system_id, component_id, 0, msg, p);
}

// `voltages` holds 10 values, `voltages_ext` 4 (or is null: zeros).
inline uint16_t mavlink_msg_battery_status_pack(uint8_t system_id, uint8_t component_id, mavlink_message_t* msg,
                                                uint8_t id, uint8_t battery_function, uint8_t type,
                                                int16_t temperature, const uint16_t* voltages,
                                                int16_t current_battery, int32_t current_consumed,
                                                int32_t energy_consumed, int8_t battery_remaining,
                                                int32_t time_remaining, uint8_t charge_state,
                                                const uint16_t* voltages_ext, uint8_t mode, uint32_t fault_bitmask)
{
    // Zeroing first is what makes a null voltages_ext come out as zeros, because its copy is
    // skipped. voltages has no such check and is always read for 20 bytes.
    mavlink_battery_status_t p{};
    p.current_consumed = current_consumed;
    p.energy_consumed = energy_consumed;
    p.temperature = temperature;
    std::memcpy(p.voltages, voltages, sizeof p.voltages);
    p.current_battery = current_battery;
    p.id = id;
    p.battery_function = battery_function;
    p.type = type;
    p.battery_remaining = battery_remaining;
    p.time_remaining = time_remaining;
    p.charge_state = charge_state;
    if (voltages_ext)
        std::memcpy(p.voltages_ext, voltages_ext, sizeof p.voltages_ext);
    p.mode = mode;
    p.fault_bitmask = fault_bitmask;
    // Always channel 0, and there is no _chan variant, just as for the attitude, vfr_hud and
    // radio_status packers.
    return mavlink_encode_chan(system_id, component_id, 0, msg, p);
}

inline uint16_t mavlink_msg_rc_channels_override_encode_chan(uint8_t system_id, uint8_t component_id, uint8_t chan,
                                                             mavlink_message_t* msg,
                                                             const mavlink_rc_channels_override_t* rc)
{
    // The caller's record goes out as is, with all ten extension channels; unused trailing
    // channels left at zero are trimmed from a MAVLink 2 frame.
    return mavlink_encode_chan(system_id, component_id, chan, msg, *rc);
}

inline uint16_t mavlink_msg_rc_channels_override_encode(uint8_t system_id, uint8_t component_id,
                                                        mavlink_message_t* msg,
                                                        const mavlink_rc_channels_override_t* rc)
{
    // Same as the _chan form on channel 0, written out instead of forwarding to it.
    return mavlink_encode_chan(system_id, component_id, 0, msg, *rc);
}

// --- decode: bytes beyond the received length read as 0 -----------------------

inline void mavlink_msg_heartbeat_decode(const mavlink_message_t* m, mavlink_heartbeat_t* p) { mavlink_decode(m, p); }
inline void mavlink_msg_param_request_read_decode(const mavlink_message_t* m, mavlink_param_request_read_t* p)
{
    mavlink_decode(m, p);
}
inline void mavlink_msg_param_request_list_decode(const mavlink_message_t* m, mavlink_param_request_list_t* p)
{
    // Only two bytes. With target_system 1 and target_component 0, the sender trims the frame to
    // one byte, and decoding reads target_component back as 0.
    mavlink_decode(m, p);
}
inline void mavlink_msg_param_value_decode(const mavlink_message_t* m, mavlink_param_value_t* p) { mavlink_decode(m, p); }
inline void mavlink_msg_attitude_decode(const mavlink_message_t* m, mavlink_attitude_t* p) { mavlink_decode(m, p); }
inline void mavlink_msg_rc_channels_override_decode(const mavlink_message_t* m, mavlink_rc_channels_override_t* p)
{
    mavlink_decode(m, p);
}
inline void mavlink_msg_vfr_hud_decode(const mavlink_message_t* m, mavlink_vfr_hud_t* p) { mavlink_decode(m, p); }
inline void mavlink_msg_radio_status_decode(const mavlink_message_t* m, mavlink_radio_status_t* p) { mavlink_decode(m, p); }
inline void mavlink_msg_battery_status_decode(const mavlink_message_t* m, mavlink_battery_status_t* p)
{
    // A MAVLink 1 or trimmed frame that stops before the extensions decodes with time_remaining,
    // charge_state, voltages_ext, mode and fault_bitmask all 0.
    mavlink_decode(m, p);
}
inline void mavlink_msg_statustext_decode(const mavlink_message_t* m, mavlink_statustext_t* p) { mavlink_decode(m, p); }
