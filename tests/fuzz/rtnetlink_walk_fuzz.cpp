// The uplink manager walks the kernel's rtnetlink replies: whatever the
// datagram holds, the three handlers read only within it, within each
// message's length and within each attribute's length.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "log.h"
#include "netlink_handlers.h"

namespace {
void quiet(int, const char*, ...) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sconnman::log_function = quiet;
    // A buffer of exactly the datagram's size, so ASan sees any over-read.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    const auto length = static_cast<unsigned>(size);

    std::vector<sconnman::Interface> interfaces;
    sconnman::handle_link_dump(copy.get(), length, interfaces);
    for (const auto& interface : interfaces)
        if (std::strlen(interface.name) > 15)
            __builtin_trap();

    sconnman::Interface interface;
    interface.index = size > 20 ? copy[20] : 1;
    sconnman::handle_stats_dump(copy.get(), length, interface);
    sconnman::handle_setlink_ack(copy.get(), length, "wwan0");
    return 0;
}
