#pragma once
// Pieces the PDU decoders and encoders share: octets read with bounds checks,
// addresses, time stamps and user data.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pdu_codec.h"

namespace pdu {

// Hexadecimal text to octets; false for an odd length or a non-hex character.
bool hex_to_octets(const char* hex, std::vector<uint8_t>& out);
void append_hex(std::string& out, const uint8_t* data, std::size_t len);

// Reads octets front to back; a read past the end fails and sets ok to false.
class OctetReader {
public:
    OctetReader(const uint8_t* data, std::size_t len) : m_data(data), m_len(len) {}
    bool octet(int& v);
    const uint8_t* take(std::size_t n);
    std::size_t remaining() const { return m_len - m_pos; }
    std::size_t position() const { return m_pos; }

private:
    const uint8_t* m_data;
    std::size_t m_len;
    std::size_t m_pos = 0;
};

// An address value of `semi_octets` semi-octets with its type of address:
// digits ("+" first for an international number) or, for type of number 5,
// a name in packed 7-bit. 32 bytes of out hold any address value.
void decode_address(int toa, const uint8_t* value, int semi_octets, char* out, std::size_t out_size);
// Swapped BCD digits until `count` or the end mark.
std::string semi_octets_to_digits(const uint8_t* value, int count);
// SMSC field: 0 and the number, or a negative result.
int read_smsc(OctetReader& r, char* out, std::size_t out_size);
// The SMSC field and the first octet of the TPDU, whose message type must be
// `message_type` (TP-MTI): 0, or a negative result.
int read_start(OctetReader& r, char* smsc, std::size_t smsc_size, int message_type, int& first_octet);
constexpr int kMtiDeliver = 0x00;
constexpr int kMtiSubmit = 0x01;
constexpr int kUdhi = 0x40;  // TP-UDHI: the user data start with a header

// Originating or destination address: 0, or a negative result.
int read_address(OctetReader& r, char* out, std::size_t out_size);
// "20YY/MM/DD hh:mm:ss" from the 7 octets of a time stamp.
std::string timestamp_text(const uint8_t* scts);

// GSM 7-bit septets (default alphabet with its extension table) to UTF-8.
// `first` is the septet the text starts at (after a header and fill bits).
std::string gsm7_to_utf8(const uint8_t* packed, std::size_t packed_len, std::size_t first, std::size_t count);
// UTF-16BE to UTF-8; unconvertible units and NUL become U+FFFD.
std::string utf16be_to_utf8(const uint8_t* data, std::size_t len);

// User data by the data coding scheme, after the header when udhi is set:
// 0 and the text, or a negative result. Reads UDL and the user data.
int read_user_data(OctetReader& r, int dcs, bool udhi, int& udl, char* out, std::size_t out_size);

// Zeroes *out, reads the PDU's octets and fills a fresh record with
// body(reader, record); *out receives it only when the PDU is well formed.
template <typename Info, typename Body>
int decode_pdu(const char* pdu, Info* out, Body body)
{
    if (!pdu || !out)
        return PDU_ERR_INVALID;
    std::memset(out, 0, sizeof *out);
    std::vector<uint8_t> octets;
    if (!hex_to_octets(pdu, octets))
        return PDU_ERR_HEX;
    OctetReader r(octets.data(), octets.size());
    Info info{};
    const int result = body(r, info);
    if (result == PDU_OK)
        *out = info;
    return result;
}

}  // namespace pdu
