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
const dialect = require('./mavlink_dialect');

// The system's dialect as the flight-link peers define it, plus message 52023,
// whose array field those peers never need.
const Dialect52023 = class extends MavLinkData {};
Dialect52023.MSG_ID = 52023;
Dialect52023.MSG_NAME = 'DIALECT_52023';
Dialect52023.PAYLOAD_LENGTH = 26;
Dialect52023.MAGIC_NUMBER = dialect.DIALECT_CRC_EXTRA[52023];
Dialect52023.FIELDS = [new MavLinkPacketField('data', 'data', 0, false, 1, 'uint8_t[]', '', 26)];

const REGISTRY = { ...dialect.REGISTRY, 52023: Dialect52023 };
const MAGIC = dialect.CRC_EXTRA;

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
    const hp = new REGISTRY[52004](); hp.hp = 1 + rnd(200);
    const resp = new REGISTRY[52021](); resp.respType = rnd(3);
    const bhb = new REGISTRY[8004](); bhb.time = BigInt(1700000000000 + rnd(100000)); bhb.senderType = 1;
    const long = new Dialect52023(); long.data = Array.from({ length: 26 }, (_, i) => (i < 10 ? i + 1 : 0));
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
    const hp = new REGISTRY[52004]();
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
