// The viewer's side of the signalling of the browser viewers
// (chromium_viewer.html, the simulation's viewer.html): asks the device for
// a stream as viewer `id`, answers its offer once ICE gathering is complete
// (the answer carries every candidate), then calls `onAnswered`.
//
// The relay drops a message whose partner is not connected (yet), and tells
// nobody: a viewer that joins before the device's own connection to the
// relay would wait for ever. The request is sent again every
// REQUEST_AGAIN_MS until an offer comes. The device answers a request
// within tens of milliseconds; the pause is long enough that a slow offer
// is not overtaken by a second request (which would make the device replace
// the viewer it is offering to).
//
// `pc` is the peer connection that answers, or a function that gives one
// for each offer (a viewer that asks again answers the new offer on a fresh
// one). The result asks for a stream again, as on joining: the device then
// replaces this viewer's session with a new one.
//
// Viewers that share a name on the relay all get what the device sends to
// that name: an offer carries the id of the viewer it was made for, and only
// that viewer answers it (answering another's would end this viewer's own
// session and leave the other's unanswered). `onOtherOffer`, if given, is
// told the id of each offer meant for another viewer.
const REQUEST_AGAIN_MS = 5000;

function answerOffers(ws, pc, id, onAnswered, onOtherOffer) {
  let offered = false;
  let again = null;
  const request = () => {
    if (!offered && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({id, type: "request"}));
  };
  const askUntilOffered = () => {
    if (ws.readyState > WebSocket.OPEN) return;
    offered = false;
    clearInterval(again);
    request();
    again = setInterval(request, REQUEST_AGAIN_MS);
  };
  ws.addEventListener("open", askUntilOffered);
  ws.addEventListener("close", () => clearInterval(again));
  ws.onmessage = async ev => {
    const msg = JSON.parse(ev.data);
    if (msg.type !== "offer") return;
    if (msg.id !== id) {
      if (onOtherOffer) onOtherOffer(msg.id);
      return;
    }
    offered = true;
    clearInterval(again);
    const answering = typeof pc === "function" ? pc() : pc;
    await answering.setRemoteDescription({type: "offer", sdp: msg.sdp});
    await answering.setLocalDescription(await answering.createAnswer());
    await new Promise(r => answering.iceGatheringState === "complete" ? r()
      : answering.addEventListener("icegatheringstatechange",
                                   () => answering.iceGatheringState === "complete" && r()));
    ws.send(JSON.stringify({id, type: "answer", sdp: answering.localDescription.sdp}));
    if (onAnswered) onAnswered(answering);
  };
  return askUntilOffered;
}
