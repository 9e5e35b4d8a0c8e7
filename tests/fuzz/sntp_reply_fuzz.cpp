// SNTP replies come from the network: the check must read only the bytes it
// was given and accept nothing that could not set a clock.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarvex/sntp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so any read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    const SntpReply r = parse_sntp_reply(copy.data(), copy.size());
    if (r.fault)
        return 0;
    const unsigned mode = copy[0] & 7u, leap = copy[0] >> 6, stratum = copy[1];
    if (size != kSntpPacketSize || mode != 4 || leap == 3 || stratum < 1 || stratum > 15 ||
        (r.seconds == 0 && r.fraction == 0))
        __builtin_trap();
    return 0;
}
