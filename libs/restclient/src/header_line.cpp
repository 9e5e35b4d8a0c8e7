/*
 * Turns each raw header line that libcurl passes in into one entry of a header map, and empties
 * the map whenever a new answer's status line begins.
 */
#include "header_line.h"

namespace RestClient {

namespace {

// A string of blanks alone gives an empty result; "  text/html\r\n" gives "text/html".
std::string trim(std::string_view s)
{
    const char* ws = " \t\r\n";
    const size_t first = s.find_first_not_of(ws);
    if (first == std::string_view::npos)
        return {};
    return std::string(s.substr(first, s.find_last_not_of(ws) + 1 - first));
}

}  // namespace

void readHeaderLine(std::string_view line, HeaderFields& headers)
{
    // A line shorter than five bytes never matches.
    if (line.substr(0, 5) == "HTTP/") {
        headers.clear();
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        // The line splits at its first colon, so "Host: a:80" keeps the value "a:80". A repeated
        // name replaces the earlier value, and names keep their case, so differently cased names
        // are separate entries.
        headers[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
}

}  // namespace RestClient
