// Signalling messages come from the server and from viewers (up to 256 KiB):
// parsing must refuse what cannot be written back, and what it accepts must
// write back (the debug line, a ping's echo) without failing.
#include <cstdint>
#include <string>

#include "signalling_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto message = parseSignallingText(text, error);
    if (!message) {
        if (error.empty())
            __builtin_trap();
        return 0;
    }
    (void)message->dump(4);
    const std::string compact = message->dump();
    std::string again;
    if (!parseSignallingText(compact, again) || *parseSignallingText(compact, again) != *message)
        __builtin_trap();
    if (message->is_object() && message->contains("id") && message->contains("type")) {
        const auto& id = message->at("id");
        const auto& type = message->at("type");
        if (id.is_string() && type.is_string())
            (void)(type.get<std::string>() == "ping");
    }
    return 0;
}
