// CRSF arrives from the flight controller or radio module on a serial port.
// Every frame the parser delivers must fit its buffer and carry a good CRC,
// and converting it to MAVLink must read only what the frame holds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_quiet_logger.h"
#include "tarvex/crsf_converters.h"
#include "tarvex/crsf_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CrsfParser parser;
    CrsfToMavlink conv{};
    conv.system_id = 1;
    conv.component_id = 191;
    parser.setOnReadyCallback([&](const crsf_header_s* frame) {
        const unsigned len = frame->frame_size;
        if (len < 1 || len > CRSF_MAX_LENGTH_BYTE)
            __builtin_trap();
        // Converted from an exact-size copy: reading past the frame is caught.
        std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(frame),
                                  reinterpret_cast<const uint8_t*>(frame) + len + 2);
        if (len >= 2 && crsf_crc8().calc(copy.data() + 2, static_cast<uint16_t>(len - 1)) != copy[len + 1])
            __builtin_trap();
        if (len < 2)
            return;  // no type byte of its own: nothing to convert
        mavlink_message_t msg{};
        if (conv.process(reinterpret_cast<const crsf_header_s*>(copy.data()), &msg)) {
            uint8_t out[MAVLINK_MAX_PACKET_LEN];
            mavlink_msg_to_send_buffer(out, &msg);
        }
    });
    std::vector<uint8_t> copy(data, data + size);
    parser.parse(copy.data(), static_cast<int>(size));

    // The stick conversion never leaves the 11-bit field, whatever it gets.
    if (size >= 2) {
        uint16_t us;
        std::memcpy(&us, data, 2);
        if (us_to_crsf_channel(us) > 2047 || crsf_channel_to_us(us) < 1000 || crsf_channel_to_us(us) > 2000)
            __builtin_trap();
    }
    return 0;
}
