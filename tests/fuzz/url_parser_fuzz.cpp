// URLs come from the settings and the constants file, which the server's
// configuration writes: parsing must neither crash (the regular-expression
// engine recurses per character) nor throw, and what it returns must be
// pieces of the text that obey the URL grammar.
#include <cstdint>
#include <string>

#include "tarvex/url_parser.h"

namespace {

bool within(const std::string& part, const std::string& text)
{
    return text.find(part) != std::string::npos;
}

bool holdsAny(const std::string& part, const char* chars)
{
    return part.find_first_of(chars) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto url = URLParser::parse_url(text);
    if (!url)
        return 0;
    if (text.size() > URLParser::kMaxLength)
        __builtin_trap();
    if (url->scheme.empty() || text.compare(0, url->scheme.size() + 3, url->scheme + "://") != 0)
        __builtin_trap();
    if (url->host.empty() || holdsAny(url->host, ":/?#") || !within(url->host, text))
        __builtin_trap();
    if (holdsAny(url->login, ":@/") || holdsAny(url->password, "@/"))
        __builtin_trap();
    if (url->path.empty() || url->path[0] != '/' || holdsAny(url->path, "?#"))
        __builtin_trap();
    if (holdsAny(url->parameters, "#") || url->port < 0)
        __builtin_trap();
    if (!within(url->login, text) || !within(url->password, text) || !within(url->parameters, text) ||
        !within(url->anchor, text))
        __builtin_trap();
    return 0;
}
