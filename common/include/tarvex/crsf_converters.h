#pragma once
// The RC and telemetry conversions between the viewers' raw RC datagrams,
// MAVLink and CRSF.

#include <cstdint>

#include "mavlink/mavlink.h"
#include "tarvex/crsf.h"

// Channels 1-10 := the ten little-endian uint16 values of the first 20 raw
// bytes (the caller checks the size); the targets := the low bytes of the
// arguments. Channels 11-18 are left as they are.
void raw_channels_to_mavlink_rc_channels_override(const char* raw, __mavlink_rc_channels_override_t& msg,
                                                  int target_system, int target_component);

// A complete CRSF RC-channels frame from channels 1-16 of an override.
// 0, 65534 and 65535 (ignore / release) become the centre; other values map
// 988..2012 us onto 172..1811 and are held to the 11-bit field (never wrap).
void mavlink_channels_to_crsf_channels(const __mavlink_rc_channels_override_t* rc, crsf_channels_t_frame_s* frame,
                                       uint8_t address);

// One CRSF value in microseconds: 992 is 1500; else clamped to 172..1811 and
// mapped onto 1000..2000.
uint16_t crsf_channel_to_us(uint16_t value);
// The CRSF value for microseconds, as mavlink_channels_to_crsf_channels does.
uint16_t us_to_crsf_channel(uint16_t us);

// Turns one CRSF telemetry frame (CRC already verified) into one MAVLink 2
// message packed with this record's ids, numbered by the library's channel-0
// transmit counter. A plain record, zeroed by its owner.
struct CrsfToMavlink {
    float airspeed;     // m/s, copied into every VFR_HUD
    float groundspeed;  // m/s, likewise
    float altitude;     // m, from the last barometric-altitude frame
    float climb;        // m/s, from the last vario frame
    int16_t heading;    // degrees, copied into every VFR_HUD
    uint16_t throttle;  // percent, likewise
    uint8_t system_id;
    uint8_t component_id;

    // True when `msg` (zeroed by the caller) now holds a message. Frames of
    // other types, and frames too short for their type, produce nothing.
    bool process(const crsf_header_s* frame, mavlink_message_t* msg);
};
