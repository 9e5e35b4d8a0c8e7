// The GSM 7-bit default alphabet and its extension table (3GPP TS 23.038).

#include "pdu_internal.h"

namespace pdu {

namespace {

// Code points of the default alphabet, by septet value.
constexpr char16_t kDefaultAlphabet[128] = {
    u'@',    u'\u00A3', u'$',     u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',  // 0x00
    u'\u00F2', u'\u00C7', u'\n',  u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',  // 0x08
    u'\u0394', u'_',    u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',  // 0x10
    u'\u03A3', u'\u0398', u'\u039E', u' ',   u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',  // 0x18 (0x1B escape)
    u' ',    u'!',      u'"',     u'#',      u'\u00A4', u'%',      u'&',      u'\'',      // 0x20
    u'(',    u')',      u'*',     u'+',      u',',      u'-',      u'.',      u'/',       // 0x28
    u'0',    u'1',      u'2',     u'3',      u'4',      u'5',      u'6',      u'7',       // 0x30
    u'8',    u'9',      u':',     u';',      u'<',      u'=',      u'>',      u'?',       // 0x38
    u'\u00A1', u'A',    u'B',     u'C',      u'D',      u'E',      u'F',      u'G',       // 0x40
    u'H',    u'I',      u'J',     u'K',      u'L',      u'M',      u'N',      u'O',       // 0x48
    u'P',    u'Q',      u'R',     u'S',      u'T',      u'U',      u'V',      u'W',       // 0x50
    u'X',    u'Y',      u'Z',     u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',  // 0x58
    u'\u00BF', u'a',    u'b',     u'c',      u'd',      u'e',      u'f',      u'g',       // 0x60
    u'h',    u'i',      u'j',     u'k',      u'l',      u'm',      u'n',      u'o',       // 0x68
    u'p',    u'q',      u'r',     u's',      u't',      u'u',      u'v',      u'w',       // 0x70
    u'x',    u'y',      u'z',     u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',  // 0x78
};

// Septet 0x1B means the next septet is read from the extension table.
constexpr int kEscape = 0x1B;

// The extension table: the character after an escape; 0 where it has none.
char16_t extension(int septet)
{
    switch (septet) {
    case 0x0A: return u'\f';
    case 0x14: return u'^';
    case 0x28: return u'{';
    case 0x29: return u'}';
    case 0x2F: return u'\\';
    case 0x3C: return u'[';
    case 0x3D: return u'~';
    case 0x3E: return u']';
    case 0x40: return u'|';
    case 0x65: return u'\u20AC';
    default: return 0;
    }
}

void append_utf8(std::string& out, char16_t c)
{
    // One UTF-16 unit becomes one to three bytes; both tables give only code points below U+10000.
    // U+20AC becomes E2 82 AC.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

int septet_at(const uint8_t* packed, std::size_t packed_len, std::size_t index)
{
    // Septet i starts at bit 7 * i of the stream, low bits first. Septet 3 starts at bit 21, which
    // is byte 2 with shift 5: the top three bits of byte 2 and the low four of byte 3.
    const std::size_t bit = index * 7, byte = bit / 8, shift = bit % 8;
    unsigned v = byte < packed_len ? packed[byte] >> shift : 0;
    // With shift 0 or 1 the septet fits in one byte. A byte at or past packed_len reads as zero
    // bits, not out of bounds.
    if (shift > 1 && byte + 1 < packed_len)
        v |= static_cast<unsigned>(packed[byte + 1]) << (8 - shift);
    return static_cast<int>(v & 0x7F);
}

}  // namespace

std::string gsm7_to_utf8(const uint8_t* packed, std::size_t packed_len, std::size_t first, std::size_t count)
{
    std::string out;
    // The loop runs from first up to count, so count is an end index, not a number of characters.
    for (std::size_t i = first; i < count; ++i) {
        const int septet = septet_at(packed, packed_len, i);
        // An escape as the last septet has no partner and falls through to the default table,
        // where 0x1B is a space.
        if (septet == kEscape && i + 1 < count) {
            const int next = septet_at(packed, packed_len, ++i);
            // A character missing from the extension table reads as the
            // default alphabet's (TS 23.038, 6.2.1.1).
            const char16_t c = extension(next);
            // An escape followed by 0x65 gives the euro sign; an escape followed by 0x41 gives 'A'
            // from the default table.
            append_utf8(out, c ? c : kDefaultAlphabet[next]);
        } else {
            // septet_at masks to 7 bits, so the index always lies within the table's 128 entries.
            append_utf8(out, kDefaultAlphabet[septet]);
        }
    }
    return out;
}

}  // namespace pdu
