"""aiortc as a WebRTC viewer of our offering peer connection.

Usage: webrtc_viewer.py WS_URL LOCAL_ADDRESS SECONDS [no-candidates|vanish]
Waits until LOCAL_ADDRESS exists (the test moves a veth end into this
process's network namespace), joins over the WebSocket with a "request",
answers the offer, then reports on standard output, one event per line:
  STATE <connectionState>
  CHANNEL <label> ordered=<bool> maxRetransmits=<n>
  MESSAGE <label> text|binary <hex>
  TRACK <kind>
  FRAMES video=<n> audio=<n>        (at the end)
and sends 20 bytes on "joystick" and a bitrate report on "bitrate" when
they open. Closes the connection after SECONDS of media. With
"no-candidates" the answer carries no candidate lines, as browsers in a
namespace sometimes answer: the offerer must learn the path from the checks.
With "vanish" the viewer ends without closing anything, like a viewer whose
network went away: only consent checks can tell the offerer. With "echo"
every message on "telemetry" goes back on that channel unchanged. The
environment variable VIEWER_ID replaces the viewer's id "viewer-1";
VIEWER_JOYSTICK (hex) replaces the 20 joystick bytes 00 01 .. 13; with
VIEWER_TELEMETRY (hex frames, comma-separated) each frame goes out on
"telemetry" as a message of its own every 0.5 s from the first telemetry
message on (only then does the device's proxy know where its flight link
is), as a ground station repeats its requests. With VIEWER_PICTURE=N the
Nth decoded video frame is described once:
  PICTURE <width>x<height> <r,g,b>...   (eight points across its middle row,
                                         at the centres of eight equal columns)
"""
import asyncio, json, os, sys
import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from viewer_common import say, wait_for_address


viewer_id = os.environ.get("VIEWER_ID", "viewer-1")
joystick = bytes.fromhex(os.environ.get("VIEWER_JOYSTICK", bytes(range(20)).hex()))
telemetry_frames = [bytes.fromhex(f) for f in os.environ.get("VIEWER_TELEMETRY", "").split(",") if f]


async def repeat_telemetry(channel):
    while channel.readyState == "open":
        for frame in telemetry_frames:
            channel.send(frame)
        await asyncio.sleep(0.5)


picture_frame = int(os.environ.get("VIEWER_PICTURE", "0"))


def describe_picture(frame):
    """The frame's size and its colours across the middle row (no numpy here:
    the RGB plane's bytes are read directly)."""
    rgb = frame.reformat(format="rgb24")
    plane = rgb.planes[0]
    data, stride, y = bytes(plane), plane.line_size, rgb.height // 2
    points = []
    for column in range(8):
        at = y * stride + 3 * ((2 * column + 1) * rgb.width // 16)
        points.append(f"{data[at]},{data[at + 1]},{data[at + 2]}")
    say("PICTURE", f"{rgb.width}x{rgb.height}", *points)


async def main(url, seconds, mode):
    strip_candidates = mode == "no-candidates"
    frames = {"video": 0, "audio": 0}
    pc = RTCPeerConnection()

    async def consume(track):
        try:
            while True:
                frame = await track.recv()
                frames[track.kind] += 1
                if track.kind == "video" and frames["video"] == picture_frame:
                    describe_picture(frame)
        except Exception:
            pass

    @pc.on("track")
    def on_track(track):
        say("TRACK", track.kind)
        asyncio.ensure_future(consume(track))

    @pc.on("connectionstatechange")
    def on_state():
        say("STATE", pc.connectionState)

    telemetry_started = False

    @pc.on("datachannel")
    def on_channel(channel):
        say("CHANNEL", channel.label, f"ordered={channel.ordered}", f"maxRetransmits={channel.maxRetransmits}")

        @channel.on("message")
        def on_message(message):
            nonlocal telemetry_started
            kind = "text" if isinstance(message, str) else "binary"
            data = message.encode() if isinstance(message, str) else message
            say("MESSAGE", channel.label, kind, data.hex())
            if mode == "echo" and channel.label == "telemetry":
                channel.send(message)
            if channel.label == "telemetry" and telemetry_frames and not telemetry_started:
                telemetry_started = True
                asyncio.ensure_future(repeat_telemetry(channel))

        def greet():
            if channel.label == "joystick":
                channel.send(joystick)
            if channel.label == "bitrate":
                channel.send(json.dumps({"available": 2500, "incoming": 1800}))
        if channel.readyState == "open":
            greet()
        else:
            channel.on("open", greet)

    async with websockets.connect(url, ping_interval=None) as ws:
        await ws.send(json.dumps({"id": viewer_id, "type": "request"}))
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), 20))
            if message.get("type") == "offer":
                break
        say("OFFER", json.dumps(message["sdp"]))
        await pc.setRemoteDescription(RTCSessionDescription(sdp=message["sdp"], type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        answer = pc.localDescription.sdp
        if strip_candidates:
            answer = "".join(line + "\r\n" for line in answer.splitlines()
                             if not line.startswith(("a=candidate:", "a=end-of-candidates")))
        await ws.send(json.dumps({"id": viewer_id, "type": "answer", "sdp": answer}))
        await asyncio.sleep(seconds)
        say("FRAMES", f"video={frames['video']}", f"audio={frames['audio']}")
        if mode == "vanish":
            say("CLOSED")
            os._exit(0)
        await pc.close()
        say("CLOSED")
        await asyncio.sleep(0.5)


wait_for_address(sys.argv[2])
asyncio.run(main(sys.argv[1], float(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else ""))
