#!/usr/bin/env node
// A simulated flight controller on a serial link. socat gives it the other
// end of a pseudo-terminal on standard input and output:
//
//   socat PTY,raw,echo=0,link=/tmp/fc-mavlink \
//         EXEC:"node serial_peer.js --mode mavlink|crsf --scenario FILE --log FILE"
//
// It always drains its port. In "mavlink" mode it logs every MAVLink frame
// the product writes, decoded by node-mavlink's rules; in "crsf" mode every
// CRSF frame, with its arrival time.
//
// Scenario (JSON): "steps", run in order:
//   {"wait_ms": N}, {"wait_file": PATH}, {"touch": PATH}
//   {"send": SPEC}         one MAVLink frame (see mavlink_dialect.pack)
//   {"crsf": {"type": T, "payload": HEX, "addr": A}}  one CRSF frame (CRC-8/DVB-S2)
//   {"hex": HEX}           raw bytes (noise, or a frame split by hand)
//   {"repeat": N, "every_ms": M, "steps": [...]}
// Log (JSON lines): {"t", "event": "tx", "hex"} for each write;
//   mavlink: {"t", "event": "rx", "frame": {...}};
//   crsf:    {"t", "event": "rx", "addr", "len", "type", "hex", "crc_ok"}.
'use strict';

const fs = require('fs');
const { pack, FrameReader } = require('./mavlink_dialect');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const scenario = args.scenario ? JSON.parse(fs.readFileSync(args.scenario, 'utf8')) : {};
const log = fs.openSync(args.log, 'a');
const started = process.hrtime.bigint();
const now = () => Number((process.hrtime.bigint() - started) / 1000n) / 1000;
const write = record => fs.writeSync(log, JSON.stringify({ t: now(), ...record }) + '\n');

function crc8(bytes) {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b;
    for (let i = 0; i < 8; i++) crc = crc & 0x80 ? ((crc << 1) ^ 0xd5) & 0xff : (crc << 1) & 0xff;
  }
  return crc;
}

function crsfFrame({ type, payload, addr }) {
  const body = Buffer.concat([Buffer.from([type]), Buffer.from(payload || '', 'hex')]);
  return Buffer.concat([Buffer.from([addr ?? 0xc8, body.length + 1]), body, Buffer.from([crc8(body)])]);
}

class CrsfReader {
  constructor() { this.buffer = Buffer.alloc(0); }
  push(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    while (this.buffer.length >= 2) {
      const len = this.buffer[1];
      if (len < 2 || len > 62) { this.buffer = this.buffer.subarray(1); continue; }
      if (this.buffer.length < len + 2) return;
      const frame = this.buffer.subarray(0, len + 2);
      write({
        event: 'rx', addr: frame[0], len, type: frame[2], hex: frame.toString('hex'),
        crc_ok: crc8(frame.subarray(2, len + 1)) === frame[len + 1],
      });
      this.buffer = this.buffer.subarray(len + 2);
    }
  }
}

const reader = args.mode === 'crsf' ? new CrsfReader()
  : new FrameReader(frame => write({ event: 'rx', frame }));
process.stdin.on('data', chunk => reader.push(chunk));
process.stdin.on('end', () => process.exit(0));

function out(buffer) {
  process.stdout.write(buffer);
  write({ event: 'tx', hex: buffer.toString('hex') });
}

const sleep = ms => new Promise(r => setTimeout(r, ms));
let seq = 0;

async function run(steps) {
  for (const step of steps || []) {
    if (step.wait_ms) await sleep(step.wait_ms);
    if (step.wait_file) for (let i = 0; i < 300 && !fs.existsSync(step.wait_file); i++) await sleep(100);
    if (step.send) out(pack({ seq: seq++ & 255, ...step.send }));
    if (step.crsf) out(crsfFrame(step.crsf));
    if (step.hex) out(Buffer.from(step.hex.replace(/\s+/g, ''), 'hex'));
    if (step.repeat) {
      for (let i = 0; i < step.repeat; i++) {
        await run(step.steps);
        if (step.every_ms) await sleep(step.every_ms);
      }
    }
    if (step.touch) fs.writeFileSync(step.touch, '');
  }
}

run(scenario.steps).catch(error => write({ event: 'error', text: String(error) }));
process.on('SIGTERM', () => process.exit(0));
