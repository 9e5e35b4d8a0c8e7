// MAVLink arrives from the flight controller's serial port and from the
// network. Every frame the parser reports must be relayable: written out and
// parsed again it must give the same bytes and the same framing result.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarvex/mavlink_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    mavlink_reset_channel_status(0);
    MavlinkParser parser(0);
    parser.setOnReadyCallback([](mavlink_message_t* msg, mavlink_framing_t result) {
        uint8_t out[MAVLINK_MAX_PACKET_LEN];
        const uint16_t n = mavlink_msg_to_send_buffer(out, msg);
        if (n != mavlink_msg_get_send_buffer_length(msg) || n > MAVLINK_MAX_PACKET_LEN)
            __builtin_trap();

        mavlink_message_t rx{}, again{};
        mavlink_status_t status{};
        status.parse_state = MAVLINK_PARSE_STATE_IDLE;
        int frames = 0;
        uint8_t again_result = 0;
        for (uint16_t i = 0; i < n; ++i)
            if (uint8_t r = mavlink_frame_char_buffer(&rx, &status, out[i], &again, nullptr)) {
                ++frames;
                again_result = r;
            }
        uint8_t out2[MAVLINK_MAX_PACKET_LEN];
        if (frames != 1 || again_result != result || mavlink_msg_to_send_buffer(out2, &again) != n ||
            std::memcmp(out, out2, n) != 0)
            __builtin_trap();
    });
    // An exact-size copy, fed in two reads, so a frame spans calls.
    std::vector<uint8_t> copy(data, data + size);
    const int half = static_cast<int>(size / 2);
    parser.parse(copy.data(), half);
    parser.parse(copy.data() + half, static_cast<int>(size) - half);
    return 0;
}
