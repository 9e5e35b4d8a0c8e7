#pragma once
// CRSF wire records, the CRC-8/DVB-S2 (polynomial 0xD5) used by every CRSF
// frame, a general table CRC of 8 to 16 bits, and the two frames the system
// sends (RC channels, heartbeat).
//
// Frame: address | length (= type + payload + CRC) | type | payload[length-2] | CRC
// The CRC covers type and payload. Sensor values inside payloads are
// big-endian; the 16 packed channels are an 11-bit little-endian bit stream.

#include <cstdint>

#define CRSF_SYNC_BYTE 0xC8
#define CRSF_ADDRESS_FLIGHT_CONTROLLER 0xC8
#define CRSF_ADDRESS_CRSF_TRANSMITTER 0xEE
#define CRSF_MAX_FRAME_LEN 64
#define CRSF_MAX_LENGTH_BYTE 62

#define CRSF_FRAMETYPE_VARIO 0x07
#define CRSF_FRAMETYPE_BATTERY_SENSOR 0x08
#define CRSF_FRAMETYPE_BARO_ALTITUDE 0x09
#define CRSF_FRAMETYPE_HEARTBEAT 0x0B
#define CRSF_FRAMETYPE_LINK_STATISTICS 0x14
#define CRSF_FRAMETYPE_RC_CHANNELS_PACKED 0x16
#define CRSF_FRAMETYPE_ATTITUDE 0x1E

#define CRSF_CHANNEL_VALUE_MIN 172
#define CRSF_CHANNEL_VALUE_MID 992
#define CRSF_CHANNEL_VALUE_MAX 1811

#pragma pack(push, 1)

struct crsf_header_s {
    uint8_t device_addr;
    uint8_t frame_size;  // bytes after this one: type, payload, CRC
    uint8_t type;
};

struct crsf_ext_header_s {
    uint8_t device_addr;
    uint8_t frame_size;
    uint8_t type;
    uint8_t dest_addr;
    uint8_t orig_addr;
};

struct crsf_channels_t_frame_s {  // 26 bytes
    uint8_t device_addr;
    uint8_t frame_size;  // 24
    uint8_t type;        // 0x16
    uint8_t channels[22];
    uint8_t crc;
};

struct crsf_heartbeat_t_frame_s {  // 6 bytes
    uint8_t device_addr;
    uint8_t frame_size;  // 4
    uint8_t type;        // 0x0B
    uint8_t origin[2];   // always 0
    uint8_t crc;
};

#pragma pack(pop)

static_assert(sizeof(crsf_channels_t_frame_s) == 26);
static_assert(sizeof(crsf_heartbeat_t_frame_s) == 6);

// Table-driven CRC-8 (no reflection, initial value 0, no final XOR).
class GENERIC_CRC8 {
public:
    explicit GENERIC_CRC8(uint8_t poly);
    // The CRC of one byte from 0.
    uint8_t calc(uint8_t data) const { return m_table[data]; }
    // The CRC of the bytes from 0; 0 for no bytes.
    uint8_t calc(const uint8_t* data, uint16_t len) const;

private:
    uint8_t m_table[256];
};

// Table-driven CRC of 8 to 16 bits (no reflection, no final XOR). A plain
// record: init() fills it.
struct Crc2Byte {
    uint16_t table[256];
    uint8_t bits;
    uint16_t mask;
    uint16_t poly;

    // Builds the table; nothing to do when width and polynomial are the same
    // or the width is outside 8..16.
    void init(uint8_t bits, uint16_t poly);
    // The CRC of the bytes from `crc`, masked to the width (also for len 0).
    uint16_t calc(uint8_t* data, uint8_t len, uint16_t crc) const;
};

// The CRSF polynomial's table, built once (thread-safe) and shared.
const GENERIC_CRC8& crsf_crc8();

// Packs 16 channel values (low 11 bits each) into 22 bytes, and back.
void crsf_pack_channels(const uint16_t channels[16], uint8_t out[22]);
void crsf_unpack_channels(const uint8_t in[22], uint16_t channels[16]);

// A complete RC-channels frame carrying the 16 channel values.
void make_crsf_channels(crsf_channels_t_frame_s* frame, const uint16_t channels[16], uint8_t address);
// A complete RC-channels frame with all 16 channels at the centre (992).
void make_crsf_channels(crsf_channels_t_frame_s* frame, uint8_t address);
// A complete heartbeat frame: address, 04, 0B, 00, 00, B6.
void make_crsf_heartbeat(crsf_heartbeat_t_frame_s* frame, uint8_t address);

// The start of the packed channel data, as the extended head's address.
const crsf_ext_header_s* packetChannelsPacked(const crsf_ext_header_s* p);
// When 0 < count < size: moves bytes count..size-1 to the front and zeroes
// the last `count` bytes; otherwise leaves the buffer alone.
void shift_buffer_left(uint8_t* buffer, unsigned size, unsigned count);
