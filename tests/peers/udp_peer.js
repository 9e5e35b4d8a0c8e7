#!/usr/bin/env node
// A simulated MAVLink peer over UDP: the server (listens on 127.0.0.1:10000
// and answers logins), the streamer's telemetry proxy (listens on 9010) or a
// local ground station (sends to 9020). Scenario file in, log file out.
//
//   node udp_peer.js (--listen HOST:PORT | --connect HOST:PORT) --scenario FILE --log FILE
//
// Scenario (JSON, every key optional):
//   "auth":  [{"after": N, "resp_type": R, "times": M}, ...]
//            answers the login (BREVLON_OSK_AUTH) numbered above N with
//            BREVLON_OSK_AUTH_RESPONSE R, at most M times per rule; the first
//            rule that applies wins; no rule, no answer.
//   "server_heartbeat": {"every_ms": N}
//            as a server keeps a link up: once it accepts a login (answers
//            it with a resp_type other than 2, "log in again"), BREVLON_HEARTBEAT
//            every N ms to the address that login came from, and to the
//            newest such address after a later login
//   "steps": run in order:
//            the common steps of peer_common.js (wait_ms, wait_file, touch, repeat)
//            {"send": SPEC}             one frame (see mavlink_dialect.pack) to the peer
//            {"heartbeat": {"every_ms": N, "time": T}}  BREVLON_HEARTBEAT to the peer from now on
//            {"silent": true|false}     stop (or resume) sending anything, answers included
//   "stop_file": PATH    end when this file exists (checked every 100 ms)
// Log (one JSON object a line): {"t": ms, "event": "rx", "port": source port,
//   "frame": {...}} for each frame received, {"t", "event": "tx", "hex"} for
//   each datagram sent, {"t", "event": "send_error", "text"} for a server
//   heartbeat that could not leave.
'use strict';

const dgram = require('dgram');
const fs = require('fs');
const { pack, FrameReader } = require('./mavlink_dialect');
const { startPeer, runSteps } = require('./peer_common');

const { args, scenario, write } = startPeer();

const socket = dgram.createSocket('udp4');
let peer = null;
let silent = false;
let seq = 0;
const logins = [];
const rules = (scenario.auth || []).map(rule => ({ ...rule, used: 0 }));
let board = null;  // where the newest accepted login came from

// To an address that may have gone out of reach (its link down): the
// failure is logged, and the next heartbeat tries again.
function sendTo(buffer, to) {
  if (silent) return;
  socket.send(buffer, to.port, to.address, error => {
    if (error) write({ event: 'send_error', text: String(error) });
  });
  write({ event: 'tx', hex: buffer.toString('hex') });
}

function send(buffer) {
  if (!peer || silent) return;
  socket.send(buffer, peer.port, peer.address);
  write({ event: 'tx', hex: buffer.toString('hex') });
}

function onLogin(from) {
  logins.push(Date.now());
  const n = logins.length;
  const rule = rules.find(r => n > (r.after || 0) && (r.times === undefined || r.used < r.times));
  if (!rule) return;
  rule.used++;
  send(pack({ name: 'BREVLON_OSK_AUTH_RESPONSE', fields: { respType: rule.resp_type }, sys: 1, comp: 1, seq: seq++ & 255 }));
  if (rule.resp_type !== 2 && scenario.server_heartbeat) keepLinkUp(from);
}

// The board counts a server that sends nothing for a few seconds as gone and
// logs in again; the server's own heartbeat, with the time in ms since the
// epoch as the board sends its own and sender type 1 (the board is 2), keeps
// the link up.
function keepLinkUp(from) {
  const started = board !== null;
  board = { address: from.address, port: from.port };
  if (started) return;
  setInterval(() => sendTo(pack({ name: 'BREVLON_HEARTBEAT', fields: { time: Date.now(), senderType: 1 },
    sys: 1, comp: 1, seq: seq++ & 255 }), board), scenario.server_heartbeat.every_ms || 1000);
}

socket.on('message', (data, from) => {
  if (!args.connect) peer = { address: from.address, port: from.port };
  const reader = new FrameReader(frame => {
    write({ event: 'rx', port: from.port, frame });
    if (frame.msgid === 52020 && frame.crc_ok) onLogin(from);
  });
  reader.push(data);
});

function act(step) {
  if (step.send) send(pack({ seq: seq++ & 255, ...step.send }));
  if (step.heartbeat) {
    const { every_ms: every, time } = step.heartbeat;
    setInterval(() => send(pack({ name: 'BREVLON_HEARTBEAT', fields: { time, senderType: 1 }, seq: seq++ & 255 })), every);
  }
  if (step.silent !== undefined) silent = step.silent;
}

function start() {
  runSteps(scenario.steps, act).catch(error => write({ event: 'error', text: String(error) }));
  if (scenario.stop_file) {
    setInterval(() => { if (fs.existsSync(scenario.stop_file)) process.exit(0); }, 100);
  }
}

const [host, port] = (args.listen || args.connect).split(':');
if (args.listen) {
  socket.bind(Number(port), host, start);
} else {
  peer = { address: host, port: Number(port) };
  socket.bind(0, '127.0.0.1', start);
}
