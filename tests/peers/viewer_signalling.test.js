// The browser viewers' signalling (viewer_signalling.js) against a stand-in
// socket and peer connection: which offers a viewer answers, and how it asks
// for one. Several viewers share one name on the relay, so every viewer sees
// the offers meant for the others; answering one of those would end its own
// session and leave the other viewer waiting.
//
// Run: node --test tests/peers/viewer_signalling.test.js
// VIEWER_SIGNALLING_JS=<file> runs the same cases against another copy of
// the script.
"use strict";
const {test, describe, beforeEach, afterEach, mock} = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

// The constants a browser's WebSocket has; the script reads them globally.
globalThis.WebSocket = {CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3};

// The script is a browser script without exports: evaluated in this context,
// its last expression hands over what it declared. Its timers are the
// global ones, which the mocked clock replaces.
const scriptPath = process.env.VIEWER_SIGNALLING_JS || path.join(__dirname, "viewer_signalling.js");
const {answerOffers, REQUEST_AGAIN_MS} =
  vm.runInThisContext(fs.readFileSync(scriptPath, "utf8") + "\n;({answerOffers, REQUEST_AGAIN_MS});",
                      {filename: scriptPath});

// Every case runs on a mocked clock: the viewer's repeated request is a
// timer that would otherwise keep the process alive.
beforeEach(() => mock.timers.enable({apis: ["setInterval"]}));
afterEach(() => mock.timers.reset());

const OWN = "viewer-own";
const OTHER = "viewer-other";

// A socket as the relay gives it: connecting until the test opens it.
class StandInSocket {
  constructor() {
    this.readyState = WebSocket.CONNECTING;
    this.sent = [];
    this.listeners = {};
    this.onmessage = null;
  }
  send(text) {
    if (this.readyState !== WebSocket.OPEN) throw new Error("send on a socket that is not open");
    this.sent.push(JSON.parse(text));
  }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  fire(type) {
    if (type === "open") this.readyState = WebSocket.OPEN;
    if (type === "close") this.readyState = WebSocket.CLOSED;
    for (const fn of this.listeners[type] || []) fn({type});
  }
  // Resolves once the page's handler is done with the message (the answer,
  // if any, is sent by then).
  receive(msg) { return this.onmessage({data: JSON.stringify(msg)}); }
  requests() { return this.sent.filter(m => m.type === "request"); }
  answers() { return this.sent.filter(m => m.type === "answer"); }
}

// A peer connection that answers at once, or once `gathering` is "complete".
class StandInPeer {
  constructor(gathering = "complete") {
    this.iceGatheringState = gathering;
    this.remote = null;
    this.local = null;
    this.listeners = [];
  }
  async setRemoteDescription(d) { this.remote = d; }
  async createAnswer() { return {type: "answer", sdp: "answer-sdp-of-" + this.remote.sdp}; }
  async setLocalDescription(d) { this.local = d; }
  get localDescription() { return this.local; }
  addEventListener(type, fn) { if (type === "icegatheringstatechange") this.listeners.push(fn); }
  completeGathering() {
    this.iceGatheringState = "complete";
    for (const fn of this.listeners) fn();
  }
}

// A viewer joined with a peer connection factory that records each session.
function joinedViewer() {
  const ws = new StandInSocket();
  const sessions = [], answered = [], others = [];
  const askAgain = answerOffers(ws, () => { const pc = new StandInPeer(); sessions.push(pc); return pc; }, OWN,
                                pc => answered.push(pc), other => others.push(other));
  ws.fire("open");
  return {ws, sessions, answered, others, askAgain};
}

describe("offers reaching a viewer", () => {
  const rows = [
    {name: "its own offer is answered once, as itself", msg: {id: OWN, type: "offer", sdp: "offer-1"},
     sessions: 1, answers: [{id: OWN, type: "answer", sdp: "answer-sdp-of-offer-1"}], others: []},
    {name: "another viewer's offer is left to that viewer and reported",
     msg: {id: OTHER, type: "offer", sdp: "offer-2"}, sessions: 0, answers: [], others: [OTHER]},
    {name: "an offer without an id is nobody's", msg: {type: "offer", sdp: "offer-3"},
     sessions: 0, answers: [], others: [undefined]},
    {name: "an answer carrying its id is no offer", msg: {id: OWN, type: "answer", sdp: "x"},
     sessions: 0, answers: [], others: []},
    {name: "another's request is no offer", msg: {id: OTHER, type: "request"}, sessions: 0, answers: [], others: []},
    {name: "a candidate for it is no offer", msg: {id: OWN, type: "candidate", candidate: "c"},
     sessions: 0, answers: [], others: []},
    {name: "a message without a type is no offer", msg: {id: OWN, sdp: "offer-4"},
     sessions: 0, answers: [], others: []},
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const v = joinedViewer();
      await v.ws.receive(row.msg);
      assert.strictEqual(v.sessions.length, row.sessions, "peer connections made");
      assert.deepStrictEqual(v.ws.answers(), row.answers);
      assert.deepStrictEqual(v.others, row.others, "offers reported as another's");
      assert.strictEqual(v.answered.length, row.sessions, "sessions reported answered");
      // Nothing but the one request of joining went out besides the answer.
      assert.deepStrictEqual(v.ws.requests(), [{id: OWN, type: "request"}]);
      if (row.sessions) {
        assert.strictEqual(v.answered[0], v.sessions[0]);
        assert.deepStrictEqual(v.sessions[0].remote, {type: "offer", sdp: row.msg.sdp});
      }
    });
  }

  test("another's offer between its own two leaves both of its sessions to it", async () => {
    const v = joinedViewer();
    await v.ws.receive({id: OWN, type: "offer", sdp: "a"});
    await v.ws.receive({id: OTHER, type: "offer", sdp: "b"});
    v.askAgain();
    await v.ws.receive({id: OWN, type: "offer", sdp: "c"});
    assert.deepStrictEqual(v.ws.answers().map(a => [a.id, a.sdp]),
                           [[OWN, "answer-sdp-of-a"], [OWN, "answer-sdp-of-c"]]);
    assert.strictEqual(v.sessions.length, 2, "a fresh peer connection for each of its own offers");
    assert.deepStrictEqual(v.others, [OTHER]);
  });

  test("the answer waits for ICE gathering to complete (it carries every candidate)", async () => {
    const ws = new StandInSocket();
    const pc = new StandInPeer("gathering");
    let answered = null;
    answerOffers(ws, pc, OWN, p => { answered = p; });
    ws.fire("open");
    const handled = ws.receive({id: OWN, type: "offer", sdp: "o"});
    await new Promise(r => setImmediate(r));
    assert.deepStrictEqual(ws.answers(), [], "answered before gathering completed");
    pc.completeGathering();
    await handled;
    assert.deepStrictEqual(ws.answers(), [{id: OWN, type: "answer", sdp: "answer-sdp-of-o"}]);
    assert.strictEqual(answered, pc);
  });
});

describe("asking for a stream", () => {
  test("the request goes out on open, as itself, and again until an offer comes", async () => {
    const ws = new StandInSocket();
    answerOffers(ws, () => new StandInPeer(), OWN);
    mock.timers.tick(3 * REQUEST_AGAIN_MS);
    assert.deepStrictEqual(ws.sent, [], "asked before the socket was open");
    ws.fire("open");
    assert.deepStrictEqual(ws.requests(), [{id: OWN, type: "request"}]);
    mock.timers.tick(REQUEST_AGAIN_MS - 1);
    assert.strictEqual(ws.requests().length, 1, "asked again too soon");
    mock.timers.tick(1);
    mock.timers.tick(REQUEST_AGAIN_MS);
    assert.strictEqual(ws.requests().length, 3);
    // Another viewer's offer is no answer to this one's request.
    await ws.receive({id: OTHER, type: "offer", sdp: "b"});
    mock.timers.tick(REQUEST_AGAIN_MS);
    assert.strictEqual(ws.requests().length, 4, "stopped asking on another's offer");
    await ws.receive({id: OWN, type: "offer", sdp: "a"});
    mock.timers.tick(5 * REQUEST_AGAIN_MS);
    assert.strictEqual(ws.requests().length, 4, "asked again after its offer came");
    assert.ok(ws.requests().every(r => r.id === OWN));
  });

  test("asking again starts over once, and a closed socket stops the asking", async () => {
    const v = joinedViewer();
    await v.ws.receive({id: OWN, type: "offer", sdp: "a"});
    v.askAgain();
    assert.strictEqual(v.ws.requests().length, 2);
    mock.timers.tick(REQUEST_AGAIN_MS);
    assert.strictEqual(v.ws.requests().length, 3, "not asking until the new offer comes");
    v.ws.fire("close");
    mock.timers.tick(5 * REQUEST_AGAIN_MS);
    v.askAgain();
    assert.strictEqual(v.ws.requests().length, 3, "asked on a closed socket");
  });
});
