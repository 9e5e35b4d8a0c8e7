// Hexadecimal octets, semi-octet numbers, addresses and time stamps.

#include <cctype>
#include <cstdio>
#include <cstring>

#include "pdu_codec.h"
#include "pdu_internal.h"

namespace pdu {

namespace {
// Returns the value of one hexadecimal digit in either case, or -1 for any other character;
// hex_to_octets turns -1 into a failure.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The characters of BCD semi-octet values (TS 23.040, 9.1.2.3); 0xF ends.
constexpr char kSemiOctetChars[] = "0123456789*#abc";
}  // namespace

// An empty string gives true with no octets. On failure, out may still hold the octets before the
// bad pair.
bool hex_to_octets(const char* hex, std::vector<uint8_t>& out)
{
    out.clear();
    const std::size_t n = std::strlen(hex);
    // An odd count would leave half an octet: "0A1" is refused.
    if (n % 2 != 0)
        return false;
    out.reserve(n / 2);
    for (std::size_t i = 0; i < n; i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The first character is the high nibble: "9F" becomes 0x9F.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

void append_hex(std::string& out, const uint8_t* data, std::size_t len)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < len; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
}

bool OctetReader::octet(int& v)
{
    const uint8_t* p = take(1);
    // On a failed read v is set to 0, so callers never see a stale value.
    v = p ? *p : 0;
    return p != nullptr;
}

const uint8_t* OctetReader::take(std::size_t n)
{
    // The test compares n with the remaining count instead of m_pos + n with m_len, so a huge n
    // cannot wrap around. take(0) succeeds even at the end.
    if (n > m_len - m_pos)
        return nullptr;
    const uint8_t* p = m_data + m_pos;
    m_pos += n;
    return p;
}

std::string semi_octets_to_digits(const uint8_t* value, int count)
{
    std::string digits;
    for (int i = 0; i < count; ++i) {
        // Semi-octets are stored low nibble first. With count 3, the octets 21 F3 give 1 and 2
        // from 0x21, then 3 from the low nibble of 0xF3: "123".
        const int nibble = i % 2 == 0 ? value[i / 2] & 0xF : value[i / 2] >> 4;
        // The 0xF filler of an odd-length number ends the digits before count is reached.
        if (nibble == 0xF)
            break;
        digits += kSemiOctetChars[nibble];
    }
    return digits;
}

void decode_address(int toa, const uint8_t* value, int semi_octets, char* out, std::size_t out_size)
{
    std::string text;
    // These are bits 6-4 of the type of address: 1 means international, 5 means alphanumeric.
    const int type_of_number = (toa >> 4) & 7;
    if (type_of_number == 5) {
        const std::size_t octets = static_cast<std::size_t>(semi_octets + 1) / 2;
        // The name is packed 7-bit text. Its length in characters is its bits over 7: 14
        // semi-octets give 7 octets and 56 / 7 = 8 characters.
        text = gsm7_to_utf8(value, octets, 0, static_cast<std::size_t>(semi_octets) * 4 / 7);
    } else {
        text = semi_octets_to_digits(value, semi_octets);
        // Only a non-empty international number gets the plus; any other type of number stays bare
        // digits.
        if (type_of_number == 1 && !text.empty())
            text = '+' + text;  // not insert(): gcc 12 at -O3 reports a false overlap (-Wrestrict) in it
    }
    // snprintf cuts the text to out_size, so a long name cannot run past out.
    std::snprintf(out, out_size, "%s", text.c_str());
}

int read_smsc(OctetReader& r, char* out, std::size_t out_size)
{
    out[0] = '\0';
    int length = 0, toa = 0;
    if (!r.octet(length))
        return PDU_ERR_TRUNCATED;
    // A zero length means there is no SMSC: out stays empty and nothing more is read.
    if (length == 0)
        return PDU_OK;
    // The type of address and at most 10 octets of digits.
    if (length > 1 + kPduMaxAddressDigits / 2)
        return PDU_ERR_LENGTH;
    if (!r.octet(toa))
        return PDU_ERR_TRUNCATED;
    // The length counts the type-of-address octet too, so length - 1 octets of digits follow. For
    // example, 07 91 leaves six octets, which hold twelve semi-octets.
    const uint8_t* digits = r.take(static_cast<std::size_t>(length - 1));
    if (!digits)
        return PDU_ERR_TRUNCATED;
    // All semi-octets are passed on; an F filler in the last octet stops semi_octets_to_digits.
    decode_address(toa, digits, 2 * (length - 1), out, out_size);
    return PDU_OK;
}

int read_start(OctetReader& r, char* smsc, std::size_t smsc_size, int message_type, int& first_octet)
{
    const int result = read_smsc(r, smsc, smsc_size);
    if (result != PDU_OK)
        return result;
    if (!r.octet(first_octet))
        return PDU_ERR_TRUNCATED;
    // TP-MTI is the low two bits of the TPDU's first octet.
    return (first_octet & 0x03) == message_type ? PDU_OK : PDU_ERR_TYPE;
}

int read_address(OctetReader& r, char* out, std::size_t out_size)
{
    out[0] = '\0';
    int semi_octets = 0, toa = 0;
    if (!r.octet(semi_octets) || !r.octet(toa))
        return PDU_ERR_TRUNCATED;
    // Unlike the SMSC length, this length counts semi-octets (digits), not octets.
    if (semi_octets > kPduMaxAddressDigits)
        return PDU_ERR_LENGTH;
    // The length is rounded up to whole octets: 11 digits take 6 octets, the last one with an F
    // filler.
    const uint8_t* value = r.take(static_cast<std::size_t>(semi_octets + 1) / 2);
    if (!value)
        return PDU_ERR_TRUNCATED;
    decode_address(toa, value, semi_octets, out, out_size);
    return PDU_OK;
}

std::string timestamp_text(const uint8_t* scts)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Each octet holds two swapped decimal digits; the 7th is the time zone.
    auto field = [&](int i) { return std::string{kDigits[scts[i] & 0xF], kDigits[scts[i] >> 4]}; };
    // The century is fixed at 20. The octets 99 20 22 51 41 23 give 2099/02/22 15:14:32, and a
    // non-decimal nibble prints as a letter instead of failing.
    return "20" + field(0) + "/" + field(1) + "/" + field(2) + " " + field(3) + ":" + field(4) + ":" + field(5);
}

}  // namespace pdu

using namespace pdu;

const char* pdu_result_str(int code)
{
    switch (code) {
    case PDU_OK: return "decoded";
    case PDU_ERR_HEX: return "not hexadecimal octets";
    case PDU_ERR_TRUNCATED: return "a field reaches past the end of the PDU";
    case PDU_ERR_LENGTH: return "a length field is out of range";
    case PDU_ERR_TYPE: return "another message type";
    case PDU_ERR_HEADER: return "the user-data header is longer than the user data";
    case PDU_ERR_INVALID: return "invalid argument";
    default: return "unknown error";
    }
}

const char* pdu_encode_number(const char* number)
{
    // The buffer is static, so the text is valid until the next call. At most 31 digits are kept,
    // padded to 32 characters, which out holds with its terminator.
    static char out[34];
    char digits[33] = {};
    int n = 0;
    // Only digits are kept, so a plus, spaces or dashes are dropped. A null number encodes as the
    // empty text.
    for (const char* p = number ? number : ""; *p && n < 31; ++p)
        if (std::isdigit(static_cast<unsigned char>(*p)))
            digits[n++] = *p;
    pdu_pad_odd(digits, n);
    // For example, "12345" is padded to "12345F" and swapped to "2143F5".
    pdu_swap_pairs(digits, out, static_cast<int>(std::strlen(digits)));
    return out;
}

const char* pdu_decode_number(const char* semi_octets, int digits)
{
    static char out[kPduMaxAddressDigits + 2];
    out[0] = '\0';
    if (!semi_octets || digits < 0 || digits > kPduMaxAddressDigits)
        return out;
    // The text may stop short of `digits`; take the whole octets it has.
    std::size_t len = strnlen(semi_octets, static_cast<std::size_t>(digits + 1) / 2 * 2) / 2 * 2;
    std::vector<uint8_t> octets;
    if (!hex_to_octets(std::string(semi_octets, len).c_str(), octets))
        return out;
    const int available = static_cast<int>(octets.size()) * 2;
    // The count is the smaller of the requested digits and what the octets hold. The plus is added
    // to any non-empty result.
    const std::string text = semi_octets_to_digits(octets.data(), digits < available ? digits : available);
    if (!text.empty())
        std::snprintf(out, sizeof out, "+%s", text.c_str());
    return out;
}

const char* pdu_decode_timestamp(const char* scts)
{
    static char out[64];
    out[0] = '\0';
    std::vector<uint8_t> octets;
    // Exactly 14 characters are accepted; a limit of 15 tells a longer input apart from a
    // 14-character one.
    if (!scts || strnlen(scts, 15) != 14 || !hex_to_octets(scts, octets))
        return out;
    std::snprintf(out, sizeof out, "%s", timestamp_text(octets.data()).c_str());
    return out;
}

const char* pdu_decode_smsc(const char* pdu, int* consumed)
{
    static char out[32];
    out[0] = '\0';
    int result = PDU_ERR_INVALID;
    std::vector<uint8_t> octets;
    if (pdu) {
        // Only the SMSC field itself is read: its length octet, then the rest.
        const std::size_t len = strnlen(pdu, 2 + 2 * 255);
        // First only the two-character length octet is converted to learn the field's size. Then
        // just the length octet and that many octets are converted.
        if (len < 2)
            result = PDU_ERR_TRUNCATED;
        else if (!hex_to_octets(std::string(pdu, 2).c_str(), octets))
            result = PDU_ERR_HEX;
        else if (len < 2 + 2 * std::size_t{octets[0]})
            result = PDU_ERR_TRUNCATED;
        else if (!hex_to_octets(std::string(pdu, 2 + 2 * std::size_t{octets[0]}).c_str(), octets))
            result = PDU_ERR_HEX;
        else {
            OctetReader r(octets.data(), octets.size());
            result = read_smsc(r, out, sizeof out);
            // On success, consumed counts hexadecimal characters, not octets: a field of 07 and
            // seven octets gives 16.
            if (result == PDU_OK)
                result = static_cast<int>(r.position()) * 2;
        }
    }
    // Any failure leaves the text empty and the negative code in consumed.
    if (result < 0)
        out[0] = '\0';
    if (consumed)
        *consumed = result;
    return out;
}

int pdu_tpdu_length(const char* pdu)
{
    std::vector<uint8_t> first;
    if (!pdu || strnlen(pdu, 2) < 2 || !hex_to_octets(std::string(pdu, 2).c_str(), first))
        return 0;
    // The TPDU is all octets minus the SMSC length value minus the length octet itself: 18 octets
    // starting with 07 give 18 - 7 - 1 = 10. An odd trailing character is lost in the halving.
    const long n = static_cast<long>(std::strlen(pdu) / 2) - first[0] - 1;
    return n > 0 ? static_cast<int>(n) : 0;
}

void pdu_swap_pairs(const char* in, char* out, int len)
{
    int i = 0;
    // Each pair of characters is swapped. A lone last character is copied as it is, and out is
    // terminated at len, so it needs len + 1 bytes.
    for (; i + 1 < len; i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
    }
    if (i < len)
        out[i] = in[i];
    out[len > 0 ? len : 0] = '\0';
}

int pdu_strip_padding(const char* in, char* out, int out_len)
{
    if (!in || !out || out_len <= 0)
        return 0;
    int n = 0;
    // Every F in either case is dropped, not only a trailing filler. The loop stops one short of
    // out_len to leave room for the terminator, and the function returns the count kept.
    for (const char* p = in; *p && n < out_len - 1; ++p)
        if (*p != 'F' && *p != 'f')
            out[n++] = *p;
    out[n] = '\0';
    return n;
}

void pdu_pad_odd(char* text, int len)
{
    if (len % 2 != 0) {
        // An odd len gets an F and a new terminator, so text needs room for len + 2. An even len
        // is left untouched and is not terminated.
        text[len] = 'F';
        text[len + 1] = '\0';
    }
}
