// Relay paths come from anyone on the local network: matching must not crash,
// recurse or throw, and on paths short enough for the standard regex engine
// it must give the pattern's own groups.
#include <cstdint>
#include <regex>
#include <string>

#include "relay_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path(reinterpret_cast<const char*>(data), size);
    const auto got = matchRelayPath(path);
    if (size > 300)
        return 0;  // the regex engine recurses per character
    static const std::regex pattern(R"(^/connect\?name=(\S+)&partnerName=(\S+)$)");
    std::smatch m;
    const bool expected = std::regex_match(path, m, pattern);
    if (expected != got.has_value())
        __builtin_trap();
    if (got && (got->name != m[1].str() || got->partnerName != m[2].str()))
        __builtin_trap();
    return 0;
}
