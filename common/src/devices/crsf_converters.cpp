/*
 * Converts between CRSF frames and MAVLink messages. CrsfToMavlink::process checks the payload
 * length for the frame type, decodes the big-endian fields and packs one MAVLink message; climb
 * and altitude are kept in members, so a vario frame's climb rate is carried into the VFR_HUD that
 * the next baro frame produces. In the other direction, microsecond stick values are scaled to
 * CRSF channel values and packed into a channels frame.
 */
#include "tarvex/crsf_converters.h"

#include <algorithm>
#include <cstring>

namespace {

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

int16_t sbe16(const uint8_t* p)
{
    return static_cast<int16_t>(be16(p));
}

// The payload bytes each converted type reads; a shorter frame would be read
// from whatever the parser's buffer held before.
int payloadNeeded(uint8_t type)
{
    switch (type) {
    case CRSF_FRAMETYPE_VARIO:
    case CRSF_FRAMETYPE_BARO_ALTITUDE:
        return 2;
    case CRSF_FRAMETYPE_BATTERY_SENSOR:
        return 8;
    case CRSF_FRAMETYPE_HEARTBEAT:
        return 0;
    case CRSF_FRAMETYPE_LINK_STATISTICS:
        return 10;
    case CRSF_FRAMETYPE_RC_CHANNELS_PACKED:
        return 22;
    case CRSF_FRAMETYPE_ATTITUDE:
        return 6;
    default:
        return -1;
    }
}

}  // namespace

void raw_channels_to_mavlink_rc_channels_override(const char* raw, __mavlink_rc_channels_override_t& msg,
                                                  int target_system, int target_component)
{
    // Reads ten little-endian 16-bit values, so raw must hold at least 20 bytes; channels 11 to 16
    // of msg are not written.
    const auto* p = reinterpret_cast<const uint8_t*>(raw);
    msg.chan1_raw = le16(p + 0);
    msg.chan2_raw = le16(p + 2);
    msg.chan3_raw = le16(p + 4);
    msg.chan4_raw = le16(p + 6);
    msg.chan5_raw = le16(p + 8);
    msg.chan6_raw = le16(p + 10);
    msg.chan7_raw = le16(p + 12);
    msg.chan8_raw = le16(p + 14);
    msg.chan9_raw = le16(p + 16);
    msg.chan10_raw = le16(p + 18);
    msg.target_system = static_cast<uint8_t>(target_system);
    msg.target_component = static_cast<uint8_t>(target_component);
}

uint16_t us_to_crsf_channel(uint16_t us)
{
    // 0, 65534 and 65535 are not scaled as stick positions and map to the centre value.
    if (us == 0 || us == 65534 || us == 65535)
        return CRSF_CHANNEL_VALUE_MID;
    // Scales 988..2012 µs onto 172..1811: 1500 gives t = 512*3278/1024 = 1639 and r = (345+1639)/2
    // = 992, while 800 gives r = -128, which is clamped to 0.
    const int32_t t = (static_cast<int32_t>(us) - 988) * 3278 / 1024;
    const int32_t r = (345 + t) / 2;
    // Out-of-range sticks stop at the ends of the field: wrapping would turn
    // a value just below the range into full deflection.
    return static_cast<uint16_t>(std::clamp<int32_t>(r, 0, 2047));
}

uint16_t crsf_channel_to_us(uint16_t value)
{
    if (value == CRSF_CHANNEL_VALUE_MID)
        return 1500;
    const int32_t c = std::clamp<int32_t>(value, CRSF_CHANNEL_VALUE_MIN, CRSF_CHANNEL_VALUE_MAX);
    // The clamped value is scaled so that MIN maps to (0+2001)/2 = 1000 and MIN+1639 to
    // (2000+2001)/2 = 2000.
    return static_cast<uint16_t>(((c - CRSF_CHANNEL_VALUE_MIN) * 2000 / 1639 + 2001) / 2);
}

void mavlink_channels_to_crsf_channels(const __mavlink_rc_channels_override_t* rc, crsf_channels_t_frame_s* frame,
                                       uint8_t address)
{
    const uint16_t us[16] = {rc->chan1_raw,  rc->chan2_raw,  rc->chan3_raw,  rc->chan4_raw,
                             rc->chan5_raw,  rc->chan6_raw,  rc->chan7_raw,  rc->chan8_raw,
                             rc->chan9_raw,  rc->chan10_raw, rc->chan11_raw, rc->chan12_raw,
                             rc->chan13_raw, rc->chan14_raw, rc->chan15_raw, rc->chan16_raw};
    uint16_t channels[16];
    for (int i = 0; i < 16; ++i)
        channels[i] = us_to_crsf_channel(us[i]);
    make_crsf_channels(frame, channels, address);
}

bool CrsfToMavlink::process(const crsf_header_s* frame, mavlink_message_t* msg)
{
    const int needed = payloadNeeded(frame->type);
    // frame_size counts the type byte, the payload and the CRC, so the payload is two bytes
    // shorter; types with no entry in payloadNeeded are rejected.
    const int payload_len = frame->frame_size >= 2 ? frame->frame_size - 2 : 0;
    if (needed < 0 || payload_len < needed)
        return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frame) + sizeof(crsf_header_s);

    switch (frame->type) {
    case CRSF_FRAMETYPE_VARIO:
        // This case packs nothing; the stored climb rate goes out with the next baro altitude
        // frame's VFR_HUD.
        climb = static_cast<float>(sbe16(p) / 100.0);
        break;

    case CRSF_FRAMETYPE_BARO_ALTITUDE: {
        // Decimetres with a 10,000 dm offset, or whole metres when the top
        // bit is set (altitudes beyond the decimetre range).
        const uint16_t raw = be16(p);
        // raw - 10000 is computed in int, so values below the offset give negative altitudes:
        // 10150 gives 15.0, 9000 gives -100.0 and 0x8000|500 gives 500.
        altitude = raw & 0x8000 ? static_cast<float>(raw & 0x7FFF) : static_cast<float>((raw - 10000) / 10.0);
        mavlink_msg_vfr_hud_pack(system_id, component_id, msg, airspeed, groundspeed, heading, throttle, altitude,
                                 climb);
        break;
    }

    case CRSF_FRAMETYPE_BATTERY_SENSOR: {
        const uint32_t decivolts = be16(p);
        const uint32_t deciamps = be16(p + 2);
        // Bytes 4 to 6 form a 24-bit big-endian count.
        const int32_t usedMah = static_cast<int32_t>((p[4] << 16) | (p[5] << 8) | p[6]);
        const int32_t percent = std::min<int32_t>(p[7], 100);
        uint16_t voltages[10];
        // mV; 65535 means "no cell" to MAVLink, so a voltage past the field stops below it.
        voltages[0] = static_cast<uint16_t>(std::min<uint32_t>(decivolts * 100, 65534));
        for (int i = 1; i < 10; ++i)
            voltages[i] = 65535;
        // cA, held at the field's end rather than wrapped to a negative current.
        const auto centiamps = static_cast<int16_t>(std::min<uint32_t>(deciamps * 10, 32767));
        mavlink_msg_battery_status_pack(system_id, component_id, msg, 0, 1, 1, 32767, voltages, centiamps, usedMah,
                                        0, static_cast<int8_t>(percent), 0, 0, nullptr, 0, 0);
        break;
    }

    case CRSF_FRAMETYPE_HEARTBEAT:
        mavlink_msg_heartbeat_pack(system_id, component_id, msg, 18, 0, 0, 0, 0);
        break;

    case CRSF_FRAMETYPE_LINK_STATISTICS:
        mavlink_msg_radio_status_pack(system_id, component_id, msg, p[0], p[7], 0, 0, 0, 0, p[2]);
        break;

    case CRSF_FRAMETYPE_RC_CHANNELS_PACKED: {
        uint16_t ch[16];
        crsf_unpack_channels(p, ch);
        for (auto& c : ch)
            c = crsf_channel_to_us(c);
        __mavlink_rc_channels_override_t rc{};
        rc.chan1_raw = ch[0];
        rc.chan2_raw = ch[1];
        rc.chan3_raw = ch[2];
        rc.chan4_raw = ch[3];
        rc.chan5_raw = ch[4];
        rc.chan6_raw = ch[5];
        rc.chan7_raw = ch[6];
        rc.chan8_raw = ch[7];
        rc.chan9_raw = ch[8];
        rc.chan10_raw = ch[9];
        rc.chan11_raw = ch[10];
        rc.chan12_raw = ch[11];
        rc.chan13_raw = ch[12];
        rc.chan14_raw = ch[13];
        rc.chan15_raw = ch[14];
        rc.chan16_raw = ch[15];
        mavlink_msg_rc_channels_override_encode(system_id, component_id, msg, &rc);
        break;
    }

    case CRSF_FRAMETYPE_ATTITUDE:
        // The first field, negated, goes in as pitch, the second as roll and the third as yaw,
        // each divided by 10000.
        mavlink_msg_attitude_pack(system_id, component_id, msg, 0, static_cast<float>(sbe16(p + 2) / 10000.0),
                                  static_cast<float>(-(sbe16(p) / 10000.0)),
                                  static_cast<float>(sbe16(p + 4) / 10000.0), 0, 0, 0);
        break;
    }
    // The result depends on msg->len, which every case except vario sets by packing.
    return msg->len != 0;
}
