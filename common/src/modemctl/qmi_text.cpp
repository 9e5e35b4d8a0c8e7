// Decoders of the encoded names in QMI NAS replies, and the E-UTRA band table.

#include "tarvex/qmi_text.h"

#include <glib.h>
#include <libqmi-glib.h>

#include <cstring>
#include <string>
#include <vector>

#include "garray_bytes.h"
#include "qmi_enum_number.h"

namespace {

// 3GPP TS 23.038 GSM 7-bit default alphabet, as Unicode code points.
const gunichar kGsm7[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D,
    0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398, 0x039E, 0x00A0,
    0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029,
    0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045,
    0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, 0x00BF, 0x0061,
    0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1,
    0x00FC, 0x00E0,
};

// The escape (0x1B) extension table; 0 for septets it does not list.
gunichar gsm7Extension(uint8_t septet)
{
    // A zero return is how the caller tells an unlisted septet apart, so none of the listed cases
    // may map to 0.
    switch (septet) {
    case 0x0A: return 0x000C;
    case 0x14: return '^';
    case 0x28: return '{';
    case 0x29: return '}';
    case 0x2F: return '\\';
    case 0x3C: return '[';
    case 0x3D: return '~';
    case 0x3E: return ']';
    case 0x40: return '|';
    case 0x65: return 0x20AC;
    default: return 0;
    }
}

// g_unichar_to_utf8 writes at most six bytes and returns how many it wrote, with no terminating
// NUL, so exactly that many bytes are appended.
void appendUtf8(std::string& out, gunichar c)
{
    char buf[6];
    out.append(buf, static_cast<size_t>(g_unichar_to_utf8(c, buf)));
}

// An inclusive range of downlink EARFCNs, first to last, with the static label returned for any
// value in it.
struct Band {
    uint16_t first;
    uint16_t last;
    const char* text;
};

// Downlink EARFCN ranges of 3GPP TS 36.101 (bands 15 and 16 have none).
const Band kBands[] = {
    {0, 599, "E-UTRA band 1: 2100"},
    {600, 1199, "E-UTRA band 2: 1900 PCS"},
    {1200, 1949, "E-UTRA band 3: 1800+"},
    {1950, 2399, "E-UTRA band 4: AWS-1"},
    {2400, 2649, "E-UTRA band 5: 850"},
    {2650, 2749, "E-UTRA band 6: UMTS only"},
    {2750, 3449, "E-UTRA band 7: 2600"},
    {3450, 3799, "E-UTRA band 8: 900"},
    {3800, 4149, "E-UTRA band 9: 1800"},
    {4150, 4749, "E-UTRA band 10: AWS-1+"},
    {4750, 4999, "E-UTRA band 11: 1500 Lower"},
    {5000, 5179, "E-UTRA band 12: 700 a"},
    {5180, 5279, "E-UTRA band 13: 700 c"},
    {5280, 5379, "E-UTRA band 14: 700 PS"},
    {5730, 5849, "E-UTRA band 17: 700 b"},
    {5850, 5999, "E-UTRA band 18: 800 Lower"},
    {6000, 6149, "E-UTRA band 19: 800 Upper"},
    {6150, 6449, "E-UTRA band 20: 800 DD"},
    {6450, 6599, "E-UTRA band 21: 1500 Upper"},
    {6600, 7399, "E-UTRA band 22: 3500"},
    {7500, 7699, "E-UTRA band 23: 2000 S-band"},
    {7700, 8039, "E-UTRA band 24: 1600 L-band"},
    {8040, 8689, "E-UTRA band 25: 1900+"},
    {8690, 9039, "E-UTRA band 26: 850+"},
    {9040, 9209, "E-UTRA band 27: 800 SMR"},
    {9210, 9659, "E-UTRA band 28: 700 APT"},
    {9660, 9769, "E-UTRA band 29: 700 d"},
    {9770, 9869, "E-UTRA band 30: 2300 WCS"},
    {9870, 9919, "E-UTRA band 31: 450"},
    {9920, 10359, "E-UTRA band 32: 1500 L-band"},
    {36000, 36199, "E-UTRA band 33: TD 1900"},
    {36200, 36349, "E-UTRA band 34: TD 2000"},
    {36350, 36949, "E-UTRA band 35: TD PCS Lower"},
    {36950, 37549, "E-UTRA band 36: TD PCS Upper"},
    {37550, 37749, "E-UTRA band 37: TD PCS Center"},
    {37750, 38249, "E-UTRA band 38: TD 2600"},
    {38250, 38649, "E-UTRA band 39: TD 1900+"},
    {38650, 39649, "E-UTRA band 40: TD 2300"},
    {39650, 41589, "E-UTRA band 41: TD 2500"},
    {41590, 43589, "E-UTRA band 42: TD 3500"},
    {43590, 45589, "E-UTRA band 43: TD 3700"},
    {45590, 46589, "E-UTRA band 44: TD 700"},
};

}  // namespace

// Unpacks septets stored least significant bit first and maps them through the default alphabet
// and the escape table. Each decoded character is appended as UTF-8. The result is allocated with
// g_strdup and freed by the caller with g_free. The count floors, so 7 bytes give 8 septets and 3
// bytes give 3 (24 / 7).
char* utf8_from_gsm7_packed(const uint8_t* data, size_t length)
{
    const size_t count = length * 8 / 7;
    std::vector<uint8_t> septets(count);
    for (size_t i = 0; i < count; ++i) {
        // Septet i starts at bit 7i. For i = 1 that is bit 7: k = 0, r = 7, data[0] >> 7 gives one
        // bit, and data[1] << 1 supplies the other six.
        const size_t bit = 7 * i;
        const size_t k = bit / 8;
        const unsigned r = bit % 8;
        unsigned septet = data[k] >> r;
        // With r of 0 or 1 the current byte already holds all seven bits. Because i < length*8/7,
        // bit 7i+6 lies below length*8, so the following byte exists whenever it is read.
        if (r > 1)
            septet |= static_cast<unsigned>(data[k + 1]) << (8 - r);
        septets[i] = static_cast<uint8_t>(septet & 0x7F);
    }
    // Trailing zero septets are padding, not commercial at signs.
    size_t end = count;
    // A genuine '@' (septet 0) at the very end is also dropped by this trim.
    while (end > 0 && septets[end - 1] == 0)
        --end;
    std::string text;
    for (size_t i = 0; i < end; ++i) {
        // An escape septet consumes the next septet. If that septet is missing or unlisted, the
        // whole string is rejected with nullptr.
        if (septets[i] == 0x1B) {
            // The bound is count, not end, so an escape followed only by trimmed zero septets
            // still looks up septet 0, which is unlisted, and fails.
            const gunichar c = i + 1 < count ? gsm7Extension(septets[i + 1]) : 0;
            if (!c)
                return nullptr;
            appendUtf8(text, c);
            ++i;
        } else
            appendUtf8(text, kGsm7[septets[i]]);
    }
    return g_strdup(text.c_str());
}

// Reads little-endian 16-bit units and converts them as UTF-16. The bytes 0x41 0x00 give 'A'. An
// odd length returns nullptr. GLib also returns nullptr for invalid sequences such as an unpaired
// surrogate.
char* utf8_from_ucs2(const uint8_t* data, size_t length)
{
    if (length % 2 != 0)
        return nullptr;
    // Empty input yields an allocated empty string rather than nullptr.
    if (length == 0)
        return g_strdup("");
    std::vector<gunichar2> units(length / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<gunichar2>(data[2 * i] | (data[2 * i + 1] << 8));
    return g_utf16_to_utf8(units.data(), static_cast<glong>(units.size()), nullptr, nullptr, nullptr);
}

// Linear scan over the inclusive ranges. 1300 gives band 3. 5500 falls in the gap between 5379 and
// 5730 and gives "unknown", as does anything above 46589.
const char* qmicli_earfcn_to_eutra_band_string(uint16_t earfcn)
{
    for (const Band& b : kBands)
        if (earfcn >= b.first && earfcn <= b.last)
            return b.text;
    return "unknown";
}

gchar* qmi_nas_read_string_from_plmn_encoded_array(QmiNasPlmnEncodingScheme encoding, const GArray* array)
{
    // The encoding comes from the modem's reply and may be a number the
    // enumeration does not list.
    switch (qmihelpers::raw(encoding)) {
    // 0 selects packed GSM 7-bit and 1 selects UCS-2. Any other value yields nullptr.
    case 0: return utf8_from_gsm7_packed(qmihelpers::bytesOf(array), qmihelpers::lengthOf(array));
    case 1: return utf8_from_ucs2(qmihelpers::bytesOf(array), qmihelpers::lengthOf(array));
    default: return nullptr;
    }
}

gchar* qmi_nas_read_string_from_network_description_encoded_array(QmiNasNetworkDescriptionEncoding encoding,
                                                                  const GArray* array)
{
    // 0 and 1 pass the bytes through as UTF-8, 4 is UCS-2 and 9 is packed GSM 7-bit.
    switch (qmihelpers::raw(encoding)) {
    case 0:
    case 1: {
        const auto* bytes = reinterpret_cast<const gchar*>(qmihelpers::bytesOf(array));
        const gssize n = static_cast<gssize>(qmihelpers::lengthOf(array));
        // Bytes that are not valid UTF-8 are rejected with nullptr instead of being copied.
        if (n > 0 && !g_utf8_validate(bytes, n, nullptr))
            return nullptr;
        // An empty array may give null bytes, so "" stands in. g_strndup adds the terminator the
        // raw bytes lack.
        return g_strndup(bytes ? bytes : "", static_cast<gsize>(n));
    }
    case 4: return utf8_from_ucs2(qmihelpers::bytesOf(array), qmihelpers::lengthOf(array));
    case 9: return utf8_from_gsm7_packed(qmihelpers::bytesOf(array), qmihelpers::lengthOf(array));
    default: return nullptr;
    }
}
