// The system's MAVLink dialect for the simulated peers, and frame helpers
// built on node-mavlink: an implementation of MAVLink framing and checksums
// independent of the product's.
'use strict';

const mav = require('node-mavlink');
const { MavLinkData, MavLinkPacketField, MavLinkProtocolV1, MavLinkProtocolV2, x25crc } = mav;

function dialectClass(id, name, crcExtra, length, fields) {
  const cls = class extends MavLinkData {};
  cls.MSG_ID = id;
  cls.MSG_NAME = name;
  cls.PAYLOAD_LENGTH = length;
  cls.MAGIC_NUMBER = crcExtra;
  cls.FIELDS = fields.map(([source, fieldName, offset, size, type]) =>
    new MavLinkPacketField(source, fieldName, offset, false, size, type, ''));
  return cls;
}

const BrevlonHeartbeat = dialectClass(8004, 'BREVLON_HEARTBEAT', 136, 9,
  [['time', 'time', 0, 8, 'uint64_t'], ['sender_type', 'senderType', 8, 1, 'uint8_t']]);
const BrevlonBind = dialectClass(8005, 'BREVLON_BIND', 28, 8, [['time', 'time', 0, 8, 'uint64_t']]);
const BrevlonOskHp = dialectClass(52004, 'BREVLON_OSK_HP', 39, 1, [['hp', 'hp', 0, 1, 'uint8_t']]);
const BrevlonOskAuth = dialectClass(52020, 'BREVLON_OSK_AUTH', 18, 16,
  [['imei', 'imei', 0, 8, 'uint64_t'], ['version', 'version', 8, 8, 'uint64_t']]);
const BrevlonOskAuthResponse = dialectClass(52021, 'BREVLON_OSK_AUTH_RESPONSE', 121, 1,
  [['resp_type', 'respType', 0, 1, 'uint8_t']]);

// CRC extra bytes of all 15 dialect messages.
const DIALECT_CRC_EXTRA = {
  8000: 144, 8001: 78, 8002: 202, 8003: 44, 8004: 136, 8005: 28, 8006: 102, 52004: 39,
  52020: 18, 52021: 121, 52022: 183, 52023: 132, 52024: 37, 52025: 223, 52026: 68,
};

const REGISTRY = {
  ...mav.minimal.REGISTRY,
  ...mav.common.REGISTRY,
  8004: BrevlonHeartbeat, 8005: BrevlonBind, 52004: BrevlonOskHp, 52020: BrevlonOskAuth,
  52021: BrevlonOskAuthResponse,
};
const BY_NAME = {};
for (const cls of Object.values(REGISTRY)) BY_NAME[cls.MSG_NAME] = cls;

const CRC_EXTRA = { ...mav.MSG_ID_MAGIC_NUMBER, ...DIALECT_CRC_EXTRA };

// Packs a message described as {name, fields, v, sys, comp, seq, trim,
// signed, bad_crc, hex}. MAVLink 2 is trimmed unless trim is false.
function pack(spec) {
  if (spec.hex) return Buffer.from(spec.hex.replace(/\s+/g, ''), 'hex');
  const cls = BY_NAME[spec.name];
  if (!cls) throw new Error(`unknown message ${spec.name}`);
  const msg = new cls();
  for (const [key, value] of Object.entries(spec.fields || {})) {
    const field = cls.FIELDS.find(f => f.name === key || f.source === key);
    if (!field) throw new Error(`${spec.name} has no field ${key}`);
    msg[field.name] = field.type === 'uint64_t' ? BigInt(value) : value;
  }
  const sys = spec.sys ?? 1, comp = spec.comp ?? 1, seq = spec.seq ?? 0;
  let frame;
  if ((spec.v ?? 2) === 1) {
    frame = new MavLinkProtocolV1(sys, comp).serialize(msg, seq);
  } else if (spec.trim === false) {
    frame = untrimmedV2(msg, cls, sys, comp, seq);
  } else {
    frame = new MavLinkProtocolV2(sys, comp).serialize(msg, seq);
  }
  if (spec.signed) {
    const flagged = Buffer.from(frame);
    flagged[2] |= MavLinkProtocolV2.IFLAG_SIGNED;
    const crc = x25crc(flagged, 1, 2, cls.MAGIC_NUMBER);
    flagged.writeUInt16LE(crc, flagged.length - 2);
    frame = new MavLinkProtocolV2(sys, comp).sign(flagged, 1, mav.MavLinkPacketSignature.key('tarvex'));
  }
  if (spec.bad_crc) {
    frame = Buffer.from(frame);
    const at = spec.signed ? frame.length - 13 - 2 : frame.length - 2;
    frame[at] ^= 0x5a;
  }
  return frame;
}

function untrimmedV2(msg, cls, sys, comp, seq) {
  const trimmed = new MavLinkProtocolV2(sys, comp).serialize(msg, seq);
  const frame = Buffer.alloc(10 + cls.PAYLOAD_LENGTH + 2);
  trimmed.copy(frame, 0, 0, trimmed.length - 2);
  frame[1] = cls.PAYLOAD_LENGTH;
  frame.writeUInt16LE(x25crc(frame, 1, 2, cls.MAGIC_NUMBER), frame.length - 2);
  return frame;
}

// Splits a byte stream into frames; calls onFrame(record) for each, good or
// not. A record holds the frame's bytes, header fields, whether its checksum
// verified with the known CRC extra (null when the id is unknown), and the
// decoded fields when it verified.
class FrameReader {
  constructor(onFrame) {
    this.buffer = Buffer.alloc(0);
    this.onFrame = onFrame;
  }

  push(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      let start = -1;
      for (let i = 0; i < this.buffer.length; i++) {
        if (this.buffer[i] === 0xfe || this.buffer[i] === 0xfd) { start = i; break; }
      }
      if (start < 0) { this.buffer = Buffer.alloc(0); return; }
      this.buffer = this.buffer.subarray(start);
      if (this.buffer.length < 3) return;
      const v2 = this.buffer[0] === 0xfd;
      const headerLength = v2 ? 10 : 6;
      const signed = v2 && (this.buffer[2] & 1) === 1;
      const total = headerLength + this.buffer[1] + 2 + (signed ? 13 : 0);
      if (this.buffer.length < total) return;
      const frame = Buffer.from(this.buffer.subarray(0, total));
      // The product writes whole frames only, so a frame that fails its
      // checksum is reported and skipped whole.
      this.onFrame(describe(frame));
      this.buffer = this.buffer.subarray(total);
    }
  }
}

function describe(frame) {
  const v2 = frame[0] === 0xfd;
  const headerLength = v2 ? 10 : 6;
  const len = frame[1];
  const msgid = v2 ? frame.readUIntLE(7, 3) : frame[5];
  const signed = v2 && (frame[2] & 1) === 1;
  const extra = CRC_EXTRA[msgid];
  const crcAt = headerLength + len;
  const crc = frame.readUInt16LE(crcAt);
  const crcOk = extra === undefined ? null : x25crc(frame, 1, frame.length - crcAt, extra) === crc;
  const record = {
    hex: frame.toString('hex'),
    v: v2 ? 2 : 1,
    len,
    seq: frame[v2 ? 4 : 2],
    sys: frame[v2 ? 5 : 3],
    comp: frame[v2 ? 6 : 4],
    msgid,
    signed,
    crc_ok: crcOk,
    known: extra !== undefined,
    payload: frame.subarray(headerLength, headerLength + len).toString('hex'),
  };
  const cls = REGISTRY[msgid];
  if (crcOk && cls) {
    const payload = Buffer.alloc(Math.max(cls.PAYLOAD_LENGTH, len));
    frame.copy(payload, 0, headerLength, headerLength + len);
    const protocol = v2 ? new MavLinkProtocolV2() : new MavLinkProtocolV1();
    const data = protocol.data(payload, cls);
    record.name = cls.MSG_NAME;
    record.fields = JSON.parse(JSON.stringify(data, (k, val) => typeof val === 'bigint' ? val.toString() : val));
  }
  return record;
}

module.exports = { pack, FrameReader, describe, REGISTRY, CRC_EXTRA, DIALECT_CRC_EXTRA };
