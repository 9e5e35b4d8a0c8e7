/*
 * Converts bytes to base64 text and back, each writing a terminating zero byte after its output
 * and reporting the size including that byte through `size`. Both return -1 on success and 0 when
 * `size` names a buffer too small, leaving the needed size in `size`. Decoding instead returns the
 * position of the first character or group it refuses. A null `size` skips every bound check.
 */
#include "tarvex/base64.h"

namespace tarvex {

namespace {

// Indexed by a 6-bit value; valueOf maps each character back to its index.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, 64 for '=', -1 for anything else.
int valueOf(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 64;
    return -1;
}

}  // namespace

int base64_encode(const unsigned char* data, unsigned length, char* text, unsigned* size)
{
    // Four characters per started group of three bytes, plus the terminating zero: 5 bytes need
    // 4*((5+2)/3)+1 = 9. The sum is done in 64 bits so a length near the unsigned limit cannot
    // wrap.
    const unsigned long long needed = 4ULL * ((length + 2ULL) / 3) + 1;
    if (size && *size < needed) {
        if (*size != 0)
            text[0] = '\0';
        *size = static_cast<unsigned>(needed);
        return 0;
    }
    unsigned out = 0;
    unsigned i = 0;
    // Whole groups: 24 bits split into four 6-bit indices, highest bits first.
    for (; i + 2 < length; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        text[out++] = kAlphabet[(v >> 18) & 63];
        text[out++] = kAlphabet[(v >> 12) & 63];
        text[out++] = kAlphabet[(v >> 6) & 63];
        text[out++] = kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "=="; two leftover bytes give three characters
    // and one "=".
    if (i < length) {
        const bool two = i + 1 < length;
        const unsigned v = (data[i] << 16) | (two ? data[i + 1] << 8 : 0);
        text[out++] = kAlphabet[(v >> 18) & 63];
        text[out++] = kAlphabet[(v >> 12) & 63];
        text[out++] = two ? kAlphabet[(v >> 6) & 63] : '=';
        text[out++] = '=';
    }
    text[out] = '\0';
    if (size)
        *size = out + 1;
    return -1;
}

int base64_decode(const char* text, unsigned length, unsigned char* data, unsigned* size)
{
    // With `size` present it is zeroed first, so an early refusal reports nothing written.
    const unsigned long long capacity = size ? *size : ~0ULL;
    if (size)
        *size = 0;

    // Empty text decodes to a lone zero byte of size 1.
    if (length == 0) {
        if (capacity == 0) {
            *size = 1;
            return 0;
        }
        data[0] = 0;
        if (size)
            *size = 1;
        return -1;
    }

    unsigned long long count = 0;
    // Bytes past the capacity are counted but not stored, so the final size still gives the room
    // the whole result needs.
    auto put = [&](unsigned value) {
        if (count < capacity)
            data[count] = static_cast<unsigned char>(value);
        ++count;
    };

    for (unsigned pos = 0; pos < length; pos += 4) {
        int v[4];
        for (unsigned k = 0; k < 4; ++k) {
            if (pos + k >= length)
                return static_cast<int>(length);  // the text ends inside a group
            v[k] = valueOf(text[pos + k]);
            // '=' only pads the third and fourth place.
            if (v[k] < 0 || (v[k] == 64 && k < 2))
                return static_cast<int>(pos + k);
        }
        const bool third_pad = v[2] == 64;
        const bool fourth_pad = v[3] == 64;
        const unsigned a = v[0], b = v[1], c = third_pad ? 0 : v[2], d = fourth_pad ? 0 : v[3];
        // Four 6-bit values rebuild up to three bytes; '=' in the third place leaves one byte, and
        // '=' in the fourth place leaves two.
        put((a * 4 + b / 16) % 256);
        if (!third_pad)
            put((b * 16 + c / 4) % 256);
        if (!third_pad && !fourth_pad)
            put((c * 64 + d) % 256);
    }

    if (count < capacity)
        data[count] = 0;
    if (size)
        *size = static_cast<unsigned>(count + 1);
    // Success needs room for every byte plus the terminating zero.
    return capacity >= count + 1 ? -1 : 0;
}

}  // namespace tarvex
