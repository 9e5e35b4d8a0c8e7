// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s
// <regex> when optimising with the sanitizers on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "tarvex/url_parser.h"

#include <charconv>
#include <iostream>
#include <regex>
#include <system_error>

namespace {

const std::regex& urlPattern()
{
    // Built once, on first use; matching only reads it, so threads share it.
    static const std::regex pattern(
        R"(^([a-zA-Z][a-zA-Z0-9+.-]*)://(?:([^:@/]+)(?::([^@/]*))?@)?([^:/?#]+)(?::(\d+))?(/[^?#]*)?(?:\?([^#]*))?(?:#(.*))?$)",
        std::regex::ECMAScript);
    return pattern;
}

std::string groupOrEmpty(const std::ssub_match& group)
{
    return group.matched ? group.str() : std::string();
}

const char* orNone(const std::string& text)
{
    return text.empty() ? "<none>" : text.c_str();
}

}  // namespace

std::optional<URL> URLParser::parse_url(const std::string& text)
{
    if (text.size() > kMaxLength)
        return std::nullopt;

    std::smatch m;
    if (!std::regex_match(text, m, urlPattern()))
        return std::nullopt;

    URL url;
    url.scheme = m[1].str();
    url.login = groupOrEmpty(m[2]);
    url.password = groupOrEmpty(m[3]);
    url.host = m[4].str();
    if (m[5].matched) {
        const std::string digits = m[5].str();
        const char* end = digits.data() + digits.size();
        const auto [ptr, ec] = std::from_chars(digits.data(), end, url.port);
        if (ec != std::errc() || ptr != end)
            return std::nullopt;
    }
    if (m[6].matched)
        url.path = m[6].str();
    url.parameters = groupOrEmpty(m[7]);
    url.anchor = groupOrEmpty(m[8]);
    return url;
}

void URLParser::print_url(const URL& url)
{
    std::cout << "Scheme: " << url.scheme << '\n'
              << "Login: " << orNone(url.login) << '\n'
              << "Password: " << (url.password.empty() ? "<none>" : "********") << '\n'
              << "Host: " << url.host << '\n'
              << "Port: " << url.port << '\n'
              << "Path: " << url.path << '\n'
              << "Parameters: " << orNone(url.parameters) << '\n'
              << "Anchor: " << orNone(url.anchor) << '\n'
              << std::string(40, '-') << std::endl;
}
