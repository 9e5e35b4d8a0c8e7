// A viewer's answer is outside input: reading it as a description must either
// refuse it with std::invalid_argument or give values taken from the text.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "rtc/description.hpp"
#include "small_stack.h"

namespace {

void check(const std::string& text)
{
    try {
        rtc::Description answer(text, "answer");
        if (answer.type() != rtc::Description::Type::Answer)
            __builtin_trap();
        for (const auto& c : answer.candidates())
            if (c.rfind("candidate:", 0) != 0 || text.find(c) == std::string::npos)
                __builtin_trap();
        if (auto ufrag = answer.iceUfrag(); ufrag && text.find(*ufrag) == std::string::npos)
            __builtin_trap();
        (void)answer.sctpPort();
        (void)answer.fingerprint();
        (void)std::string(answer);
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024)  // the largest signalling message
        return 0;
    onSmallStack([&] { check(std::string(reinterpret_cast<const char*>(data), size)); });
    return 0;
}
