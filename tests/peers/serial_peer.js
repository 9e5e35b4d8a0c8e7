#!/usr/bin/env node
// A simulated flight controller on a serial link. socat gives it the other
// end of a pseudo-terminal on standard input and output:
//
//   socat PTY,raw,echo=0,link=/tmp/fc-mavlink \
//         EXEC:"node serial_peer.js --mode mavlink|crsf --scenario FILE --log FILE"
//
// It drains its port unless a step stops it. In "mavlink" mode it logs every
// MAVLink frame the product writes, decoded by node-mavlink's rules; in
// "crsf" mode every CRSF frame, with its arrival time.
//
// Scenario (JSON): "steps", run in order: the common steps of peer_common.js
// (wait_ms, wait_file, touch, repeat) and
//   {"send": SPEC}         one MAVLink frame (see mavlink_dialect.pack)
//   {"crsf": {"type": T, "payload": HEX, "addr": A}}  one CRSF frame (CRC-8/DVB-S2)
//   {"hex": HEX}           raw bytes (noise, or a frame split by hand)
//   {"reading": false|true} stop or resume reading the port (a controller
//                          that stalls: socat's pipe, then the port, fill up)
// "answer_commands": true makes it answer every COMMAND_LONG it reads with a
// COMMAND_ACK (MAV_RESULT_ACCEPTED) to the sender, as an autopilot does.
// "fly": SETTINGS (mavlink mode) makes it a live autopilot instead
// (flight_controller.js over flight_model.js; SETTINGS override the model's
// circuit, and "ahead_s" flies that many seconds at once before it starts).
// Log (JSON lines): {"t", "event": "tx", "hex"} for each write;
//   mavlink: {"t", "event": "rx", "frame": {...}};
//   crsf:    {"t", "event": "rx", "addr", "len", "type", "hex", "crc_ok"}.
'use strict';

const { pack, FrameReader } = require('./mavlink_dialect');
const { startPeer, runSteps } = require('./peer_common');
const { FlightController } = require('./flight_controller');

const { args, scenario, write } = startPeer();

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

let seq = 0;
function answer(frame) {
  if (!scenario.answer_commands || frame.name !== 'COMMAND_LONG') return;
  out(pack({
    name: 'COMMAND_ACK', seq: seq++ & 255,
    fields: { command: frame.fields.command, result: 0, target_system: frame.sys, target_component: frame.comp },
  }));
}

const autopilot = scenario.fly && args.mode !== 'crsf'
  ? new FlightController(scenario.fly, spec => out(pack({ seq: seq++ & 255, ...spec })), write) : null;

const reader = args.mode === 'crsf' ? new CrsfReader()
  : new FrameReader(frame => {
    write({ event: 'rx', frame });
    if (autopilot) autopilot.receive(frame); else answer(frame);
  });
process.stdin.on('data', chunk => reader.push(chunk));
process.stdin.on('end', () => process.exit(0));

function out(buffer) {
  process.stdout.write(buffer);
  write({ event: 'tx', hex: buffer.toString('hex') });
}

function act(step) {
  if (step.send) out(pack({ seq: seq++ & 255, ...step.send }));
  if (step.crsf) out(crsfFrame(step.crsf));
  if (step.hex) out(Buffer.from(step.hex.replace(/\s+/g, ''), 'hex'));
  if (step.reading === false) process.stdin.pause();
  if (step.reading === true) process.stdin.resume();
}

if (autopilot) autopilot.start();
runSteps(scenario.steps, act).catch(error => write({ event: 'error', text: String(error) }));
