#include "log_escape.h"

#include <cstdio>

std::string escape_for_log(const char* text)
{
    std::string out;
    // A null pointer yields an empty string.
    if (!text)
        return out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const unsigned char c = *p;
        char esc[8];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // The buffer esc holds the four characters of, for example, \x1B plus the terminator.
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else if (c == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) {
            // U+0080..U+009F in UTF-8: C1 controls (0x9B is a CSI).
            std::snprintf(esc, sizeof esc, "\\u%04X", p[1]);
            out += esc;
            // This skips the continuation byte already turned into the escape. A NUL after 0xC2
            // fails the range test, so p never steps past the terminator.
            ++p;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
