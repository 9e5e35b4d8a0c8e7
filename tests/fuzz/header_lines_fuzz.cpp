// The REST layer's reading of an answer's head: any bytes a server sends as
// header lines give a header map, never a crash; names and values come out
// trimmed, so a caller comparing them never trips over a stray blank.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "header_line.h"

namespace {

bool trimmed(const std::string& s)
{
    const std::string_view ws = " \t\r\n";
    return s.empty() || (ws.find(s.front()) == std::string_view::npos && ws.find(s.back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // libcurl hands the callback one line at a time, its line end included.
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    RestClient::HeaderFields headers;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const size_t n = end == std::string_view::npos ? rest.size() : end + 1;
        RestClient::readHeaderLine(rest.substr(0, n), headers);
        rest.remove_prefix(n);
    }
    for (const auto& [name, value] : headers)
        if (!trimmed(name) || !trimmed(value))
            __builtin_trap();
    return 0;
}
