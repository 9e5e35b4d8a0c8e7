// UCS-2 text as UTF-16BE through iconv: surrogate pairs are kept (an emoji
// must not empty the whole text) and a unit that cannot be converted becomes
// U+FFFD instead.

#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "pdu_codec.h"
#include "pdu_internal.h"

int pdu_iconv(const char* from, const char* to, const char* in, std::size_t in_len, char* out, std::size_t out_len)
{
    if (!from || !to || (!in && in_len) || !out)
        return -1;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    char* src = const_cast<char*>(in);
    char* dst = out;
    std::size_t src_left = in_len, dst_left = out_len;
    const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    const bool ok = r != static_cast<std::size_t>(-1) && iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    return ok ? static_cast<int>(out_len - dst_left) : -1;
}

namespace pdu {

namespace {
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
}

std::string utf16be_to_utf8(const uint8_t* data, std::size_t len)
{
    std::string out;
    iconv_t cd = iconv_open("UTF-8", "UTF-16BE");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return out;
    char* src = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
    std::size_t src_left = len;
    char buffer[256];
    while (src_left > 0) {
        char* dst = buffer;
        std::size_t dst_left = sizeof buffer;
        const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (r != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        // EILSEQ (a lone surrogate) or EINVAL (a cut unit at the end): one
        // replacement for the unit, then go on after it.
        out += kReplacement;
        const std::size_t skip = src_left < 2 ? src_left : 2;
        src += skip;
        src_left -= skip;
    }
    iconv_close(cd);
    // A NUL would end the text early; it is no character of a message.
    std::string clean;
    for (char c : out) {
        if (c == '\0')
            clean += kReplacement;
        else
            clean += c;
    }
    return clean;
}

}  // namespace pdu

const char* pdu_ucs2_hex_to_utf8(const char* hex)
{
    static char out[1024];
    out[0] = '\0';
    if (!hex)
        return out;
    // A trailing single character is no octet.
    const std::size_t len = std::strlen(hex) / 2 * 2;
    std::vector<uint8_t> octets;
    if (!pdu::hex_to_octets(std::string(hex, len).c_str(), octets))
        return out;
    const std::string text = pdu::utf16be_to_utf8(octets.data(), octets.size());
    if (text.size() < sizeof out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

const char* pdu_utf8_to_ucs2_hex(const char* text)
{
    static char out[2 * 512 + 1];
    out[0] = '\0';
    if (!text)
        return out;
    char units[512];
    const int n = pdu_iconv("UTF-8", "UTF-16BE", text, std::strlen(text), units, sizeof units);
    if (n <= 0)
        return out;
    std::string hex;
    pdu::append_hex(hex, reinterpret_cast<const uint8_t*>(units), static_cast<std::size_t>(n));
    std::memcpy(out, hex.c_str(), hex.size() + 1);
    return out;
}
