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
const REQUEST_AGAIN_MS = 5000;

function answerOffers(ws, pc, id, onAnswered) {
  let offered = false;
  let again = null;
  const request = () => {
    if (!offered && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({id, type: "request"}));
  };
  ws.addEventListener("open", () => {
    request();
    again = setInterval(request, REQUEST_AGAIN_MS);
  });
  ws.addEventListener("close", () => clearInterval(again));
  ws.onmessage = async ev => {
    const msg = JSON.parse(ev.data);
    if (msg.type !== "offer") return;
    offered = true;
    clearInterval(again);
    await pc.setRemoteDescription({type: "offer", sdp: msg.sdp});
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise(r => pc.iceGatheringState === "complete" ? r()
      : pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && r()));
    ws.send(JSON.stringify({id, type: "answer", sdp: pc.localDescription.sdp}));
    if (onAnswered) onAnswered();
  };
}
