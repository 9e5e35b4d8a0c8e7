"""The simulation's viewer page (scripts/simulation/viewer.html) in headless
chromium against a relay of this test's own that plays the device: it takes
the page's requests and sends offers, made by an aiortc peer connection, as
each case scripts. What is checked is when the page stays on the relay, when
it leaves it for another viewer's sake and when it asks again: once for
each session that ended, never for one that came back or was replaced.

Every viewer joins the relay under one name and sees the offers meant for the
others. A viewer whose session has what it asked for (video, or the data
channels alone when the board has no camera) leaves the relay on such an
offer; one still waiting for video stays and asks again; one whose session
ends asks for a new one.

Runs inside `tarvex-sandbox --net` (a network namespace of its own: it adds
a veth pair whose one end carries the peers' candidates, since neither chromium nor
aiortc offers loopback ones); a case that cuts the peers' link for a while
drops the namespace's UDP with tc. VIEWER_PAGE_ROOT=<dir> serves the page and
tests/peers/viewer_signalling.js from another copy of the tree;
VIEWER_PAGE_LOG=1 prints the page's lines and what the relay got as they come.
Run one case: viewer_page_relay_test.py ViewerPageRelayTest.test_<case>.
"""
import asyncio, contextlib, json, os, pathlib, signal, subprocess, sys, threading, time, unittest
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

ROOT = pathlib.Path(os.environ.get("VIEWER_PAGE_ROOT", pathlib.Path(__file__).resolve().parents[2]))
ADDRESS = "10.79.0.1"
OTHER = "viewer-somebody-else"
# Limits that only guard a hang: every wait ends on the event itself.
HANG = 90
# The page's own timings: its FRAMES line, the grace of a "disconnected"
# session, and its pause before asking again for a session without video.
FRAMES_MS, DISCONNECTED_GRACE_MS, REQUEST_AGAIN_MS = 2000, 4000, 5000


def device_peer():
    # No STUN server: aiortc asks a public one by default, and its host
    # candidate is all this namespace has.
    return RTCPeerConnection(RTCConfiguration(iceServers=[]))


def private_network():
    """Gives the namespace an address for ICE; refuses to touch a host's."""
    if sorted(os.listdir("/sys/class/net")) != ["lo"]:
        raise unittest.SkipTest("needs a network namespace of its own (run under tarvex-sandbox --net)")
    subprocess.run(f"ip link set lo up && ip link add vr0 type veth peer name vr1 && ip addr add {ADDRESS}/24 dev vr0 && "
                   "ip link set vr1 up && ip link set vr0 up", shell=True, check=True)


class LinkCut:
    """The peers' link gone for a while: every UDP datagram in the namespace
    (ICE, DTLS and SCTP alike, all of which stay on this host) is dropped,
    while the relay's and the page's TCP goes on."""

    async def __aenter__(self):
        # Everything else passes unshaped; UDP goes to a queue that holds nothing.
        await self.tc("qdisc add dev lo root handle 1: htb default 1 && "
                      "tc class add dev lo parent 1: classid 1:1 htb rate 10gbit quantum 60000 && "
                      "tc class add dev lo parent 1: classid 1:2 htb rate 10gbit quantum 60000 && "
                      "tc qdisc add dev lo parent 1:2 pfifo limit 0 && "
                      "tc filter add dev lo parent 1: protocol ip u32 match ip protocol 17 0xff flowid 1:2 && "
                      "tc filter add dev lo parent 1: protocol ipv6 u32 match ip6 protocol 17 0xff flowid 1:2")

    async def __aexit__(self, *exc):
        await self.tc("qdisc del dev lo root")

    @staticmethod
    async def tc(commands):
        process = await asyncio.create_subprocess_shell("tc " + commands)
        if await process.wait():
            raise RuntimeError("tc " + commands + " failed")


class Quiet(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Events:
    """What the relay and the browser saw, and a wait for any of it."""

    def __init__(self):
        self.changed = asyncio.Condition()

    async def note(self):
        async with self.changed:
            self.changed.notify_all()

    async def wait(self, what, predicate, limit=HANG):
        async def until():
            async with self.changed:
                await self.changed.wait_for(predicate)
        try:
            await asyncio.wait_for(until(), limit)
        except asyncio.TimeoutError:
            raise AssertionError(f"no {what} within {limit} s") from None


class Relay:
    """The relay's name shared by every viewer, and the device behind it.
    Each connection keeps what the page sent on it and whether it is closed."""

    def __init__(self, events):
        self.events = events
        self.connections = []
        self.device = None

    async def serve(self):
        self.server = await websockets.serve(self.joined, "127.0.0.1", 0)
        return self.server.sockets[0].getsockname()[1]

    async def joined(self, ws, path=None):
        conn = {"ws": ws, "messages": [], "closed": False}
        self.connections.append(conn)
        await self.events.note()
        try:
            async for text in ws:
                msg = json.loads(text)
                conn["messages"].append(msg)
                if os.environ.get("VIEWER_PAGE_LOG"):
                    print(f"  {time.monotonic():.1f} relay got:", msg.get("type"), msg.get("id"), file=sys.stderr)
                if msg.get("type") == "answer" and self.device and msg.get("id") == self.device_for:
                    await self.device.setRemoteDescription(RTCSessionDescription(msg["sdp"], "answer"))
                await self.events.note()
        except websockets.ConnectionClosed:
            pass
        conn["closed"] = True
        await self.events.note()

    def requests(self, viewer, conn=None):
        conns = [conn] if conn else self.connections
        return [m for c in conns for m in c["messages"] if m.get("type") == "request" and m.get("id") == viewer]

    def answers(self, viewer):
        return sum(m.get("type") == "answer" and m.get("id") == viewer for c in self.connections for m in c["messages"])

    async def offer(self, conn, viewer, video):
        """A new session from the device for `viewer`: its data channels,
        and a camera's video when `video`; the answer is applied as it comes."""
        if self.device:
            await self.device.close()
        pc = device_peer()
        pc.createDataChannel("telemetry")
        pc.createDataChannel("joystick")
        if video:
            pc.addTransceiver("video", direction="sendonly")
        await pc.setLocalDescription(await pc.createOffer())
        self.device, self.device_for = pc, viewer
        await conn["ws"].send(json.dumps({"id": viewer, "type": "offer", "sdp": pc.localDescription.sdp}))

    async def offer_for_another(self, conn):
        """An offer meant for another viewer: its content is never looked at."""
        other = device_peer()
        other.createDataChannel("telemetry")
        other.addTransceiver("video", direction="sendonly")
        await other.setLocalDescription(await other.createOffer())
        await conn["ws"].send(json.dumps({"id": OTHER, "type": "offer", "sdp": other.localDescription.sdp}))
        await other.close()


class Browser:
    """Headless chromium on the page; its "VIEWER ..." console lines."""
    serial = 0

    def __init__(self, events):
        self.events = events
        self.lines = []

    async def start(self, url):
        Browser.serial += 1
        profile = f"/tmp/chromium-profile-{Browser.serial}"
        os.makedirs(profile, exist_ok=True)
        self.process = await asyncio.create_subprocess_exec(
            "chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--autoplay-policy=no-user-gesture-required", "--disable-features=WebRtcHideLocalIpsWithMdns",
            f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0", url,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT, stdin=asyncio.subprocess.DEVNULL,
            env={**os.environ, "HOME": "/tmp"}, start_new_session=True)
        self.reader = asyncio.ensure_future(self.read())

    async def read(self):
        async for raw in self.process.stdout:
            text = raw.decode(errors="replace")
            at = text.find("VIEWER ")
            if at < 0:
                continue
            line = text[at + 7:].rstrip()
            end = line.find('", source')
            self.lines.append(line[:end] if end >= 0 else line)
            if os.environ.get("VIEWER_PAGE_LOG"):
                print(f"  {time.monotonic():.1f} page:", self.lines[-1], file=sys.stderr)
            await self.events.note()

    def saw(self, prefix, since=0):
        return self.count(prefix, since) > 0

    def count(self, prefix, since=0):
        return sum(line.startswith(prefix) for line in self.lines[since:])

    def after(self, prefix):
        """The index just past the first line that starts with `prefix`."""
        return next(i + 1 for i, line in enumerate(self.lines) if line.startswith(prefix))

    async def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        await self.process.wait()
        self.reader.cancel()


class ViewerPageRelayTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        private_network()
        handler = partial(Quiet, directory=str(ROOT))
        cls.http = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.http.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.http.shutdown()

    async def asyncSetUp(self):
        # The test case's loop runs in debug mode, which reports every slow
        # step of aiortc's on a loaded machine.
        asyncio.get_running_loop().set_debug(False)
        self.events = Events()
        self.relay = Relay(self.events)
        self.browser = Browser(self.events)

    async def asyncTearDown(self):
        await self.browser.stop()
        if self.relay.device:
            await self.relay.device.close()
        self.relay.server.close()
        await self.relay.server.wait_closed()

    async def open_page(self, query=""):
        """The page joined and asking: its first connection and its id."""
        port = await self.relay.serve()
        await self.browser.start(f"http://127.0.0.1:{self.http.server_address[1]}/scripts/simulation/viewer.html"
                                 f"?ws=ws://127.0.0.1:{port}/{query}")
        first = lambda: next((m for c in self.relay.connections for m in c["messages"] if m.get("type") == "request"),
                             None)
        await self.events.wait("request from the page", first)
        conn = self.relay.connections[0]
        return conn, first()["id"]

    async def session(self, conn, viewer, video, connected=True):
        """The device's offer to the viewer (a new session, which replaces the
        one it has), answered (and connected)."""
        answers, since = self.relay.answers(viewer), len(self.browser.lines)
        await self.relay.offer(conn, viewer, video)
        await self.events.wait("answer", lambda: self.relay.answers(viewer) > answers)
        if connected:
            await self.events.wait("connected session", lambda: self.browser.saw("STATE connected", since))

    async def page_clock_past(self, since, ms):
        """Until the page's own clock has run `ms` beyond its line `since`: a
        FRAMES line comes every 2 s, and the first counted may be one whose
        timer fired just before that line."""
        await self.events.wait(f"{ms} ms on the page's clock",
                               lambda: self.browser.count("FRAMES", since) >= ms // FRAMES_MS + 2)

    async def asked_once_when_failed(self):
        """The session's end asked for a new one, and its last change of state
        (to "failed", seconds after its grace ran out) asked for nothing more."""
        await self.events.wait("failed session", lambda: self.browser.saw("STATE failed"))
        self.assertEqual(self.browser.count("ASKING AGAIN"), 1, self.browser.lines)

    async def test_viewer_waiting_for_video_stays_and_asks_again(self):
        conn, viewer = await self.open_page()
        # The page weighs its session as it sends the answer: once the answer
        # is here, it knows it has no video.
        await self.session(conn, viewer, video=False, connected=False)
        asked = len(self.relay.requests(viewer, conn))
        await self.relay.offer_for_another(conn)
        await self.events.wait("new request on the same connection",
                               lambda: len(self.relay.requests(viewer, conn)) > asked or conn["closed"])
        self.assertFalse(conn["closed"], "left the relay while still waiting for video")
        self.assertFalse(self.browser.saw("RELAY left"))

    async def test_viewer_with_video_leaves_on_another_offer(self):
        conn, viewer = await self.open_page()
        await self.session(conn, viewer, video=True)
        await self.relay.offer_for_another(conn)
        await self.events.wait("page leaving the relay", lambda: conn["closed"])
        await self.events.wait("log of leaving", lambda: self.browser.saw("RELAY left"))
        self.assertEqual(len(self.relay.connections), 1, "joined again while the session goes on")

    async def test_without_camera_the_data_channels_settle_it(self):
        conn, viewer = await self.open_page("&camera=none")
        await self.session(conn, viewer, video=False)
        await self.relay.offer_for_another(conn)
        await self.events.wait("page leaving the relay", lambda: conn["closed"])
        # The browser's console reaches us later than its socket's close.
        await self.events.wait("log of leaving", lambda: self.browser.saw("RELAY left"))
        self.assertFalse(self.browser.saw("NO VIDEO"))

    async def test_viewer_that_left_joins_again_when_its_session_ends(self):
        conn, viewer = await self.open_page()
        await self.session(conn, viewer, video=True)
        await self.relay.offer_for_another(conn)
        await self.events.wait("page leaving the relay", lambda: conn["closed"])
        await self.relay.device.close()
        await self.events.wait("request on a new connection",
                               lambda: any(self.relay.requests(viewer, c) for c in self.relay.connections[1:]))
        await self.asked_once_when_failed()

    async def test_viewer_in_the_relay_asks_again_when_its_session_ends(self):
        conn, viewer = await self.open_page()
        await self.session(conn, viewer, video=True)
        asked = len(self.relay.requests(viewer))
        await self.relay.device.close()
        await self.events.wait("new request", lambda: len(self.relay.requests(viewer)) > asked)
        await self.events.wait("log of asking again", lambda: self.browser.saw("ASKING AGAIN"))
        await self.asked_once_when_failed()

    # An end of a session that was pending and lapsed asks for nothing: the
    # session came back within its grace, or the device replaced it (with one
    # that has video) while it was disconnected or waiting for video.
    async def test_session_back_within_the_grace_is_kept(self):
        await self.lapsed_end(video=True, pending="STATE disconnected", within_ms=DISCONNECTED_GRACE_MS, replaced=False)

    async def test_session_replaced_while_disconnected_asks_nothing(self):
        await self.lapsed_end(video=True, pending="STATE disconnected", within_ms=DISCONNECTED_GRACE_MS, replaced=True)

    async def test_session_replaced_while_waiting_for_video_asks_nothing(self):
        await self.lapsed_end(video=False, pending="NO VIDEO", within_ms=REQUEST_AGAIN_MS, replaced=True)

    async def lapsed_end(self, video, pending, within_ms, replaced):
        """A first session, with `video` or without; its end pending from the
        page's line `pending` for `within_ms` (a "disconnected" one while the
        peers' link is cut); meanwhile replaced by a new session, or else back."""
        conn, viewer = await self.open_page()
        await self.session(conn, viewer, video)
        asked = len(self.relay.requests(viewer))
        async with LinkCut() if pending == "STATE disconnected" else contextlib.nullcontext():
            await self.events.wait(pending, lambda: self.browser.saw(pending))
            since = self.browser.after(pending)
            if replaced:
                await self.session(conn, viewer, video=True, connected=False)
                # Until then the first session was the page's own to ask again for.
                asked = len(self.relay.requests(viewer))
        if not replaced:
            await self.events.wait("session back", lambda: self.browser.saw("STATE connected", since))
        await self.page_clock_past(since, within_ms)
        # Leaving the relay closes its socket after all the page sent on it.
        await self.relay.offer_for_another(conn)
        await self.events.wait("page leaving the relay", lambda: conn["closed"])
        self.assertEqual(len(self.relay.requests(viewer)), asked, "asked again")
        self.assertFalse(self.browser.saw("ASKING AGAIN"), self.browser.lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
