// Operator and network names arrive from the modem, which takes them from
// the radio network: every decoder must survive any bytes and, when it gives
// a text, give valid UTF-8 without a NUL inside.
#include <glib.h>
#include <libqmi-glib.h>

#include <cstdint>
#include <cstdlib>

#include "tarvex/qmi_text.h"

namespace {

void check(char* text)
{
    if (!text)
        return;
    if (!g_utf8_validate(text, -1, nullptr))
        std::abort();
    g_free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    check(utf8_from_gsm7_packed(data, size));
    check(utf8_from_ucs2(data, size));
    GArray* array = g_array_new(FALSE, FALSE, 1);
    g_array_append_vals(array, data, static_cast<guint>(size));
    check(qmi_nas_read_string_from_plmn_encoded_array(static_cast<QmiNasPlmnEncodingScheme>(selector & 3), array));
    check(qmi_nas_read_string_from_network_description_encoded_array(
        static_cast<QmiNasNetworkDescriptionEncoding>(selector % 32), array));
    g_array_unref(array);
    if (size >= 2 && !qmicli_earfcn_to_eutra_band_string(static_cast<uint16_t>(data[0] | data[1] << 8)))
        std::abort();
    return 0;
}
