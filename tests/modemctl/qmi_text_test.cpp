// Decoders of encoded network names and the E-UTRA band table.

#include <glib.h>
#include <libqmi-glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex/qmi_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The decoder's text, or nullopt for null; frees it.
std::optional<std::string> take(char* text)
{
    if (!text)
        return std::nullopt;
    std::string s = text;
    g_free(text);
    return s;
}

std::unique_ptr<GArray, void (*)(GArray*)> array(const Bytes& b)
{
    GArray* a = g_array_new(FALSE, FALSE, 1);
    g_array_append_vals(a, b.data(), static_cast<guint>(b.size()));
    return {a, [](GArray* x) { g_array_unref(x); }};
}

}  // namespace

TEST(Gsm7Packed, DecodesTheDefaultAlphabetAndItsExtension)
{
    struct Case {
        Bytes bytes;
        std::optional<std::string> text;
    } cases[] = {
        {{0xC8, 0x32, 0x9B, 0xFD, 0x06}, "Hello"},
        {{0x41, 0x80, 0x10}, "A@B"},                                // a zero septet inside is the at sign
        {{0x41, 0xE1, 0x90, 0x58, 0x34, 0x1E, 0x01}, "ABCDEFG"},    // the eighth (zero) septet is padding
        {{0x9B, 0x32}, "\u20AC"},                                   // escape + 0x65: euro sign
        {{0x1B, 0x0A}, "^"},
        {{0x9B, 0x20}, std::nullopt},                               // escape + 0x41: not in the table
        {{0x1B}, std::nullopt},                                     // escape as the last septet
        {{0x00}, ""},
        {{}, ""},
        {{0x0A}, "\n"},
        {{0x81, 0x00}, "\u00A3\u00A3"},                             // non-ASCII letters of the alphabet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(take(utf8_from_gsm7_packed(c.bytes.data(), c.bytes.size())), c.text);
    }
}

TEST(Ucs2, DecodesLittleEndianUnits)
{
    struct Case {
        Bytes bytes;
        std::optional<std::string> text;
    } cases[] = {
        {{0x41, 0x00, 0x42, 0x00}, "AB"},
        {{0x41, 0x00, 0x42}, std::nullopt},  // odd length
        {{}, ""},
        {{0xAC, 0x20}, "\u20AC"},
        {{0x00, 0xD8}, std::nullopt},        // a lone surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(take(utf8_from_ucs2(c.bytes.data(), c.bytes.size())), c.text);
    }
}

TEST(EncodedArrays, ChooseTheDecoderByEncoding)
{
    struct Case {
        bool plmn;  // else a network description
        int encoding;
        Bytes bytes;
        std::optional<std::string> text;
    } cases[] = {
        {true, 0, {0xC8, 0x32, 0x9B, 0xFD, 0x06}, "Hello"},
        {true, 0, {}, ""},
        {true, 1, {0x41, 0x00}, "A"},
        // Numbers the enumerations do not list, as a modem may send them.
        {true, 2, {0x41, 0x00}, std::nullopt},
        {true, 0x7F, {0x41, 0x00}, std::nullopt},
        {false, 0, {'O', 'K'}, "OK"},
        {false, 1, {0xC3, 0xA9}, "\u00E9"},
        {false, 1, {'O', 0xFF}, std::nullopt},   // invalid UTF-8
        {false, 1, {'O', 0x00, 'K'}, std::nullopt},  // a NUL inside
        {false, 2, {'O', 'K'}, std::nullopt},
        {false, 4, {0x41, 0x00}, "A"},
        {false, 4, {0x41}, std::nullopt},
        {false, 9, {0xC8, 0x32, 0x9B, 0xFD, 0x06}, "Hello"},
        {false, 0x41, {'O', 'K'}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.plmn) + " " + std::to_string(c.encoding));
        auto a = array(c.bytes);
        char* text = c.plmn ? qmi_nas_read_string_from_plmn_encoded_array(static_cast<QmiNasPlmnEncodingScheme>(c.encoding),
                                                                           a.get())
                            : qmi_nas_read_string_from_network_description_encoded_array(
                                  static_cast<QmiNasNetworkDescriptionEncoding>(c.encoding), a.get());
        EXPECT_EQ(take(text), c.text);
    }
}

TEST(EutraBand, NamesTheBandOfAChannelBoundsIncluded)
{
    struct Case {
        uint16_t earfcn;
        const char* text;
    } cases[] = {
        {0, "E-UTRA band 1: 2100"},
        {1300, "E-UTRA band 3: 1800+"},
        {4999, "E-UTRA band 11: 1500 Lower"},
        {5000, "E-UTRA band 12: 700 a"},
        {5379, "E-UTRA band 14: 700 PS"},
        {5380, "unknown"},  // bands 15 and 16 have no downlink range
        {5730, "E-UTRA band 17: 700 b"},
        {7450, "unknown"},
        {10359, "E-UTRA band 32: 1500 L-band"},
        {10360, "unknown"},
        {36000, "E-UTRA band 33: TD 1900"},
        {46589, "E-UTRA band 44: TD 700"},
        {46590, "unknown"},
        {65000, "unknown"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(qmicli_earfcn_to_eutra_band_string(c.earfcn), c.text) << c.earfcn;
}
