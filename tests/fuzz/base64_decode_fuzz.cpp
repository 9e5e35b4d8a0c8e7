// base64 text comes from the settings file, which other programs and the
// server's configuration write: decode must stay inside its buffer whatever
// the text and the capacity, and agree with encode on round trips.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarvex/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte picks the capacity, the rest is the text.
    const unsigned capacity = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const unsigned length = static_cast<unsigned>(size - 1);

    std::vector<unsigned char> out(capacity);
    unsigned out_size = capacity;
    const int rc = tarvex::base64_decode(text, length, out.data(), &out_size);
    if (rc == -1) {
        if (out_size < 1 || out_size > capacity)
            __builtin_trap();
        // Whatever decoded must encode back to a text that decodes the same.
        std::vector<char> again(4 * ((out_size - 1 + 2) / 3) + 1);
        unsigned again_size = static_cast<unsigned>(again.size());
        if (tarvex::base64_encode(out.data(), out_size - 1, again.data(), &again_size) != -1)
            __builtin_trap();
        std::vector<unsigned char> back(out_size);
        unsigned back_size = out_size;
        if (tarvex::base64_decode(again.data(), again_size - 1, back.data(), &back_size) != -1 ||
            back_size != out_size || std::memcmp(back.data(), out.data(), out_size - 1) != 0)
            __builtin_trap();
    } else if (rc >= 0 && static_cast<unsigned>(rc) > length) {
        __builtin_trap();
    }
    return 0;
}
