"""Many aiortc viewers of our offering peer connection in one process, light
enough that a loaded machine can run a crowd of them: they receive media
(SRTP and RTP, no decoding) but never play it.

Usage: crowd_viewer.py WS_URL LOCAL_ADDRESS key=value ...
Waits until LOCAL_ADDRESS exists (the test moves a veth end into this
process's network namespace). Reports on standard output, one line each:
  READY <id>                 a viewer's connection is up
  ENDED <id> <how>           a cycle's viewer is gone (close|vanish|silent)
  DONE <cycles>              every cycle has ended
Options:
  prefix=TEXT     viewer ids are TEXT-0, TEXT-1, ... ("crowd")
  viewers=N       N viewers that stay connected until the process ends
  cycles=N        N viewers that come and go instead, at most `parallel` at
                  once, each ending after `hold` seconds connected by the
                  next way of `ways`
  parallel=N      (4)
  hold=SECONDS    (0.5)
  ways=W[,W...]   close: closes its connection; vanish: its sockets go
                  silent without a word, like a viewer whose network went
                  away; silent: sends the "request" and never answers the
                  offer (close)
"""
import asyncio, json, sys
import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from viewer_common import say, wait_for_address


async def drain(track):
    # Reading keeps aiortc's jitter buffer short; the frames are dropped.
    try:
        while True:
            await track.recv()
    except Exception:
        pass


def go_silent(pc):
    # The viewer's sockets close under aiortc without a DTLS alert or an
    # SCTP abort: to the streamer the viewer simply stops answering.
    for ice in list(pc._RTCPeerConnection__iceTransports):
        for protocol in list(ice._connection._protocols):
            if protocol.transport is not None:
                protocol.transport.close()


async def viewer(url, viewer_id, how, hold, forever):
    pc = RTCPeerConnection()
    connected = asyncio.Event()

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(drain(track))

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "connected":
            connected.set()

    async with websockets.connect(url, ping_interval=None, max_size=None) as ws:
        await ws.send(json.dumps({"id": viewer_id, "type": "request"}))
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), 60))
            if message.get("type") == "offer":
                break
        if how == "silent":
            await pc.close()
            say("ENDED", viewer_id, how)
            return
        await pc.setRemoteDescription(RTCSessionDescription(sdp=message["sdp"], type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        await ws.send(json.dumps({"id": viewer_id, "type": "answer", "sdp": pc.localDescription.sdp}))
        try:
            await asyncio.wait_for(connected.wait(), 60)
            say("READY", viewer_id)
        except asyncio.TimeoutError:
            say("FAILED", viewer_id)
        if forever:
            await asyncio.Event().wait()
        await asyncio.sleep(hold)
        if how == "vanish":
            go_silent(pc)
        await pc.close()
        say("ENDED", viewer_id, how)


async def main(url, options):
    prefix = options.get("prefix", "crowd")
    if "viewers" in options:
        await asyncio.gather(*(viewer(url, f"{prefix}-{i}", "close", 0, True)
                               for i in range(int(options["viewers"]))))
        return
    cycles = int(options.get("cycles", 0))
    ways = options.get("ways", "close").split(",")
    hold = float(options.get("hold", 0.5))
    slots = asyncio.Semaphore(int(options.get("parallel", 4)))

    async def cycle(i):
        async with slots:
            try:
                await viewer(url, f"{prefix}-{i}", ways[i % len(ways)], hold, False)
            except Exception as e:
                say("ERROR", f"{prefix}-{i}", type(e).__name__)

    await asyncio.gather(*(cycle(i) for i in range(cycles)))
    say("DONE", cycles)


wait_for_address(sys.argv[2])
asyncio.run(main(sys.argv[1], dict(arg.split("=", 1) for arg in sys.argv[3:])))
