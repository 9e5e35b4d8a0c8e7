/*
 * Edits hostapd configuration text line by line without parsing it fully. keyOf finds the key of a
 * "key=value" line. setPrimaryValue sets one key in the primary part, the lines before the first
 * "bss=" line. Every other line is copied through unchanged, so comments, order and line ends
 * survive.
 */
#include "tarvex/hostapd_text.h"

#include <stdexcept>
#include <vector>

namespace tarvex::hostapd {

namespace {

bool breaksLine(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// Comments and lines without '=' have no key. Nothing is trimmed, so " ssid=x" has the key "
// ssid".
std::string_view keyOf(std::string_view line)
{
    if (line.empty() || line.front() == '#')
        return {};
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return {};
    return line.substr(0, eq);
}

std::string setPrimaryValue(std::string_view text, std::string_view key, std::string_view value)
{
    if (key.empty() || breaksLine(key) || key.find('=') != std::string_view::npos || breaksLine(value))
        throw std::invalid_argument("hostapd key or value would break its line");

    std::vector<std::string_view> lines;
    // An empty text counts as ending with a newline, so setting a key in it gives one terminated
    // line.
    const bool ends_with_newline = text.empty() || text.back() == '\n';
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        lines.push_back(text.substr(0, eol));
        // When the text ends with a newline, no empty line is added after the last piece. Without
        // one, the last piece is the whole rest.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    }

    // A file written with CR LF line ends keeps them on the lines set here:
    // a replaced line keeps its own end, an added one takes its neighbour's.
    const std::string replacement = std::string(key) + "=" + std::string(value);
    const std::string replacement_crlf = replacement + "\r";
    auto endsWithCr = [](std::string_view line) { return !line.empty() && line.back() == '\r'; };
    std::size_t primary_end = lines.size();  // index of the first "bss=" line
    std::size_t insert_at = std::string_view::npos;
    bool replaced = false;
    std::vector<std::string_view> out;
    out.reserve(lines.size() + 1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line_key = keyOf(lines[i]);
        // Only the first "bss" line marks the end. Keys after it belong to other BSS sections and
        // are never replaced.
        if (primary_end == lines.size() && line_key == "bss")
            primary_end = i;
        if (i < primary_end && !line_key.empty()) {
            // insert_at trails the last keyed line of the primary part, so a new key goes after it
            // rather than after trailing comments. Every line with the key in the primary part is
            // replaced, duplicates included.
            insert_at = i + 1;
            if (line_key == key) {
                out.push_back(endsWithCr(lines[i]) ? replacement_crlf : replacement);
                replaced = true;
                continue;
            }
        }
        out.push_back(lines[i]);
    }
    if (!replaced) {
        if (insert_at == std::string_view::npos)
            insert_at = primary_end;
        const std::size_t neighbour = insert_at > 0 ? insert_at - 1 : 0;
        const bool crlf = neighbour < lines.size() && endsWithCr(lines[neighbour]);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), crlf ? replacement_crlf : replacement);
    }

    std::string result;
    for (std::size_t i = 0; i < out.size(); ++i) {
        result.append(out[i]);
        // The last line ends with a newline if the text did, or if the new line was appended at
        // the very end. For example, "a=1" given b=2 becomes "a=1\nb=2\n".
        if (i + 1 < out.size() || ends_with_newline || (!replaced && insert_at == lines.size()))
            result.push_back('\n');
    }
    return result;
}

}  // namespace tarvex::hostapd
