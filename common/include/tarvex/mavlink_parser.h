#pragma once
// Turns a byte stream (serial reads, UDP datagrams) into MAVLink 1/2 frames on
// one of the library's 16 parse channels and hands every complete frame to a
// callback: also frames whose checksum did not verify, which keep the checksum
// they arrived with so that writing them again relays them byte for byte.
// Only the system's own dialect messages can verify; callers that act on a
// frame's content take the framing result with it and act only on
// MAVLINK_FRAMING_OK.
//
// One parser per channel, fed by one thread; the partial frame lives in the
// channel's buffer, so a frame may span any number of parse() calls.

#include <cstdint>
#include <functional>

#include "mavlink/mavlink.h"

class MavlinkParser {
public:
    using ReadyCallback = std::function<void(mavlink_message_t*)>;
    using FramedCallback = std::function<void(mavlink_message_t*, mavlink_framing_t)>;

    // Throws std::runtime_error for a channel of MAVLINK_COMM_NUM_BUFFERS (16)
    // or more.
    explicit MavlinkParser(uint8_t channel);

    // Called inside parse() for every complete frame; the message is
    // overwritten by the next frame, so keep a copy if needed.
    void setOnReadyCallback(ReadyCallback callback);
    void setOnReadyCallback(FramedCallback callback);

    // Feeds the bytes in order; a length below 1 does nothing.
    void parse(const uint8_t* data, int length);

    uint8_t channel() const { return m_channel; }
    const mavlink_status_t& status() const { return m_status; }

private:
    uint8_t m_channel;
    mavlink_status_t m_status{};
    mavlink_message_t m_message{};
    FramedCallback m_callback;
};
