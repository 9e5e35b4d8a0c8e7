#pragma once
// Texts of QMI NAS replies: names in GSM 7-bit packed, UCS-2 or UTF-8 form
// turned into UTF-8, and the E-UTRA band of an LTE channel number.
//
// The library also defines libqmi's own readers (declared by libqmi-glib.h):
//   qmi_nas_read_string_from_plmn_encoded_array (0 GSM 7-bit, 1 UCS-2)
//   qmi_nas_read_string_from_network_description_encoded_array
//     (0 and 1 UTF-8 without NUL, 4 UCS-2, 9 GSM 7-bit)
// Both return a new text for g_free, or null when it does not decode.
// Nothing here keeps state; every function may be called from any thread.

#include <cstddef>
#include <cstdint>

// GSM 7-bit default alphabet (with its extension table), packed with no fill
// bits. Trailing zero septets end the text. New text for g_free, or null.
char* utf8_from_gsm7_packed(const uint8_t* data, size_t length);
// Little-endian UCS-2 units. Null for an odd length or an invalid sequence.
char* utf8_from_ucs2(const uint8_t* data, size_t length);
// "E-UTRA band <n>: <name>" of a downlink EARFCN, or "unknown"; never null.
const char* qmicli_earfcn_to_eutra_band_string(uint16_t earfcn);
