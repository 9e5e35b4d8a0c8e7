// Datagrams arriving on the camera's RTP port: any length, any bytes. A
// sample keeps every byte but the SSRC; a short datagram is no sample.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtp_sample.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::byte> packet(size);
    if (size)
        std::memcpy(packet.data(), data, size);
    const bool taken = takeRtpPacket(packet, 42);
    if (size < 12) {
        if (taken || (size && std::memcmp(packet.data(), data, size) != 0))
            __builtin_trap();
        return 0;
    }
    if (!taken || packet.size() != size || std::memcmp(packet.data(), data, 8) != 0 ||
        std::memcmp(packet.data() + 12, data + 12, size - 12) != 0)
        __builtin_trap();
    const std::uint8_t ssrc[4] = {0, 0, 0, 42};
    if (std::memcmp(packet.data() + 8, ssrc, 4) != 0)
        __builtin_trap();
    return 0;
}
