#pragma once
// Wire-level types of the MAVLink 1 and 2 protocols: the message record every
// parser and packer works on, the per-channel parse status and the records of
// the message-entry table.
//
// MAVLink 1 frame:  FE len seq sys comp id | payload[len] | ck_a ck_b        (8 + len)
// MAVLink 2 frame:  FD len incompat compat seq sys comp id0 id1 id2 | payload[len]
//                   | ck_a ck_b | [signature: link_id timestamp[6] sig[6]]   (12 + len [+ 13])
// The checksum is CRC-16/MCRF4XX over everything after the start byte up to the
// payload's end, then the message's CRC extra byte.

#include <cstdint>

#define MAVLINK_STX 0xFD
#define MAVLINK_STX_MAVLINK1 0xFE
#define MAVLINK_MAX_PAYLOAD_LEN 255
#define MAVLINK_CORE_HEADER_LEN 9
#define MAVLINK_CORE_HEADER_MAVLINK1_LEN 5
#define MAVLINK_NUM_HEADER_BYTES (MAVLINK_CORE_HEADER_LEN + 1)
#define MAVLINK_NUM_CHECKSUM_BYTES 2
#define MAVLINK_NUM_NON_PAYLOAD_BYTES (MAVLINK_NUM_HEADER_BYTES + MAVLINK_NUM_CHECKSUM_BYTES)
#define MAVLINK_SIGNATURE_BLOCK_LEN 13
#define MAVLINK_MAX_PACKET_LEN (MAVLINK_MAX_PAYLOAD_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_SIGNATURE_BLOCK_LEN)
#define MAVLINK_COMM_NUM_BUFFERS 16

#define MAVLINK_IFLAG_SIGNED 0x01
#define MAVLINK_IFLAG_MASK 0x01

#define MAVLINK_STATUS_FLAG_IN_MAVLINK1 1   // the frame being parsed is MAVLink 1
#define MAVLINK_STATUS_FLAG_OUT_MAVLINK1 2  // pack as MAVLink 1 on this channel
#define MAVLINK_STATUS_FLAG_IN_SIGNED 4     // the last frame was signed
#define MAVLINK_STATUS_FLAG_IN_BADSIG 8     // ... and its signature did not verify

#pragma pack(push, 1)

typedef struct __mavlink_message {
    uint16_t checksum;  // as received (parser) or as computed (packer), sent as is
    uint8_t magic;      // MAVLINK_STX or MAVLINK_STX_MAVLINK1
    uint8_t len;        // payload length on the wire
    uint8_t incompat_flags;
    uint8_t compat_flags;
    uint8_t seq;
    uint8_t sysid;
    uint8_t compid;
    uint32_t msgid : 24;
    uint64_t payload64[(MAVLINK_MAX_PAYLOAD_LEN + MAVLINK_NUM_CHECKSUM_BYTES + 7) / 8];
    uint8_t ck[2];
    uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN];
} mavlink_message_t;

#pragma pack(pop)

typedef enum {
    MAVLINK_FRAMING_INCOMPLETE = 0,
    MAVLINK_FRAMING_OK = 1,
    MAVLINK_FRAMING_BAD_CRC = 2,
    MAVLINK_FRAMING_BAD_SIGNATURE = 3,
} mavlink_framing_t;

typedef enum {
    MAVLINK_PARSE_STATE_UNINIT = 0,
    MAVLINK_PARSE_STATE_IDLE,
    MAVLINK_PARSE_STATE_GOT_STX,
    MAVLINK_PARSE_STATE_GOT_LENGTH,
    MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS,
    MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS,
    MAVLINK_PARSE_STATE_GOT_SEQ,
    MAVLINK_PARSE_STATE_GOT_SYSID,
    MAVLINK_PARSE_STATE_GOT_COMPID,
    MAVLINK_PARSE_STATE_GOT_MSGID1,
    MAVLINK_PARSE_STATE_GOT_MSGID2,
    MAVLINK_PARSE_STATE_GOT_MSGID3,
    MAVLINK_PARSE_STATE_GOT_PAYLOAD,
    MAVLINK_PARSE_STATE_GOT_CRC1,
    MAVLINK_PARSE_STATE_GOT_BAD_CRC1,
    MAVLINK_PARSE_STATE_SIGNATURE_WAIT,
} mavlink_parse_state_t;

// A shared secret for incoming signatures. The signature is checked; replay
// protection (timestamps per stream) is left to the caller.
typedef struct __mavlink_signing {
    uint8_t secret_key[32];
} mavlink_signing_t;

typedef struct __mavlink_status {
    uint8_t msg_received;  // mavlink_framing_t of the last byte
    uint8_t buffer_overrun;
    uint8_t parse_error;  // bytes dropped while hunting for or inside a frame
    uint8_t parse_state;  // mavlink_parse_state_t
    uint8_t packet_idx;
    uint8_t current_rx_seq;
    uint8_t current_tx_seq;
    uint16_t packet_rx_success_count;
    uint16_t packet_rx_drop_count;
    uint8_t flags;
    uint8_t signature_wait;
    uint8_t crc_result;  // checksum verdict held while the signature arrives
    const mavlink_signing_t* signing;  // null: signatures are not checked
} mavlink_status_t;

typedef struct __mavlink_msg_entry {
    uint32_t msgid;
    uint8_t crc_extra;
    uint8_t min_msg_len;
    uint8_t max_msg_len;
    uint8_t flags;
    uint8_t target_system_ofs;
    uint8_t target_component_ofs;
} mavlink_msg_entry_t;

#define _MAV_PAYLOAD(msg) (reinterpret_cast<const char*>(&((msg)->payload64[0])))
#define _MAV_PAYLOAD_NON_CONST(msg) (reinterpret_cast<char*>(&((msg)->payload64[0])))
