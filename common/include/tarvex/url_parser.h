#pragma once
// Splits a URL text (scheme://[login[:password]@]host[:port][/path][?query][#anchor])
// into its parts.

#include <optional>
#include <string>

struct URL {
    std::string scheme;
    std::string login;       // empty when none
    std::string password;    // empty when none
    std::string host;
    int port = 554;          // 554 when the URL names none
    std::string path = "/";  // "/" when the URL names none
    std::string parameters;  // query text after "?", empty when none
    std::string anchor;      // fragment after "#", empty when none
};

class URLParser {
public:
    // Empty when the text is not a whole URL of the form above, or names a
    // port that does not fit an int. Runs in constant stack space, whatever
    // the length of the text.
    static std::optional<URL> parse_url(const std::string& text);

    // Writes the record to standard output, one "Name: value" line per field;
    // a password shows as "********", never in the clear.
    static void print_url(const URL& url);
};
