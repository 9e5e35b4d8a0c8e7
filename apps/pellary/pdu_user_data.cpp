// User data decoded by the data coding scheme (3GPP TS 23.038 coding groups),
// after a user-data header found by the UDHI bit and skipped by its length
// octet, with the fill bits that align 7-bit text to a septet.

#include <cstdio>
#include <cstring>

#include "pdu_codec.h"
#include "pdu_internal.h"

namespace pdu {

namespace {

enum class Alphabet { Gsm7, Data8, Ucs2 };

Alphabet alphabet_of(int dcs)
{
    const int group = dcs >> 4 & 0xF;
    if (group <= 0x7) {
        if (dcs & 0x20)  // compressed: shown as its octets
            return Alphabet::Data8;
        switch (dcs >> 2 & 3) {
        case 1: return Alphabet::Data8;
        case 2: return Alphabet::Ucs2;
        default: return Alphabet::Gsm7;  // 3 is reserved: read as the default alphabet
        }
    }
    if (group == 0xE)
        return Alphabet::Ucs2;
    if (group == 0xF)
        return dcs & 0x04 ? Alphabet::Data8 : Alphabet::Gsm7;
    return Alphabet::Gsm7;  // message waiting groups and reserved groups
}

}  // namespace

int read_user_data(OctetReader& r, int dcs, bool udhi, int& udl, char* out, std::size_t out_size)
{
    out[0] = '\0';
    if (!r.octet(udl))
        return PDU_ERR_TRUNCATED;
    const Alphabet alphabet = alphabet_of(dcs);
    const bool septets = alphabet == Alphabet::Gsm7;
    if (udl > (septets ? 160 : 140))
        return PDU_ERR_LENGTH;
    const std::size_t octets = septets ? (static_cast<std::size_t>(udl) * 7 + 7) / 8 : static_cast<std::size_t>(udl);
    const uint8_t* ud = r.take(octets);
    if (!ud)
        return PDU_ERR_TRUNCATED;

    std::size_t header = 0;  // octets of the header with its length octet
    if (udhi) {
        if (octets == 0 || std::size_t{ud[0]} + 1 > octets)
            return PDU_ERR_HEADER;
        header = std::size_t{ud[0]} + 1;
    }
    std::string text;
    switch (alphabet) {
    case Alphabet::Gsm7: {
        const std::size_t first = (header * 8 + 6) / 7;  // septets taken by the header and fill bits
        if (first > static_cast<std::size_t>(udl))
            return PDU_ERR_HEADER;
        text = gsm7_to_utf8(ud, octets, first, static_cast<std::size_t>(udl));
        break;
    }
    case Alphabet::Ucs2: text = utf16be_to_utf8(ud + header, octets - header); break;
    case Alphabet::Data8: append_hex(text, ud + header, octets - header); break;
    }
    // Cannot happen within the limits above; never overflow the field.
    if (text.size() >= out_size)
        return PDU_ERR_LENGTH;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return PDU_OK;
}

}  // namespace pdu
