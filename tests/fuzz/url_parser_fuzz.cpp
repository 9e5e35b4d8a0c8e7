// URLs come from the settings and the constants file, which the server's
// configuration writes: parsing must neither crash nor throw, what it returns
// must be pieces of the text that obey the URL grammar, and on texts short
// enough for the standard regular-expression engine it must agree with the
// pattern that defines the grammar.
#include <cstdint>
#include <regex>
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

// Whether the defining pattern matches with a port that fits an int (the
// parser refuses a bigger one), and its host when it does.
bool patternMatches(const std::string& text, std::string& host)
{
    static const std::regex pattern(
        R"(^([a-zA-Z][a-zA-Z0-9+.-]*)://(?:([^:@/]+)(?::([^@/]*))?@)?([^:/?#]+)(?::(\d+))?(/[^?#]*)?(?:\?([^#]*))?(?:#(.*))?$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern))
        return false;
    if (m[5].matched) {
        const std::string digits = m[5].str();
        const size_t first = digits.find_first_not_of('0');
        if (first != std::string::npos && (digits.size() - first > 10 || std::stoll(digits.substr(first)) > INT32_MAX))
            return false;
    }
    host = m[4].str();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto url = URLParser::parse_url(text);
    if (text.size() <= 256) {
        std::string host;
        const bool matches = patternMatches(text, host);
        if (matches != url.has_value() || (url && url->host != host))
            __builtin_trap();
    }
    if (!url)
        return 0;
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
