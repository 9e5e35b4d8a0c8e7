#!/usr/bin/env node
// An independent MAVLink peer built on node-mavlink, for cross-checking our
// MAVLink library.
//
//   node mavlink_peer.js decode FILE
//       Splits and verifies the frames in FILE with node-mavlink (common set
//       plus our dialect) and prints one JSON line per valid frame:
//       {"v":1|2,"msgid","seq","sysid","compid","len","fields":{...}}
//       then a last line {"valid":n,"invalid":n,"unknown":n}.
//   node mavlink_peer.js make STREAM FRAMES [COUNT]
//       Writes a mixed stream of MAVLink 1 and 2 frames made by node-mavlink
//       (common and dialect messages, some signed) with noise between frames
//       to STREAM, and the frames alone, one hex string per line, to FRAMES.
//   node mavlink_peer.js bench STREAM ROUNDS
//       Parses STREAM ROUNDS times with node-mavlink's splitter and parser and
//       prints {"frames":n,"bytes":n,"seconds":s}.
//   node mavlink_peer.js sign PASSPHRASE
//       Prints a BREVLON_OSK_HP frame signed by node-mavlink (link 3) with the
//       passphrase's key, and the key, as hex.

'use strict';
const fs = require('fs');
const path = require('path');
const ml = require(path.join(__dirname, 'node_modules', 'node-mavlink'));
const { MavLinkData, MavLinkPacketField } = ml;

// Our dialect, as data classes node-mavlink understands.
function dialect(id, name, crcExtra, len, fields) {
    const C = class extends MavLinkData {};
    C.MSG_ID = id;
    C.MSG_NAME = name;
    C.PAYLOAD_LENGTH = len;
    C.MAGIC_NUMBER = crcExtra;
    C.FIELDS = fields.map(([n, off, size, type]) => new MavLinkPacketField(n, n, off, false, size, type, ''));
    return C;
}
const DIALECT = {
    8004: dialect(8004, 'BREVLON_HEARTBEAT', 136, 9, [['time', 0, 8, 'uint64_t'], ['sender_type', 8, 1, 'uint8_t']]),
    8005: dialect(8005, 'BREVLON_BIND', 28, 8, [['time', 0, 8, 'uint64_t']]),
    52004: dialect(52004, 'BREVLON_OSK_HP', 39, 1, [['hp', 0, 1, 'uint8_t']]),
    52020: dialect(52020, 'BREVLON_OSK_AUTH', 18, 16, [['imei', 0, 8, 'uint64_t'], ['version', 8, 8, 'uint64_t']]),
    52021: dialect(52021, 'BREVLON_OSK_AUTH_RESPONSE', 121, 1, [['resp_type', 0, 1, 'uint8_t']]),
    52023: dialect(52023, 'DIALECT_52023', 132, 26, [['data', 0, 1, 'uint8_t[]', 26]].map(
        ([n, off, size, type, length]) => [n, off, size, type, length])),
};
// 52023 is an array field: rebuild it with its length.
DIALECT[52023].FIELDS = [new MavLinkPacketField('data', 'data', 0, false, 1, 'uint8_t[]', '', 26)];

const REGISTRY = { ...ml.minimal.REGISTRY, ...ml.common.REGISTRY, ...DIALECT };
const MAGIC = { ...ml.MSG_ID_MAGIC_NUMBER };
for (const [id, c] of Object.entries(DIALECT)) MAGIC[id] = c.MAGIC_NUMBER;

function plain(v) {
    if (typeof v === 'bigint') return v.toString();
    if (Array.isArray(v)) return v.map(plain);
    if (Buffer.isBuffer(v)) return [...v];
    return v;
}

function splitAll(buffer, onPacket) {
    return new Promise((resolve) => {
        const splitter = new ml.MavLinkPacketSplitter({}, { magicNumbers: MAGIC });
        const parser = new ml.MavLinkPacketParser();
        splitter.pipe(parser);
        parser.on('data', onPacket);
        parser.on('end', () => resolve(splitter));
        splitter.end(buffer);
    });
}

async function decode(file) {
    const splitter = await splitAll(fs.readFileSync(file), (p) => {
        const clazz = REGISTRY[p.header.msgid];
        const fields = {};
        if (clazz) {
            const data = p.protocol.data(p.payload, clazz);
            for (const f of clazz.FIELDS) fields[f.source] = plain(data[f.name]);
        }
        console.log(JSON.stringify({
            v: p.protocol instanceof ml.MavLinkProtocolV1 ? 1 : 2, msgid: p.header.msgid, seq: p.header.seq,
            sysid: p.header.sysid, compid: p.header.compid, len: p.header.payloadLength, fields,
        }));
    });
    console.log(JSON.stringify({
        valid: splitter.validPackages, invalid: splitter.invalidPackages, unknown: splitter.unknownPackagesCount,
    }));
}

// A deterministic generator, so a failing run can be repeated.
let seed = 12345;
function rnd(n) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
}

function sampleMessages() {
    const c = ml.common;
    const hb = new ml.minimal.Heartbeat();
    hb.type = 2; hb.autopilot = 3; hb.baseMode = 0x51; hb.customMode = rnd(100000); hb.systemStatus = 4; hb.mavlinkVersion = 3;
    const att = new c.Attitude();
    att.timeBootMs = rnd(1 << 30); att.roll = 0.25; att.pitch = -0.5; att.yaw = rnd(300) / 100; att.rollspeed = 0; att.pitchspeed = 0; att.yawspeed = 0;
    const rc = new c.RcChannelsOverride();
    rc.targetSystem = 1; rc.targetComponent = 1;
    for (let i = 1; i <= 18; i++) rc[`chan${i}Raw`] = i <= 8 ? 1000 + rnd(1000) : 0;
    const st = new c.StatusText();
    st.severity = 6; st.text = 'node says ' + rnd(1000); st.id = 0; st.chunkSeq = 0;
    const pv = new c.ParamValue();
    pv.paramId = 'OSK_CAM_TYPE'; pv.paramValue = 0; pv.paramType = 1; pv.paramCount = 0; pv.paramIndex = rnd(3);
    const gps = new c.GpsRawInt();
    gps.timeUsec = BigInt(rnd(1 << 30)); gps.lat = 473977418; gps.lon = 85455939; gps.alt = 500000; gps.fixType = 3;
    gps.satellitesVisible = 12; gps.eph = 100; gps.epv = 100; gps.vel = 0; gps.cog = 0;
    const hp = new DIALECT[52004](); hp.hp = 1 + rnd(200);
    const resp = new DIALECT[52021](); resp.resp_type = rnd(3);
    const bhb = new DIALECT[8004](); bhb.time = BigInt(1700000000000 + rnd(100000)); bhb.sender_type = 1;
    const long = new DIALECT[52023](); long.data = Array.from({ length: 26 }, (_, i) => (i < 10 ? i + 1 : 0));
    return [hb, att, rc, st, pv, gps, hp, resp, bhb, long];
}

function noise() {
    const n = rnd(6);
    const out = [];
    for (let i = 0; i < n; i++) {
        let b = rnd(256);
        if (b === 0xfd || b === 0xfe) b = 0x55;  // a start byte would open a frame
        out.push(b);
    }
    return Buffer.from(out);
}

function make(streamFile, framesFile, count) {
    const key = ml.MavLinkPacketSignature.key('tarvex test');
    const parts = [];
    const lines = [];
    let seq = 0;
    for (let i = 0; i < count; i++) {
        const msgs = sampleMessages();
        const msg = msgs[rnd(msgs.length)];
        const v1 = msg.constructor.MSG_ID < 256 && rnd(3) === 0;
        const signed = !v1 && rnd(8) === 0;
        const proto = v1 ? new ml.MavLinkProtocolV1(1, 1)
            : new ml.MavLinkProtocolV2(1, 1, signed ? ml.MavLinkProtocolV2.IFLAG_SIGNED : 0);
        let frame = proto.serialize(msg, seq++ & 0xff);
        if (signed) frame = proto.sign(frame, 3, key, 1700000000000 + i);
        parts.push(noise(), frame);
        lines.push(frame.toString('hex'));
    }
    fs.writeFileSync(streamFile, Buffer.concat(parts));
    fs.writeFileSync(framesFile, lines.join('\n') + '\n');
}

async function bench(streamFile, rounds) {
    const data = fs.readFileSync(streamFile);
    let frames = 0;
    const start = process.hrtime.bigint();
    for (let r = 0; r < rounds; r++)
        await splitAll(data, () => { frames++; });
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(JSON.stringify({ frames, bytes: data.length * rounds, seconds }));
}

function sign(passphrase) {
    const key = ml.MavLinkPacketSignature.key(passphrase);
    const proto = new ml.MavLinkProtocolV2(1, 191, ml.MavLinkProtocolV2.IFLAG_SIGNED);
    const hp = new DIALECT[52004]();
    hp.hp = 42;
    const signed = proto.sign(proto.serialize(hp, 9), 3, key, 1700000000000);
    console.log(signed.toString('hex'));
    console.log(key.toString('hex'));
}

const [cmd, a, b, c] = process.argv.slice(2);
if (cmd === 'decode') decode(a);
else if (cmd === 'make') make(a, b, Number(c || 500));
else if (cmd === 'bench') bench(a, Number(b || 1));
else if (cmd === 'sign') sign(a);
else { console.error('usage: mavlink_peer.js decode|make|bench|sign ...'); process.exit(2); }
