// SDP comes from the restreamer's description file and from viewers' answers:
// the parser must take any text without crashing or throwing, and always give
// an object with a "media" list.
#include <cstdint>
#include <string>

#include "sdptransform.hpp"
#include "small_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024)  // the largest signalling message
        return 0;
    onSmallStack([&] {
        const auto sdp = sdptransform::parse(std::string(reinterpret_cast<const char*>(data), size));
        if (!sdp.is_object() || !sdp.contains("media") || !sdp["media"].is_array())
            __builtin_trap();
        // Text fields keep the bytes as given; invalid UTF-8 is the dumper's to handle.
        (void)sdp.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
    return 0;
}
