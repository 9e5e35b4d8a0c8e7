// The MAVLink 1/2 frame parser: one byte at a time, on a buffer and status
// that survive between calls, so a frame may span any number of reads.
// Every complete frame is reported, also one whose checksum or signature does
// not verify; it carries the checksum it arrived with, so writing it again
// reproduces the received bytes.

#include <openssl/sha.h>

#include <algorithm>

#include "mavlink/mavlink_helpers.h"

namespace {

// CRC-16/MCRF4XX by table: the same values as crc_accumulate, a byte at a time.
struct CrcTable {
    // Entry i is what crc_accumulate yields for a starting CRC of 0 and byte i. That update XORs
    // (crc >> 8) with a value that depends only on (crc ^ data) & 0xFF, so one lookup reproduces
    // it for any CRC.
    uint16_t t[256];
    constexpr CrcTable() : t{}
    {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t crc = 0;
            uint8_t tmp = static_cast<uint8_t>(i);
            tmp = static_cast<uint8_t>(tmp ^ (tmp << 4));
            crc = static_cast<uint16_t>((tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
            t[i] = crc;
        }
    }
};
constexpr CrcTable kCrc;

inline void crc_accumulate_fast(const uint8_t* data, size_t n, uint16_t* crc)
{
    uint16_t c = *crc;
    // Example: with c = 0xFFFF and byte 0x31, the lookup is t[0xCE], XORed with 0x00FF.
    for (size_t i = 0; i < n; ++i)
        c = static_cast<uint16_t>((c >> 8) ^ kCrc.t[(c ^ data[i]) & 0xFF]);
    *crc = c;
}

// Saturates at 255 instead of wrapping, so a long run of noise still reads as many errors. The
// public entry points zero it after every call.
void parseError(mavlink_status_t* status)
{
    if (status->parse_error < 255)
        ++status->parse_error;
}

// The record is packed: its checksum field may sit at an odd address, so it
// is never accessed through a pointer.
void accumulate(mavlink_message_t* rxmsg, uint8_t c)
{
    uint16_t crc = rxmsg->checksum;
    crc_accumulate(c, &crc);
    rxmsg->checksum = crc;
}

// Seeds the running checksum with X25_INIT_CRC, leaving out the start byte, and zeroes the flag
// bytes, so a MAVLink 1 frame, which never reads them, leaves them at 0.
void startFrame(mavlink_message_t* rxmsg, mavlink_status_t* status, uint8_t magic)
{
    status->parse_state = MAVLINK_PARSE_STATE_GOT_STX;
    status->packet_idx = 0;
    rxmsg->magic = magic;
    rxmsg->len = 0;
    rxmsg->incompat_flags = 0;
    rxmsg->compat_flags = 0;
    rxmsg->msgid = 0;
    rxmsg->checksum = X25_INIT_CRC;
    if (magic == MAVLINK_STX_MAVLINK1)
        status->flags |= MAVLINK_STATUS_FLAG_IN_MAVLINK1;
    else
        status->flags &= static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_IN_MAVLINK1);
}

// The first 6 bytes of SHA-256 over key, header, payload, checksum, link id
// and timestamp must equal the frame's signature.
bool signatureMatches(const mavlink_message_t* msg, const mavlink_signing_t* signing)
{
    // Room for the largest input: a 32-byte key, 10 header bytes, up to 255 payload bytes, 2
    // checksum bytes and 7 bytes of link id and timestamp.
    uint8_t buf[32 + MAVLINK_NUM_HEADER_BYTES + MAVLINK_MAX_PAYLOAD_LEN + 2 + 7];
    size_t n = 0;
    std::memcpy(buf, signing->secret_key, 32);
    n = 32;
    const uint8_t header[MAVLINK_NUM_HEADER_BYTES] = {
        msg->magic, msg->len, msg->incompat_flags, msg->compat_flags, msg->seq, msg->sysid, msg->compid,
        static_cast<uint8_t>(msg->msgid & 0xFF), static_cast<uint8_t>((msg->msgid >> 8) & 0xFF),
        static_cast<uint8_t>((msg->msgid >> 16) & 0xFF)};
    std::memcpy(buf + n, header, sizeof header);
    n += sizeof header;
    std::memcpy(buf + n, _MAV_PAYLOAD(msg), msg->len);
    n += msg->len;
    buf[n++] = msg->ck[0];
    buf[n++] = msg->ck[1];
    std::memcpy(buf + n, msg->signature, 7);  // link id and timestamp
    n += 7;
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(buf, n, digest);
    // Only 6 digest bytes are compared, against bytes 7 to 12 of the 13-byte block.
    return std::memcmp(digest, msg->signature + 7, 6) == 0;
}

// One byte of framing; on a completed frame, copies it to r_message.
inline uint8_t step(mavlink_message_t* rxmsg, mavlink_status_t* status, uint8_t c, mavlink_message_t* r_message)
{
    // Reset on every byte, so a completed result is reported for exactly one byte and the next
    // call reports INCOMPLETE again.
    status->msg_received = MAVLINK_FRAMING_INCOMPLETE;
    const bool v1 = status->flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1;

    switch (status->parse_state) {
    case MAVLINK_PARSE_STATE_UNINIT:
    case MAVLINK_PARSE_STATE_IDLE:
        // Every other byte counts as a parse error while hunting, so noise between frames shows up
        // in parse_error.
        if (c == MAVLINK_STX || c == MAVLINK_STX_MAVLINK1)
            startFrame(rxmsg, status, c);
        else
            parseError(status);
        break;

    case MAVLINK_PARSE_STATE_GOT_STX:
        rxmsg->len = c;
        accumulate(rxmsg, c);
        // MAVLink 1 has no flag bytes, so it jumps straight to the state that reads seq.
        status->parse_state = v1 ? MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS : MAVLINK_PARSE_STATE_GOT_LENGTH;
        break;

    case MAVLINK_PARSE_STATE_GOT_LENGTH:
        // Only the signed bit is accepted. A value such as 0x02 drops the frame here, and its
        // remaining bytes that are not a start byte each count as a parse error.
        if (c & ~MAVLINK_IFLAG_MASK) {
            // A feature this parser does not know: the frame's layout cannot
            // be trusted, so it is dropped.
            parseError(status);
            status->parse_state = MAVLINK_PARSE_STATE_IDLE;
            break;
        }
        rxmsg->incompat_flags = c;
        accumulate(rxmsg, c);
        status->parse_state = MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS;
        break;

    case MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS:
        rxmsg->compat_flags = c;
        accumulate(rxmsg, c);
        status->parse_state = MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS;
        break;

    case MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS:
        rxmsg->seq = c;
        accumulate(rxmsg, c);
        status->parse_state = MAVLINK_PARSE_STATE_GOT_SEQ;
        break;

    case MAVLINK_PARSE_STATE_GOT_SEQ:
        rxmsg->sysid = c;
        accumulate(rxmsg, c);
        status->parse_state = MAVLINK_PARSE_STATE_GOT_SYSID;
        break;

    case MAVLINK_PARSE_STATE_GOT_SYSID:
        rxmsg->compid = c;
        accumulate(rxmsg, c);
        status->parse_state = MAVLINK_PARSE_STATE_GOT_COMPID;
        break;

    case MAVLINK_PARSE_STATE_GOT_COMPID:
        rxmsg->msgid = c;
        accumulate(rxmsg, c);
        // A MAVLink 1 id is one byte. A zero-length frame of either version goes straight to the
        // checksum state.
        if (v1)
            status->parse_state = rxmsg->len > 0 ? MAVLINK_PARSE_STATE_GOT_MSGID3 : MAVLINK_PARSE_STATE_GOT_PAYLOAD;
        else
            status->parse_state = MAVLINK_PARSE_STATE_GOT_MSGID1;
        break;

    case MAVLINK_PARSE_STATE_GOT_MSGID1:
        // Id bytes arrive low byte first: 0x44 0x1F 0x00 gives 0x1F44 = 8004.
        rxmsg->msgid = rxmsg->msgid | (static_cast<uint32_t>(c) << 8);
        accumulate(rxmsg, c);
        status->parse_state = MAVLINK_PARSE_STATE_GOT_MSGID2;
        break;

    case MAVLINK_PARSE_STATE_GOT_MSGID2:
        rxmsg->msgid = rxmsg->msgid | (static_cast<uint32_t>(c) << 16);
        accumulate(rxmsg, c);
        status->parse_state = rxmsg->len > 0 ? MAVLINK_PARSE_STATE_GOT_MSGID3 : MAVLINK_PARSE_STATE_GOT_PAYLOAD;
        break;

    case MAVLINK_PARSE_STATE_GOT_MSGID3:
        _MAV_PAYLOAD_NON_CONST(rxmsg)[status->packet_idx++] = static_cast<char>(c);
        accumulate(rxmsg, c);
        if (status->packet_idx == rxmsg->len)
            status->parse_state = MAVLINK_PARSE_STATE_GOT_PAYLOAD;
        break;

    case MAVLINK_PARSE_STATE_GOT_PAYLOAD: {
        // Reached on the first checksum byte. The CRC extra is folded in only now, after the whole
        // payload, and an id missing from the table uses 0.
        const mavlink_msg_entry_t* e = mavlink_get_msg_entry(rxmsg->msgid);
        accumulate(rxmsg, e ? e->crc_extra : 0);
        // A MAVLink 2 sender cuts trailing zero bytes: restore them, so the
        // payload reads at the message's full length.
        if (e && status->packet_idx < e->max_msg_len)
            std::memset(_MAV_PAYLOAD_NON_CONST(rxmsg) + status->packet_idx, 0, e->max_msg_len - status->packet_idx);
        // The received byte is stored whatever the verdict, so a frame relayed from r_message
        // keeps its original checksum.
        rxmsg->ck[0] = c;
        // A low-byte mismatch is remembered in the state rather than decided now, so the high byte
        // is still consumed and the frame ends at its true length.
        status->parse_state =
            c == (rxmsg->checksum & 0xFF) ? MAVLINK_PARSE_STATE_GOT_CRC1 : MAVLINK_PARSE_STATE_GOT_BAD_CRC1;
        break;
    }

    case MAVLINK_PARSE_STATE_GOT_CRC1:
    case MAVLINK_PARSE_STATE_GOT_BAD_CRC1:
        rxmsg->ck[1] = c;
        // A mismatch in either byte gives BAD_CRC. The verdict is parked in crc_result because a
        // signed frame is reported only after its 13 signature bytes.
        status->crc_result = (status->parse_state == MAVLINK_PARSE_STATE_GOT_BAD_CRC1 || c != (rxmsg->checksum >> 8))
                                 ? MAVLINK_FRAMING_BAD_CRC
                                 : MAVLINK_FRAMING_OK;
        if (rxmsg->incompat_flags & MAVLINK_IFLAG_SIGNED) {
            status->signature_wait = MAVLINK_SIGNATURE_BLOCK_LEN;
            status->parse_state = MAVLINK_PARSE_STATE_SIGNATURE_WAIT;
        } else {
            status->flags &= static_cast<uint8_t>(~(MAVLINK_STATUS_FLAG_IN_SIGNED | MAVLINK_STATUS_FLAG_IN_BADSIG));
            status->msg_received = status->crc_result;
            status->parse_state = MAVLINK_PARSE_STATE_IDLE;
        }
        break;

    case MAVLINK_PARSE_STATE_SIGNATURE_WAIT:
        rxmsg->signature[MAVLINK_SIGNATURE_BLOCK_LEN - status->signature_wait] = c;
        if (--status->signature_wait == 0) {
            status->flags |= MAVLINK_STATUS_FLAG_IN_SIGNED;
            status->flags &= static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_IN_BADSIG);
            status->msg_received = status->crc_result;
            // The checksum verdict comes first: a signature over a damaged
            // frame proves nothing either way.
            if (status->msg_received == MAVLINK_FRAMING_OK && status->signing &&
                !signatureMatches(rxmsg, status->signing)) {
                status->msg_received = MAVLINK_FRAMING_BAD_SIGNATURE;
                status->flags |= MAVLINK_STATUS_FLAG_IN_BADSIG;
            }
            status->parse_state = MAVLINK_PARSE_STATE_IDLE;
        }
        break;

    default:
        status->parse_state = MAVLINK_PARSE_STATE_IDLE;
        break;
    }

    // Bad frames are reported too, but only an OK one updates current_rx_seq and the success
    // count.
    if (status->msg_received != MAVLINK_FRAMING_INCOMPLETE) {
        if (status->msg_received == MAVLINK_FRAMING_OK) {
            status->current_rx_seq = rxmsg->seq;
            ++status->packet_rx_success_count;
        }
        if (r_message) {
            // Only what the frame filled is copied: header, payload up to the
            // table's length (or the received one), checksum and signature.
            const mavlink_msg_entry_t* e = mavlink_get_msg_entry(rxmsg->msgid);
            // Example: a frame of id 8005 trimmed to 1 byte copies 8 payload bytes, including the
            // 7 restored zeros; an id not in the table copies exactly len bytes.
            const size_t payload = e && e->max_msg_len > rxmsg->len ? e->max_msg_len : rxmsg->len;
            std::memcpy(r_message, rxmsg, offsetof(mavlink_message_t, payload64) + payload);
            std::memcpy(r_message->signature, rxmsg->signature, sizeof rxmsg->signature);
            r_message->ck[0] = rxmsg->ck[0];
            r_message->ck[1] = rxmsg->ck[1];
            // The running CRC in rxmsg is not copied as the checksum. The received wire bytes are
            // used instead, low byte first.
            r_message->checksum = static_cast<uint16_t>(rxmsg->ck[0] | (rxmsg->ck[1] << 8));
        }
    }

    return status->msg_received;
}

// The reported current_rx_seq is one past the last accepted sequence number. The drop count is the
// parse errors of this call alone, because callers zero parse_error after each copy.
void copyStatus(const mavlink_status_t* status, mavlink_status_t* r_status)
{
    if (r_status) {
        r_status->msg_received = status->msg_received;
        r_status->parse_state = status->parse_state;
        r_status->packet_idx = status->packet_idx;
        r_status->current_rx_seq = static_cast<uint8_t>(status->current_rx_seq + 1);
        r_status->packet_rx_success_count = status->packet_rx_success_count;
        r_status->packet_rx_drop_count = status->parse_error;
        r_status->flags = status->flags;
    }
}

}  // namespace

// parse_error is zeroed after the copy, so each call's r_status reports only the errors of its own
// byte.
uint8_t mavlink_frame_char_buffer(mavlink_message_t* rxmsg, mavlink_status_t* status, uint8_t c,
                                  mavlink_message_t* r_message, mavlink_status_t* r_status)
{
    const uint8_t result = step(rxmsg, status, c, r_message);
    copyStatus(status, r_status);
    status->parse_error = 0;
    return result;
}

size_t mavlink_frame_bytes(mavlink_message_t* rxmsg, mavlink_status_t* status, const uint8_t* data, size_t len,
                           mavlink_message_t* r_message, mavlink_status_t* r_status, uint8_t* result)
{
    *result = MAVLINK_FRAMING_INCOMPLETE;
    size_t i = 0;
    while (i < len) {
        // This path runs only while payload bytes remain. It matches step byte by byte because the
        // table CRC equals crc_accumulate.
        if (status->parse_state == MAVLINK_PARSE_STATE_GOT_MSGID3) {
            // The payload in one piece: copy and checksum without the state
            // machine per byte.
            const size_t want = std::min<size_t>(rxmsg->len - status->packet_idx, len - i);
            char* dst = _MAV_PAYLOAD_NON_CONST(rxmsg) + status->packet_idx;
            std::memcpy(dst, data + i, want);
            uint16_t crc = rxmsg->checksum;
            crc_accumulate_fast(data + i, want, &crc);
            rxmsg->checksum = crc;
            status->packet_idx = static_cast<uint8_t>(status->packet_idx + want);
            if (status->packet_idx == rxmsg->len)
                status->parse_state = MAVLINK_PARSE_STATE_GOT_PAYLOAD;
            i += want;
            continue;
        }
        // Stops right after the byte that completes a frame, so the caller can handle it before
        // the rest of data is parsed; the return value says where to resume.
        const uint8_t r = step(rxmsg, status, data[i++], r_message);
        if (r != MAVLINK_FRAMING_INCOMPLETE) {
            *result = r;
            break;
        }
    }
    copyStatus(status, r_status);
    status->parse_error = 0;
    return i;
}

uint8_t mavlink_frame_char(uint8_t chan, uint8_t c, mavlink_message_t* r_message, mavlink_status_t* r_status)
{
    mavlink_message_t* rxmsg = mavlink_get_channel_buffer(chan);
    mavlink_status_t* status = mavlink_get_channel_status(chan);
    if (!rxmsg || !status)
        return MAVLINK_FRAMING_INCOMPLETE;
    return mavlink_frame_char_buffer(rxmsg, status, c, r_message, r_status);
}

uint8_t mavlink_parse_char(uint8_t chan, uint8_t c, mavlink_message_t* r_message, mavlink_status_t* r_status)
{
    // BAD_CRC and BAD_SIGNATURE both map to 0, the same as an incomplete frame, although r_message
    // is still filled for them.
    return mavlink_frame_char(chan, c, r_message, r_status) == MAVLINK_FRAMING_OK ? 1 : 0;
}
