// Decoding of a received message (SMS-DELIVER, TS 23.040 9.2.2.1).

#include <cstring>
#include <vector>

#include "pdu_codec.h"
#include "pdu_internal.h"

namespace {
constexpr int kTypeMask = 0x03;  // TP-MTI
constexpr int kTypeDeliver = 0x00;
constexpr int kUdhi = 0x40;      // TP-UDHI: the user data start with a header
}  // namespace

int pdu_decode_deliver(const char* pdu, SmsDeliverInfo* out)
{
    if (!pdu || !out)
        return PDU_ERR_INVALID;
    std::memset(out, 0, sizeof *out);
    std::vector<uint8_t> octets;
    if (!pdu::hex_to_octets(pdu, octets))
        return PDU_ERR_HEX;
    pdu::OctetReader r(octets.data(), octets.size());

    SmsDeliverInfo info{};
    int result = pdu::read_smsc(r, info.smsc, sizeof info.smsc);
    if (result != PDU_OK)
        return result;
    int first = 0;
    if (!r.octet(first))
        return PDU_ERR_TRUNCATED;
    // A listing also returns stored messages of other types (SMS-SUBMIT).
    if ((first & kTypeMask) != kTypeDeliver)
        return PDU_ERR_TYPE;
    if ((result = pdu::read_address(r, info.sender, sizeof info.sender)) != PDU_OK)
        return result;
    int pid = 0;
    if (!r.octet(pid) || !r.octet(info.dcs))
        return PDU_ERR_TRUNCATED;
    const uint8_t* scts = r.take(7);
    if (!scts)
        return PDU_ERR_TRUNCATED;
    const std::string time = pdu::timestamp_text(scts);
    std::memcpy(info.time, time.c_str(), time.size() + 1);
    result = pdu::read_user_data(r, info.dcs, first & kUdhi, info.udl, info.message, sizeof info.message);
    if (result != PDU_OK)
        return result;
    *out = info;
    return PDU_OK;
}
