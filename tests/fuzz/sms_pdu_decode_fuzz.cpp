// The SMS PDU decoders on arbitrary text: refused or decoded, never read past
// the input or written past a field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "pdu_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* pdu = text.c_str();
    // The raw bytes as hex reach the fields at once.
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        hex += kDigits[data[i] >> 4];
        hex += kDigits[data[i] & 0xF];
    }
    SmsDeliverInfo deliver;
    pdu_decode_deliver(hex.c_str(), &deliver);
    SmsSubmitInfo submit;
    pdu_decode_submit(hex.c_str(), &submit);
    if (pdu_decode_deliver(pdu, &deliver) == PDU_OK) {
        if (std::strlen(deliver.message) >= sizeof deliver.message)
            __builtin_trap();
    }
    pdu_decode_submit(pdu, &submit);
    int consumed = 0;
    pdu_decode_smsc(pdu, &consumed);
    pdu_decode_number(pdu, static_cast<int>(size % 40) - 5);
    pdu_decode_timestamp(pdu);
    pdu_ucs2_hex_to_utf8(pdu);
    pdu_tpdu_length(pdu);
    // Whatever text it is, an encoded message decodes back to it or is refused.
    const char* encoded = pdu_encode_submit("+4915112345678", pdu);
    if (*encoded) {
        if (pdu_decode_submit(encoded, &submit) != PDU_OK || std::strcmp(submit.text, pdu) != 0)
            __builtin_trap();
    }
    return 0;
}
