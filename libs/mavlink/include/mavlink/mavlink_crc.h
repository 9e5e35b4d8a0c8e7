/*
 * Bitwise CRC update for MAVLink frames: crc_init first, then crc_accumulate for each header and
 * payload byte, and finally for the CRC extra byte.
 */
#pragma once
// CRC-16/MCRF4XX (poly 0x1021 reflected, init 0xFFFF, no final XOR): the
// MAVLink checksum. "123456789" gives 0x6F91.

#include <cstdint>

#define X25_INIT_CRC 0xffff

inline void crc_init(uint16_t* crc)
{
    *crc = X25_INIT_CRC;
}

inline void crc_accumulate(uint8_t data, uint16_t* crc)
{
    // Mixing the byte into the low half first lets the shifts below handle all 8 bits at once,
    // with no per-bit loop.
    uint8_t tmp = static_cast<uint8_t>(data ^ (*crc & 0xff));
    tmp = static_cast<uint8_t>(tmp ^ (tmp << 4));
    *crc = static_cast<uint16_t>((*crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
}

inline void crc_accumulate_buffer(uint16_t* crc, const char* buf, uint16_t len)
{
    for (uint16_t i = 0; i < len; ++i)
        crc_accumulate(static_cast<uint8_t>(buf[i]), crc);
}

inline uint16_t crc_calculate(const uint8_t* buf, uint16_t len)
{
    uint16_t crc;
    crc_init(&crc);
    for (uint16_t i = 0; i < len; ++i)
        crc_accumulate(buf[i], &crc);
    return crc;
}
