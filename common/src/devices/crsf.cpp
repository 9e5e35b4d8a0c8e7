/*
 * Builds and checks CRSF frames: table-driven CRCs, packing of sixteen 11-bit channels into 22
 * bytes, and channel and heartbeat frames whose CRC covers the type byte and payload.
 * make_crsf_channels packs the channels before computing the CRC over them, so that order matters.
 */
#include "tarvex/crsf.h"

#include <cstring>

GENERIC_CRC8::GENERIC_CRC8(uint8_t poly)
{
    // Each entry is the CRC of one byte processed MSB first with no reflection, so calc needs one
    // table lookup per input byte.
    for (int i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            c = static_cast<uint8_t>((c << 1) ^ ((c & 0x80) ? poly : 0));
        m_table[i] = c;
    }
}

uint8_t GENERIC_CRC8::calc(const uint8_t* data, uint16_t len) const
{
    uint8_t crc = 0;
    for (uint16_t i = 0; i < len; ++i)
        crc = m_table[crc ^ data[i]];
    return crc;
}

void Crc2Byte::init(uint8_t new_bits, uint16_t new_poly)
{
    // Widths outside 8 to 16 bits leave the previous table in place, as does a repeat of the
    // current parameters.
    if ((new_bits == bits && new_poly == poly) || new_bits < 8 || new_bits > 16)
        return;
    bits = new_bits;
    poly = new_poly;
    mask = static_cast<uint16_t>((1u << bits) - 1);
    const uint16_t top = static_cast<uint16_t>(1u << (bits - 1));
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << (bits - 8));
        for (int bit = 0; bit < 8; ++bit)
            c = static_cast<uint16_t>((c << 1) ^ ((c & top) ? poly : 0));
        table[i] = c;
    }
}

uint16_t Crc2Byte::calc(uint8_t* data, uint8_t len, uint16_t crc) const
{
    for (uint8_t i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> (bits - 8)) ^ data[i]) & 0xFF]);
    return crc & mask;
}

const GENERIC_CRC8& crsf_crc8()
{
    static const GENERIC_CRC8 crc(0xD5);
    return crc;
}

void crsf_pack_channels(const uint16_t channels[16], uint8_t out[22])
{
    // Sixteen 11-bit channels fill exactly 176 bits, or 22 bytes, least significant bit first:
    // channel 0 takes all of byte 0 and the low 3 bits of byte 1. Value bits above 11 are dropped.
    std::memset(out, 0, 22);
    unsigned bit = 0;
    for (int ch = 0; ch < 16; ++ch) {
        const unsigned value = channels[ch] & 0x7FF;
        for (int b = 0; b < 11; ++b, ++bit)
            if (value & (1u << b))
                out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (1u << (bit % 8)));
    }
}

void crsf_unpack_channels(const uint8_t in[22], uint16_t channels[16])
{
    unsigned bit = 0;
    for (int ch = 0; ch < 16; ++ch) {
        unsigned value = 0;
        for (int b = 0; b < 11; ++b, ++bit)
            if (in[bit / 8] & (1u << (bit % 8)))
                value |= 1u << b;
        channels[ch] = static_cast<uint16_t>(value);
    }
}

void make_crsf_channels(crsf_channels_t_frame_s* frame, const uint16_t channels[16], uint8_t address)
{
    frame->device_addr = address;
    // 24 counts the type byte, 22 payload bytes and the CRC; the CRC covers the 23 bytes from type
    // on.
    frame->frame_size = 24;
    frame->type = CRSF_FRAMETYPE_RC_CHANNELS_PACKED;
    crsf_pack_channels(channels, frame->channels);
    frame->crc = crsf_crc8().calc(&frame->type, 23);
}

void make_crsf_channels(crsf_channels_t_frame_s* frame, uint8_t address)
{
    uint16_t centre[16];
    for (auto& c : centre)
        c = CRSF_CHANNEL_VALUE_MID;
    make_crsf_channels(frame, centre, address);
}

void make_crsf_heartbeat(crsf_heartbeat_t_frame_s* frame, uint8_t address)
{
    frame->device_addr = address;
    frame->frame_size = 4;
    frame->type = CRSF_FRAMETYPE_HEARTBEAT;
    frame->origin[0] = 0;
    frame->origin[1] = 0;
    frame->crc = crsf_crc8().calc(&frame->type, 3);
}

const crsf_ext_header_s* packetChannelsPacked(const crsf_ext_header_s* p)
{
    return p;
}

void shift_buffer_left(uint8_t* buffer, unsigned size, unsigned count)
{
    // A count equal to size leaves the buffer as it was. With size 5 and count 2, [a b c d e]
    // becomes [c d e 0 0].
    if (count == 0 || count >= size)
        return;
    std::memmove(buffer, buffer + count, size - count);
    std::memset(buffer + size - count, 0, count);
}
