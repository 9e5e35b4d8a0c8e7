// The viewer's side of the signalling of the browser viewers
// (chromium_viewer.html, the simulation's viewer.html): asks the device for
// a stream as viewer `id`, answers its offer once ICE gathering is complete
// (the answer carries every candidate), then calls `onAnswered`.
function answerOffers(ws, pc, id, onAnswered) {
  ws.onopen = () => ws.send(JSON.stringify({id, type: "request"}));
  ws.onmessage = async ev => {
    const msg = JSON.parse(ev.data);
    if (msg.type !== "offer") return;
    await pc.setRemoteDescription({type: "offer", sdp: msg.sdp});
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise(r => pc.iceGatheringState === "complete" ? r()
      : pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && r()));
    ws.send(JSON.stringify({id, type: "answer", sdp: pc.localDescription.sdp}));
    if (onAnswered) onAnswered();
  };
}
