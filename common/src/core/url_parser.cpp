#include "tarvex/url_parser.h"

#include <charconv>
#include <iostream>
#include <string_view>
#include <system_error>

// The grammar is that of the regular expression
//   ^([a-zA-Z][a-zA-Z0-9+.-]*)://(?:([^:@/]+)(?::([^@/]*))?@)?([^:/?#]+)(?::(\d+))?(/[^?#]*)?(?:\?([^#]*))?(?:#(.*))?$
// (ECMAScript: "." takes anything but a line feed or a carriage return),
// matched by hand in one pass per part: a backtracking engine recurses once
// per character and runs out of stack on a worker thread for a long URL.
//
// Every group of that pattern can end at one place only, since each group's
// characters exclude what follows it; the one real choice is the optional
// user part, which the pattern tries first and gives up when the rest does
// not match after it.

namespace {

using std::string_view;

struct Parts {
    string_view scheme, login, password, host, port, path, parameters, anchor;
    bool has_port = false, has_path = false;
};

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSchemeChar(char c)
{
    return isLetter(c) || isDigit(c) || c == '+' || c == '.' || c == '-';
}

// Length of the longest start of `s` holding none of `stops`.
size_t spanWithout(string_view s, string_view stops)
{
    const size_t n = s.find_first_of(stops);
    return n == string_view::npos ? s.size() : n;
}

// Cuts the first `n` characters off `s` and returns them.
string_view take(string_view& s, size_t n)
{
    const string_view head = s.substr(0, n);
    s.remove_prefix(n);
    return head;
}

// host[:port][/path][?parameters][#anchor] up to the end of `s`.
bool matchHostOnwards(string_view s, Parts& parts)
{
    const size_t host = spanWithout(s, ":/?#");
    if (host == 0)
        return false;
    parts.host = take(s, host);
    if (!s.empty() && s.front() == ':') {
        size_t digits = 1;
        while (digits < s.size() && isDigit(s[digits]))
            ++digits;
        if (digits == 1)
            return false;
        parts.port = take(s, digits).substr(1);
        parts.has_port = true;
    }
    if (!s.empty() && s.front() == '/') {
        parts.path = take(s, spanWithout(s, "?#"));
        parts.has_path = true;
    }
    if (!s.empty() && s.front() == '?') {
        s.remove_prefix(1);
        parts.parameters = take(s, spanWithout(s, "#"));
    }
    if (!s.empty() && s.front() == '#') {
        s.remove_prefix(1);
        if (spanWithout(s, "\n\r") != s.size())
            return false;
        parts.anchor = take(s, s.size());
    }
    return s.empty();
}

// login[:password]@ at the start of `s`: the rest after "@", or false.
bool matchUserPart(string_view s, Parts& parts, string_view& rest)
{
    const size_t login = spanWithout(s, ":@/");
    if (login == 0 || login == s.size())
        return false;
    if (s[login] == '@') {
        parts.login = s.substr(0, login);
        rest = s.substr(login + 1);
        return true;
    }
    if (s[login] != ':')
        return false;
    const string_view after = s.substr(login + 1);
    const size_t password = spanWithout(after, "@/");
    if (password == after.size() || after[password] != '@')
        return false;
    parts.login = s.substr(0, login);
    parts.password = after.substr(0, password);
    rest = after.substr(password + 1);
    return true;
}

bool matchUrl(string_view s, Parts& parts)
{
    if (s.empty() || !isLetter(s.front()))
        return false;
    size_t scheme = 1;
    while (scheme < s.size() && isSchemeChar(s[scheme]))
        ++scheme;
    parts.scheme = take(s, scheme);
    if (s.substr(0, 3) != "://")
        return false;
    s.remove_prefix(3);

    string_view rest;
    Parts with_user = parts;
    if (matchUserPart(s, with_user, rest) && matchHostOnwards(rest, with_user)) {
        parts = with_user;
        return true;
    }
    return matchHostOnwards(s, parts);
}

const char* orNone(const std::string& text)
{
    return text.empty() ? "<none>" : text.c_str();
}

}  // namespace

std::optional<URL> URLParser::parse_url(const std::string& text)
{
    Parts parts;
    if (!matchUrl(text, parts))
        return std::nullopt;

    URL url;
    url.scheme = parts.scheme;
    url.login = parts.login;
    url.password = parts.password;
    url.host = parts.host;
    if (parts.has_port) {
        const char* end = parts.port.data() + parts.port.size();
        const auto [ptr, ec] = std::from_chars(parts.port.data(), end, url.port);
        if (ec != std::errc() || ptr != end)
            return std::nullopt;
    }
    if (parts.has_path)
        url.path = parts.path;
    url.parameters = parts.parameters;
    url.anchor = parts.anchor;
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
