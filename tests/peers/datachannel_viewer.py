"""aiortc as a data channel viewer of our offering peer connection.

Usage: datachannel_viewer.py WS_URL LOCAL_ADDRESS [key=value ...]
Waits until LOCAL_ADDRESS exists (the test moves a veth end into this
process's network namespace), then connects `cycles` times one after the
other: joins over the WebSocket with a "request", answers the offer and
reports on standard output, one event per line:
  CYCLE <n>
  STATE <connectionState>
  CHANNEL <label>
  MESSAGE <label> text|binary <size> pattern|other  (with log=1; "pattern"
                when byte i of the message is i % 251)
  REPORT <label> <messages> <bytes>                  (on "cmd:report")
  CLOSED
Options:
  cycles=N      connections one after the other (1)
  burst=N       binary messages sent on every channel as it opens (0)
  size=S        size of each burst message (100)
  send=S[,S...] binary messages of these sizes on every channel as it opens
  hold=SECONDS  a connection ends this long after its channels opened;
                without it, it ends on "cmd:close" from our side
  close_after=N a connection ends as soon as N messages arrived on a
                channel (or after `hold`): bursts still crossing, however
                fast or slow the machine
  fingerprint=edit  the answer names another certificate than aiortc's
  log=1         a MESSAGE line for every message
Text messages from our side that start with "cmd:" are commands: "cmd:report"
answers "report <messages> <bytes>" with what arrived before it on that
channel, "cmd:close" ends the connection.
"""
import asyncio, json, sys
import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from viewer_common import say, wait_for_address


def edit_fingerprint(sdp):
    out = []
    for line in sdp.splitlines():
        if line.startswith("a=fingerprint:sha-256 "):
            head, value = line[:-2], line[-2:]
            value = "00" if value != "00" else "11"
            line = head + value
        out.append(line)
    return "".join(line + "\r\n" for line in out)


async def connection(url, options, cycle):
    # No ICE servers: aiortc's default is a public STUN server.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    done = asyncio.Event()
    opened = asyncio.Event()
    counts = {}

    @pc.on("connectionstatechange")
    def on_state():
        say("STATE", pc.connectionState)
        if pc.connectionState in ("failed", "closed"):
            done.set()

    @pc.on("datachannel")
    def on_channel(channel):
        say("CHANNEL", channel.label)
        counts[channel.label] = [0, 0]

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str) and message.startswith("cmd:"):
                if message == "cmd:report":
                    n, size = counts[channel.label]
                    say("REPORT", channel.label, n, size)
                    channel.send(f"report {n} {size}")
                elif message == "cmd:close":
                    done.set()
                return
            data = message.encode() if isinstance(message, str) else message
            counts[channel.label][0] += 1
            counts[channel.label][1] += len(data)
            if counts[channel.label][0] == int(options.get("close_after", 0)):
                done.set()
            if options.get("log"):
                kind = "text" if isinstance(message, str) else "binary"
                same = data == bytes(i % 251 for i in range(len(data)))
                say("MESSAGE", channel.label, kind, len(data), "pattern" if same else "other")

        def on_open():
            opened.set()
            for _ in range(int(options.get("burst", 0))):
                channel.send(bytes(int(options.get("size", 100))))
            for size in filter(None, options.get("send", "").split(",")):
                channel.send(bytes(i % 251 for i in range(int(size))))
        if channel.readyState == "open":
            on_open()
        else:
            channel.on("open", on_open)

    async with websockets.connect(url, ping_interval=None, max_size=None) as ws:
        await ws.send(json.dumps({"id": f"viewer-{cycle}", "type": "request"}))
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), 20))
            if message.get("type") == "offer":
                break
        await pc.setRemoteDescription(RTCSessionDescription(sdp=message["sdp"], type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        answer = pc.localDescription.sdp
        if options.get("fingerprint") == "edit":
            answer = edit_fingerprint(answer)
        await ws.send(json.dumps({"id": f"viewer-{cycle}", "type": "answer", "sdp": answer}))
        if "hold" in options:
            try:
                await asyncio.wait_for(opened.wait(), 20)
            except asyncio.TimeoutError:
                pass
            try:
                await asyncio.wait_for(done.wait(), float(options["hold"]))
            except asyncio.TimeoutError:
                pass
        else:
            try:
                await asyncio.wait_for(done.wait(), 60)
            except asyncio.TimeoutError:
                pass
        await pc.close()
        say("CLOSED")


async def main(url, options):
    for cycle in range(int(options.get("cycles", 1))):
        say("CYCLE", cycle)
        await connection(url, options, cycle)


wait_for_address(sys.argv[2])
asyncio.run(main(sys.argv[1], dict(arg.split("=", 1) for arg in sys.argv[3:])))
