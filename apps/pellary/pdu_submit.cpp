// Encoding and decoding of a message to send (SMS-SUBMIT, TS 23.040 9.2.2.2).

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pdu_codec.h"
#include "pdu_internal.h"

namespace {

// TP-UD holds at most 140 octets, which is 70 UCS-2 units.
constexpr std::size_t kMaxUserData = 140;

// Counts only the decimal digits, as pdu_encode_number keeps only those.
int digit_count(const char* number)
{
    int n = 0;
    for (const char* p = number; *p; ++p)
        n += std::isdigit(static_cast<unsigned char>(*p)) ? 1 : 0;
    return n;
}

// "+" marks an international number; anything else goes out as unknown.
const char* type_of_address(const char* number)
{
    // Only the first character is tested. A plus anywhere else is dropped later along with the
    // other non-digits.
    return number[0] == '+' ? "91" : "81";
}

// Octets of the validity period for TP-VPF (bits 4-3 of the first octet).
std::size_t validity_octets(int first)
{
    // For example, first octet 0x11 has VPF 2 and so one validity octet, which matches what encode
    // writes.
    switch (first >> 3 & 3) {
    case 2: return 1;  // relative
    case 1:            // enhanced
    case 3: return 7;  // absolute
    default: return 0;
    }
}

const char* encode(char* out, std::size_t out_size, const char* number, const char* text, const char* smsc)
{
    // out is emptied first, so every refusal below returns the empty text.
    out[0] = '\0';
    if (!number || !text)
        return out;
    const int digits = digit_count(number);
    if (digits == 0 || digits > kPduMaxAddressDigits)
        return out;
    std::string pdu;
    char field[64];
    if (smsc && *smsc) {
        const int smsc_digits = digit_count(smsc);
        if (smsc_digits == 0 || smsc_digits > kPduMaxAddressDigits)
            return out;
        // The SMSC length counts octets, including the type octet: 12 digits give (12 + 1) / 2 + 1
        // = 7, written 07.
        std::snprintf(field, sizeof field, "%02X%s%s", (smsc_digits + 1) / 2 + 1, type_of_address(smsc),
                      pdu_encode_number(smsc));
        pdu += field;
    } else {
        pdu += "00";
    }
    pdu += "1100";  // SMS-SUBMIT with a relative validity period; message reference 0
    // The destination length counts digits, not octets: +79161234567 gives 0B.
    std::snprintf(field, sizeof field, "%02X%s%s", digits, type_of_address(number), pdu_encode_number(number));
    pdu += field;
    // These octets must stay in the order PID, DCS, VP, the order in which pdu_decode_submit reads
    // them back.
    pdu += "0008AA";  // PID 0, UCS-2, 4 days
    // An empty text is a valid message of no characters.
    const std::string units = *text ? pdu_utf8_to_ucs2_hex(text) : "";
    // The result is empty if iconv refuses the text or it exceeds 140 octets; 71 UCS-2 units are
    // 142 octets and fail.
    if ((*text && units.empty()) || units.size() / 2 > kMaxUserData)
        return out;
    // For UCS-2, UDL counts octets: half the number of hex characters.
    std::snprintf(field, sizeof field, "%02X", static_cast<unsigned>(units.size() / 2));
    pdu += field;
    pdu += units;
    // A PDU that does not fit the caller's buffer leaves out empty instead of cut short.
    if (pdu.size() < out_size)
        std::memcpy(out, pdu.c_str(), pdu.size() + 1);
    return out;
}

}  // namespace

const char* pdu_encode_submit(const char* number, const char* text)
{
    // Each overload has its own static buffer, overwritten only by its own next call.
    static char out[2 * 200];
    return encode(out, sizeof out, number, text, nullptr);
}

const char* pdu_encode_submit(const char* number, const char* text, const char* smsc)
{
    static char out[2 * 200];
    return encode(out, sizeof out, number, text, smsc);
}

int pdu_decode_submit(const char* pdu, SmsSubmitInfo* out)
{
    return pdu::decode_pdu(pdu, out, [](pdu::OctetReader& r, SmsSubmitInfo& info) -> int {
        int first = 0, reference = 0;
        int result = pdu::read_start(r, info.smsc, sizeof info.smsc, pdu::kMtiSubmit, first);
        if (result != PDU_OK)
            return result;
        // The message reference is read only to step past it.
        if (!r.octet(reference))
            return PDU_ERR_TRUNCATED;
        if ((result = pdu::read_address(r, info.recipient, sizeof info.recipient)) != PDU_OK)
            return result;
        int pid = 0, dcs = 0, udl = 0;
        // The validity period is skipped by the length its format bits give; take(0) succeeds when
        // there is none.
        if (!r.octet(pid) || !r.octet(dcs) || !r.take(validity_octets(first)))
            return PDU_ERR_TRUNCATED;
        // udl is filled in but not kept, since SmsSubmitInfo has no field for it.
        return pdu::read_user_data(r, dcs, first & pdu::kUdhi, udl, info.text, sizeof info.text);
    });
}
