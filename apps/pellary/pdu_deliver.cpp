// Decoding of a received message (SMS-DELIVER, TS 23.040 9.2.2.1).

#include <cstdio>
#include <string>

#include "pdu_codec.h"
#include "pdu_internal.h"

int pdu_decode_deliver(const char* pdu, SmsDeliverInfo* out)
{
    return pdu::decode_pdu(pdu, out, [](pdu::OctetReader& r, SmsDeliverInfo& info) -> int {
        int first = 0;
        // A listing also returns stored messages of other types (SMS-SUBMIT).
        int result = pdu::read_start(r, info.smsc, sizeof info.smsc, pdu::kMtiDeliver, first);
        if (result != PDU_OK)
            return result;
        if ((result = pdu::read_address(r, info.sender, sizeof info.sender)) != PDU_OK)
            return result;
        int pid = 0;
        // The protocol identifier is read only to step past it. The DCS is kept in the record and
        // chooses the user-data decoding.
        if (!r.octet(pid) || !r.octet(info.dcs))
            return PDU_ERR_TRUNCATED;
        // Of the seven time-stamp octets, timestamp_text prints the first six; the time zone is
        // dropped.
        const uint8_t* scts = r.take(7);
        if (!scts)
            return PDU_ERR_TRUNCATED;
        const std::string time = pdu::timestamp_text(scts);
        std::snprintf(info.time, sizeof info.time, "%s", time.c_str());
        // The UDHI bit makes read_user_data skip a user-data header before the text.
        return pdu::read_user_data(r, info.dcs, first & pdu::kUdhi, info.udl, info.message, sizeof info.message);
    });
}
