#pragma once
// SMS in PDU mode (3GPP TS 27.005) as hexadecimal text of the transfer-layer
// format (3GPP TS 23.040): semi-octet numbers, the service-centre time stamp,
// user data in the GSM 7-bit default alphabet, 8-bit data or UCS-2 (UTF-16),
// decoding of received messages (SMS-DELIVER) and encoding and decoding of
// messages to send (SMS-SUBMIT).
//
// Every field is checked against the input's length and its buffer: the
// decoders refuse malformed input with a negative result and never read past
// the input. Functions returning const char* hand out a static buffer that
// the next call of the same function overwrites: one thread at a time.

#include <cstddef>

constexpr int kPduMaxAddressDigits = 20;  // semi-octets of an address value (10 octets)
// 160 GSM characters can need two bytes of UTF-8 each.
constexpr std::size_t kSmsMaxTextBytes = 320;

// Results of the decoders; pdu_result_str gives the reason as text.
enum : int {
    PDU_OK = 0,
    PDU_ERR_HEX = -1,        // not hexadecimal octets
    PDU_ERR_TRUNCATED = -2,  // a field reaches past the end of the input
    PDU_ERR_LENGTH = -3,     // a length field out of range
    PDU_ERR_TYPE = -4,       // another message type
    PDU_ERR_HEADER = -5,     // the user-data header is longer than the user data
    PDU_ERR_INVALID = -6,    // null argument
};

struct SmsDeliverInfo {
    char smsc[32];    // "+" and digits for an international number; empty without SMSC
    char sender[32];  // digits ("+" when international) or an alphanumeric name
    char time[64];    // "20YY/MM/DD hh:mm:ss", the service centre's local time
    char message[kSmsMaxTextBytes + 1];  // UTF-8; 8-bit data as upper-case hex
    int dcs;          // data coding scheme octet
    int udl;          // user data length (septets for 7-bit text, else octets)
};

struct SmsSubmitInfo {
    char recipient[32];
    char text[kSmsMaxTextBytes + 1];
    char smsc[32];
};

const char* pdu_result_str(int code);

// Semi-octet digits of a telephone number, 'F'-padded to whole octets.
const char* pdu_encode_number(const char* number);
// "+" and up to `digits` digits of swapped semi-octets; empty on bad input.
const char* pdu_decode_number(const char* semi_octets, int digits);
// The 14 hexadecimal characters of a service-centre time stamp as text.
const char* pdu_decode_timestamp(const char* scts);
// UTF-16BE in hexadecimal to UTF-8; an unconvertible unit becomes U+FFFD.
const char* pdu_ucs2_hex_to_utf8(const char* hex);
// UTF-8 to upper-case hexadecimal UTF-16BE; empty when it cannot be converted.
const char* pdu_utf8_to_ucs2_hex(const char* text);
// The SMSC number and the hexadecimal characters its field occupies; on bad
// input the empty text and a negative result in *consumed.
const char* pdu_decode_smsc(const char* pdu, int* consumed);

// 0, or a negative result when the PDU is not a well-formed SMS-DELIVER.
int pdu_decode_deliver(const char* pdu, SmsDeliverInfo* out);
// An SMS-SUBMIT with UCS-2 text; empty when the text cannot be converted, its
// user data exceed 140 octets or a number exceeds 20 digits.
const char* pdu_encode_submit(const char* number, const char* text);
const char* pdu_encode_submit(const char* number, const char* text, const char* smsc);
// 0, or a negative result when the PDU is not a well-formed SMS-SUBMIT.
int pdu_decode_submit(const char* pdu, SmsSubmitInfo* out);
// The TPDU length in octets that AT+CMGS expects; 0 for no PDU.
int pdu_tpdu_length(const char* pdu);

// Auxiliaries.
int pdu_iconv(const char* from, const char* to, const char* in, std::size_t in_len, char* out, std::size_t out_len);
void pdu_swap_pairs(const char* in, char* out, int len);
int pdu_strip_padding(const char* in, char* out, int out_len);
void pdu_pad_odd(char* text, int len);

// Decodes and encodes sample messages; 0 when every check passed.
int pdu_self_test();
