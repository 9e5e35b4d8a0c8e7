/*
 * Turns GLib and libqmi output into std::string. maskText and takeText copy a GLib-allocated text
 * and free it, and bcd_plmn_to_string unpacks packed decimal digits.
 */
#include "qmi_helpers.h"

namespace qmihelpers {

std::string maskText(gchar* built)
{
    if (!built)
        return "none";
    std::string text = built;
    g_free(built);
    return text;
}

std::string takeText(gchar* text)
{
    if (!text)
        return {};
    std::string s = text;
    g_free(text);
    return s;
}

std::string bcd_plmn_to_string(const GArray* bytes)
{
    static const char kDigits[] = "0123456789*#abc";
    std::string text;
    if (!bytes)
        return text;
    for (guint i = 0; i < bytes->len; ++i) {
        const auto b = g_array_index(bytes, guint8, i);
        // Byte 0x21 gives "12", and 0xF1 gives only "1".
        for (unsigned nibble : {static_cast<unsigned>(b & 0x0Fu), static_cast<unsigned>(b >> 4u)})
            if (nibble < 15)
                text += kDigits[nibble];
    }
    return text;
}

}  // namespace qmihelpers
