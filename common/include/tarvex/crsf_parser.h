#pragma once
// Collects CRSF frames from a byte stream (serial reads of any size) and hands
// every frame whose CRC verifies to a callback. Only the flight controller's
// sync byte 0xC8 starts a frame; a length byte of 0 or above 62 drops the
// partial frame; a CRC mismatch is logged and the frame dropped.
// The callback runs inside parse(); the frame is valid until the next byte.

#include <cstdint>
#include <functional>

#include "tarvex/crsf.h"

class CrsfParser {
public:
    using ReadyCallback = std::function<void(const crsf_header_s*)>;

    void setOnReadyCallback(ReadyCallback callback);
    // Feeds the bytes in order; a length below 1 does nothing.
    void parse(const uint8_t* data, int length);
    // Logs the frame's type; nothing else.
    void process_crsf_packet(const crsf_header_s* frame);

private:
    uint8_t m_buffer[CRSF_MAX_FRAME_LEN] = {};
    int m_position = 0;
    bool m_synced = false;
    ReadyCallback m_callback;
};
