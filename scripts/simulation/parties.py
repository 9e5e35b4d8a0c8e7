"""The parties around the simulated board, each played by a peer of
tests/peers: the flight controller, the server (login and MAVLink, update
API, signalling), a ground station, the QMI and AT modems, the camera and a
viewer in headless chromium."""
import collections
import functools
import http.server
import json
import os
import secrets
import sys
import threading
import time
from http import HTTPStatus
from urllib.parse import quote, urlsplit

from board import GROUND_STATION_PORT, SERVER_ADDRESS, in_operator_network
from processes import Process, Tail, run, tcp_listening, wait_until


def write_json(path, value):
    with open(path + ".next", "w") as f:
        json.dump(value, f)
    os.replace(path + ".next", path)


class NodePeer:
    """A peer of tests/peers speaking MAVLink with node-mavlink: a scenario
    file in, a JSON-lines log out (read a piece at a time by the report)."""

    def __init__(self, world, name, argv, scenario, wrap=None):
        self.scenario_path = f"{world.work}/{name}.json"
        self.log_path = f"{world.work}/{name}.log"
        write_json(self.scenario_path, scenario)
        argv = argv + ["--scenario", self.scenario_path, "--log", self.log_path]
        self.started = time.monotonic()
        self.process = Process(name, wrap(argv) if wrap else argv, f"{world.work}/{name}.out", env=world.peer_env)

    def stop(self):
        return self.process.stop()


class FlightController(NodePeer):
    """The autopilot on a pseudo-terminal linked at the board's MAVLink port:
    it flies a circuit around its home point (tests/peers/flight_model.js),
    follows the sticks and commands it receives, and sends its telemetry at
    an autopilot's usual rates."""

    def __init__(self, world, device):
        self.device = device
        if os.path.lexists(device):
            os.unlink(device)  # the sandbox's copy of the host's node
        # socat gives the peer the other end of the terminal on its standard
        # input and output.
        super().__init__(world, "flight-controller",
                         ["node", f"{world.peers}/serial_peer.js", "--mode", "mavlink"], {"fly": {}},
                         wrap=lambda argv: ["socat", f"PTY,raw,echo=0,link={device}", "EXEC:" + " ".join(argv)])
        if not wait_until(lambda: os.path.exists(device), 5):
            raise RuntimeError(f"no pseudo-terminal at {device}")


class MavlinkServer(NodePeer):
    """The server's MAVLink side on UDP 10000 of the operator's network:
    answers every login, and from then on sends its heartbeat once a second
    to where the newest login came from, as a server does to keep the board's
    link up (a silent server the board counts as gone and logs in again)."""

    def __init__(self, world):
        super().__init__(world, "server-mavlink",
                         ["node", f"{world.peers}/udp_peer.js", "--listen", f"{SERVER_ADDRESS}:10000"],
                         {"auth": [{"after": 0, "resp_type": 0}], "server_heartbeat": {"every_ms": 1000},
                          "steps": []}, wrap=in_operator_network)


class GroundStation(NodePeer):
    """A ground station on the board's local ground-station port: heartbeats, and a
    command to the autopilot now and then."""

    def __init__(self, world):
        command = {"send": {"name": "COMMAND_LONG", "sys": 255, "comp": 190, "fields": {
            "target_system": 1, "target_component": 1, "command": 512, "param1": 33}}}
        super().__init__(world, "ground-station",
                         ["node", f"{world.peers}/udp_peer.js", "--connect", f"127.0.0.1:{GROUND_STATION_PORT}"],
                         {"steps": [{"repeat": 100000, "every_ms": 1000, "steps": [
                             {"send": {"name": "HEARTBEAT", "sys": 255, "comp": 190, "fields": {
                                 "type": 6, "autopilot": 8, "mavlink_version": 3}}},
                             command]}]})


class TestPki:
    """A test CA and a server certificate for the server's address signed by
    it; the CA joins the sandbox's copy of the system's CA bundle."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.ca, self.cert, self.key = f"{folder}/ca.crt", f"{folder}/server.crt", f"{folder}/server.key"
        with open(f"{folder}/san.ext", "w") as f:
            f.write(f"subjectAltName=IP:{SERVER_ADDRESS}\n")
        quiet = "2>/dev/null"
        run(f"openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tarvex-simulation-ca "
            f"-keyout {folder}/ca.key -out {self.ca} {quiet}")
        run(f"openssl req -new -newkey rsa:2048 -nodes -subj /CN={SERVER_ADDRESS} -keyout {self.key} "
            f"-out {folder}/server.csr {quiet}")
        run(f"openssl x509 -req -days 2 -in {folder}/server.csr -CA {self.ca} -CAkey {folder}/ca.key "
            f"-CAcreateserial -extfile {folder}/san.ext -out {self.cert} {quiet}")
        if not os.environ.get("TARVEX_SANDBOX"):
            raise RuntimeError("the test CA goes only into the sandbox's CA bundle")
        run(f"cat {self.ca} >> /etc/ssl/certs/ca-certificates.crt")


FIRMWARE_VERSION = 67841  # what tarvex-updater reports: the server has nothing newer


class UpdateServer:
    """The update REST API over HTTPS on the server's address, port 443
    (where the updater looks for the server URL's host), with the current version; with
    `package`, a newer one forced, whose package puts PACKAGE_MARK on the
    board."""

    PACKAGE_MARK = "/opt/tarvex/simulated-update.txt"

    def __init__(self, world, pki, signalling_url, package=False):
        self.folder = f"{world.work}/update-server"
        os.makedirs(self.folder, exist_ok=True)
        routes = {
            "POST /api/bv/login": {"body": {"accessToken": "simulated-token"}},
            "GET /api/bv/login": {"body": {"wsUrl": signalling_url, "login": world.device_login,
                                           "stunServers": [], "turnServers": []}},
            "POST /api/bv/version": {"body": {"firmwareVersion": FIRMWARE_VERSION, "forcedUpdate": False,
                                              "url": ""}},
            "GET /api/bv/config": {"body": {}},
            "POST /api/bv/status": {"body": {}},
        }
        if package:
            tree = f"{self.folder}/tree/package_overlay" + os.path.dirname(self.PACKAGE_MARK)
            os.makedirs(tree, exist_ok=True)
            with open(f"{tree}/{os.path.basename(self.PACKAGE_MARK)}", "w") as f:
                f.write("installed from the simulated update server\n")
            run(f"tar -C {self.folder}/tree -czf {self.folder}/update.tar.gz package_overlay && "
                f"md5sum {self.folder}/update.tar.gz | cut -c1-32 > {self.folder}/update.tar.gz.md5")
            routes["POST /api/bv/version"] = {"body": {"firmwareVersion": FIRMWARE_VERSION + 1, "forcedUpdate": True,
                                                       "url": f"https://{SERVER_ADDRESS}/pkg/update.tar.gz"}}
            routes["GET /pkg/update.tar.gz"] = {"file": f"{self.folder}/update.tar.gz"}
            routes["GET /pkg/update.tar.gz.md5"] = {"file": f"{self.folder}/update.tar.gz.md5"}
        write_json(f"{self.folder}/scenario.json", {"routes": routes})
        self.process = Process("update-server", in_operator_network([
            "/usr/bin/python3", f"{world.peers}/update_server.py", "--scenario", f"{self.folder}/scenario.json",
            "--log", f"{self.folder}/requests.log", "--ready", f"{self.folder}/ready", "--bind", SERVER_ADDRESS,
            "--port", "443", "--cert", pki.cert, "--key", pki.key]), f"{self.folder}/server.out", env=world.peer_env)
        if not wait_until(lambda: os.path.exists(f"{self.folder}/ready"), 10):
            raise RuntimeError("the update server did not start")
        self.requests = Tail(f"{self.folder}/requests.log")
        self.paths = set()

    def asked(self, path):
        """True once a request for `path` reached the server."""
        self.paths.update(r.get("path") for r in self.requests.records())
        return path in self.paths

    def stop(self):
        return self.process.stop()


class SignallingServer:
    """The server's signalling over WebSocket with TLS (the test CA's
    certificate) on port 8443 of the server's address:
    tests/peers/signalling_server.py."""

    PORT = 8443

    def __init__(self, world, pki):
        self.log = f"{world.work}/signalling-server.log"
        self.process = Process("signalling-server", in_operator_network([
            "/usr/bin/python3", f"{world.peers}/signalling_server.py", "serve", "--host", SERVER_ADDRESS,
            "--port", str(self.PORT), "--cert", pki.cert, "--key", pki.key, "--log", self.log]),
            f"{world.work}/signalling-server.out", env=world.peer_env, stdout_pipe=True)
        if self.process.readline().strip() != "READY":
            raise RuntimeError("the signalling server did not start")
        self.opened = Tail(self.log)
        self.connections = collections.Counter()

    def device_connections(self, login):
        """How many times the device `login` connected."""
        self.connections.update(r.get("name") for r in self.opened.records() if r.get("event") == "open")
        return self.connections[login]

    def stop(self):
        return self.process.stop()


class QmiModem:
    """The simulated QMI modem behind the real libqmi. Scenarios:
    "autoconnect" registered, packet service connecting once the board has
    set up autoconnect; "connected" connected from the start; "no-service"
    never registered; "drop-and-return" as "autoconnect", then the packet
    service drops DROP_AFTER_S after the board's link to the server came up
    over it and returns DOWN_FOR_S later. The signal changes every 10 s. `packet_service(up)` carries the
    packet service's state to the network."""

    SIGNALS = [-71, -79, -88, -97, -84, -66]
    DROP_AFTER_S = 10
    # Longer than the board's patience with a silent server (five missed
    # heartbeats, about 10 s): the drop surely breaks the flight link, which
    # must then log in again, as after a real outage.
    DOWN_FOR_S = 20

    def __init__(self, world, scenario_name, packet_service):
        self.world = world
        self.scenario_name = scenario_name
        self.packet_service = packet_service
        self.linked_at = self.dropped_at = self.returned_at = None
        self.path = f"{world.work}/qmi-modem.json"
        self.log = f"{world.work}/qmi-modem.log"
        self.scenario = {
            "imei": "490154203237518",
            "registration": 0 if scenario_name == "no-service" else 1,
            "connection": 2 if scenario_name == "connected" else 1,
            "sims": [{"state": 1, "upin": 0}, {"state": 1, "upin": 0}],
            "signal": {"strength": self.SIGNALS[0], "radio": 8},
        }
        write_json(self.path, self.scenario)
        self.process = Process("qmi-modem", [f"{world.build}/tests/peers/qmi-modem/tarvex-fake-qmi-modem",
                                             "--scenario", self.path, "--log", self.log],
                               f"{world.work}/qmi-modem.out", env=world.peer_env, stdout_pipe=True)
        self.device = self.process.readline()
        if not self.device.startswith("/dev/"):
            raise RuntimeError(f"the simulated modem gave no device path: {self.device!r}")
        # libqmi speaks QMI to a device only where its smdpkt entry exists.
        os.makedirs(f"/sys/class/smdpkt/{os.path.basename(self.device)}", exist_ok=True)
        threading.Thread(target=self._drain, daemon=True).start()
        self.connected_at = None
        self.log_tail = Tail(self.log)
        self.requests = set()

    def _drain(self):
        while self.process.running():
            if not self.process.popen.stdout.readline():
                return

    def asked(self, name):
        """True once the board sent the request `name` ("SERVICE.Message")."""
        self.requests.update(f"{r.get('service')}.{r.get('message')}" for r in self.log_tail.records())
        return name in self.requests

    def tick(self, elapsed, linked):
        """Called every second (`linked()`: whether the board has logged in
        and checked for updates, asked only while the drop still waits for
        it):
        the signal moves on, and the packet service comes up a few seconds
        after the board asked for autoconnect."""
        changed = False
        signal = self.SIGNALS[int(elapsed // 10) % len(self.SIGNALS)]
        if self.scenario["signal"]["strength"] != signal:
            self.scenario["signal"]["strength"] = signal
            changed = True
        if self.scenario_name in ("autoconnect", "drop-and-return") and self.connected_at is None:
            if self.asked("WDS.SetAutoconnectSettings"):
                self.connected_at = elapsed + 3
        if self.connected_at is not None and self.scenario["connection"] != 2 and self.dropped_at is None:
            if elapsed >= self.connected_at:
                self.scenario["connection"] = 2
                changed = True
        if self.scenario_name == "drop-and-return" and self.linked_at is None and linked():
            self.linked_at = elapsed
        if self.scenario_name == "drop-and-return" and self.linked_at is not None:
            if self.dropped_at is None and elapsed >= self.linked_at + self.DROP_AFTER_S:
                self.dropped_at = elapsed
                self.scenario["connection"] = 1
                self.packet_service(False)
                changed = True
            elif self.returned_at is None and self.dropped_at is not None and \
                    elapsed >= self.dropped_at + self.DOWN_FOR_S:
                self.returned_at = elapsed
                self.scenario["connection"] = 2
                self.packet_service(True)
                changed = True
        if changed:
            write_json(self.path, self.scenario)
            self.process.popen.send_signal(1)  # SIGHUP: read the scenario again

    def signal(self):
        return self.scenario["signal"]["strength"]

    def stop(self):
        return self.process.stop()


class AtModem:
    """The modem's AT port for pellary at the board's "/dev/ttyUSB2"; `count`
    SMS arrive during the run, 2 s apart, each in a slot of the SIM's
    message storage."""

    CAPACITY = 30  # the message slots of a common SIM
    TEXTS = ["Welcome to the network", "Your data plan is active", "Balance: 12.50 EUR"]

    def __init__(self, world, link, count=3):
        self.link = link
        self.events = Tail(f"{world.work}/at-modem.events")
        self.notices = 0
        self.texts = self.TEXTS[:count] + [f"Message {i + 1} from the network" for i in range(len(self.TEXTS), count)]
        scenario = {"notices": [
            {"after": "AT+CMGD=0,2", "delay_ms": 4000 + 2000 * i, "text": f"+CMTI: \"SM\",{i + 1}",
             "store": {"index": i + 1, "stat": 0, "pdu": pdu}}
            for i, pdu in enumerate(deliver_pdus(self.texts))]}
        write_json(f"{world.work}/at-modem.json", scenario)
        self.process = Process("at-modem", ["/usr/bin/python3", f"{world.peers}/at_modem.py",
                                            f"{world.work}/at-modem.json", self.events.path],
                               f"{world.work}/at-modem.out", env=world.peer_env, stdout_pipe=True)
        path = self.process.readline()
        if not path.startswith("/dev/pts/"):
            raise RuntimeError(f"the AT modem gave no terminal: {path!r}")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(path, link)

    def arrived(self):
        """The texts whose arrival the modem has announced so far."""
        self.notices += sum(1 for e in self.events.records() if "notice" in e)
        return self.texts[:self.notices]

    def stop(self):
        return self.process.stop()


def deliver_pdus(texts):
    """SMS-DELIVER PDUs made by python3-gammu, an encoder independent of
    pellary's decoder."""
    import datetime

    import gammu
    pdus = []
    for text in texts:
        sms = {"Type": "Deliver", "Number": "+4915112345678", "Text": text, "Coding": "Default_No_Compression",
               "SMSC": {"Number": "+491710760000", "Location": 0}, "DateTime": datetime.datetime.now(),
               "SMSCDateTime": datetime.datetime.now(), "Folder": 1, "InboxFolder": 1, "State": "UnRead",
               "Memory": "SM", "Location": 1, "Class": -1}
        pdus.append(gammu.EncodePDU(sms, "Deliver").hex().upper())
    return pdus


class IpCamera:
    """An IP camera: GStreamer's RTSP server with a live H.264 test picture,
    which the board's RTSP restreamer script reads."""

    URL = "rtsp://127.0.0.1:8554/live"

    def __init__(self, world):
        self.process = Process("camera", ["/usr/bin/python3", f"{world.peers}/camera/rtsp_server.py", "--port",
                                          "8554", "--path", "/live", "--size", "640x480", "--rate", "25"],
                               f"{world.work}/camera.out", env=world.peer_env, stdout_pipe=True)
        if self.process.readline().strip() != "ready":
            raise RuntimeError("the IP camera did not start")

    def stop(self):
        return self.process.stop()


VIEWER_PATH = "/scripts/simulation/viewer.html"


def viewer_url(address, page_port, relay_port, login, extra=""):
    """The viewer page served on `address`:`page_port`, joining the relay
    on `address`:`relay_port` as the ground station of the device `login`;
    `extra` adds query parameters ("&name=value...")."""
    relay = f"wss://{address}:{relay_port}/connect?name=GS{login}&partnerName={login}"
    return f"http://{address}:{page_port}{VIEWER_PATH}?ws={quote(relay, safe='')}{extra}"


class ViewerPage:
    """The viewer page on http://0.0.0.0:PORT/scripts/simulation/viewer.html
    of the board's network, and the signalling script it loads from
    tests/peers: these two files of the source tree alone (its port reaches
    the host: not its .git, not the run's logs), anything else 404."""

    FILES = (VIEWER_PATH, "/tests/peers/viewer_signalling.js")

    def __init__(self, port, source):
        self.port = port
        handler = functools.partial(PageHandler, directory=source, served=self.FILES)
        self.httpd = PageServer(("0.0.0.0", port), handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()


class TurnServer:
    """coturn in the board's network, for a browser on the host: WebRTC
    media needs a UDP path into this namespace, which the host has not, so
    the browser reaches this TURN server over TCP through a forwarded port
    and relays from 10.77.0.1 (the board's end of rv0, one of the addresses
    its ICE candidates carry). The user and password are made for this run."""

    PORT = 3478
    REALM = "tarvex.simulation"
    RELAY_ADDRESS = "10.77.0.1"

    def __init__(self, world):
        self.user = "viewer-" + secrets.token_hex(4)
        self.password = secrets.token_urlsafe(12)
        self.process = Process("turn-server", [
            "turnserver", "-n", "-v", "--listening-ip=127.0.0.1", f"--listening-port={self.PORT}",
            f"--relay-ip={self.RELAY_ADDRESS}", "--lt-cred-mech", f"--user={self.user}:{self.password}",
            f"--realm={self.REALM}", "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout",
            "--min-port=49152", "--max-port=49200"], f"{world.work}/turn-server.out", env=world.peer_env)
        if not wait_until(lambda: tcp_listening(self.PORT), 10):
            raise RuntimeError("the TURN server does not listen")

    def stop(self):
        return self.process.stop()


class PageServer(http.server.ThreadingHTTPServer):
    """A request whose client went away (or whose connection the end of the
    run closed, a request still half sent) ends quietly, without the
    traceback the server prints for a failed request."""

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class PageHandler(http.server.SimpleHTTPRequestHandler):
    """The files `served` (paths of the URL, below `directory`), quietly."""

    def __init__(self, *args, served, **kwargs):
        self.served = served
        super().__init__(*args, **kwargs)

    def send_head(self):
        if urlsplit(self.path).path not in self.served:
            self.send_error(HTTPStatus.NOT_FOUND)
            return None
        return super().send_head()

    def log_message(self, *args):
        pass


class ViewerReports:
    """What the viewer page reports on its console ("VIEWER ..." lines),
    kept as figures (the counts of its FRAMES reports over the whole run and
    when each last grew, the words of WATCHED it said), not as lines: a run
    may last hours. The lines wait in `unwritten` until the run's viewer.log
    takes them."""

    # The words said() answers for.
    WATCHED = ("CAMERA none",)

    def __init__(self):
        self.unwritten = collections.deque()
        self.said_words = set()
        self.frames = (0, 0)  # video and telemetry, one tuple: another thread reads it
        # When (time.monotonic()) the video and the telemetry counts last grew.
        self.moved = (None, None)
        # The page counts anew in each session it asks for (a count it
        # reports below its last one is a new session's): the last count
        # reported, and the sum of the sessions' before it.
        self.reported = (0, 0)
        self.earlier = (0, 0)

    def take(self, line, now):
        """One line of the browser's output, read at `now` (time.monotonic())."""
        at = line.find("VIEWER ")
        if at < 0:
            return
        line = line[at + 7:]
        end = line.find('", source')
        line = line[:end] if end >= 0 else line.strip()
        self.unwritten.append(line)
        self.said_words.update(word for word in self.WATCHED if line.startswith(word))
        if not line.startswith("FRAMES"):
            return
        try:
            fields = dict(part.split("=", 1) for part in line.split()[1:])
            reported = int(fields.get("video", 0)), int(fields.get("telemetry", 0))
        except ValueError:
            return
        # A session's frames decoded before it ended stay counted: the run's
        # figure is every session's, not the last one's.
        self.earlier = tuple(earlier + last if new < last else earlier
                             for new, last, earlier in zip(reported, self.reported, self.earlier))
        self.reported = reported
        frames = tuple(earlier + new for earlier, new in zip(self.earlier, reported))
        self.moved = tuple(now if new > old else moved for new, old, moved in zip(frames, self.frames, self.moved))
        self.frames = frames

    def said(self, word):
        """True once the page reported a line starting with `word` (one of
        WATCHED)."""
        assert word in self.WATCHED, word
        return word in self.said_words

    def figures(self):
        """Video frames decoded and telemetry frames in the whole run, every
        session of the page's counted."""
        return self.frames

    def last_moved(self):
        """When (time.monotonic()) the video and the telemetry counts last
        grew; None for one that never did."""
        return self.moved


class ChromiumViewer(ViewerReports):
    """Headless chromium in a network namespace of its own (it skips
    loopback candidates), joined to the board by the veth pair rv0/rv1,
    playing the viewer page with the sticks moving by themselves, or, with
    `watch`, only watching (the sticks left to the user's viewer). Its
    sticks carry STICKS_MARK on channel 10 (the page's mark=1), which tells
    them from a person's page's at the flight controller."""

    STICKS_MARK = 1999

    def __init__(self, world, page_port, relay_port, camera="ip", watch=False):
        super().__init__()
        profile = f"{world.work}/chromium-profile"
        os.makedirs(profile, exist_ok=True)
        page = viewer_url("10.77.0.1", page_port, relay_port, world.device_login,
                          ("&watch=1" if watch else "&auto=1") + ("&camera=none" if camera == "none" else "")
                          + "&mark=1")
        command = (
            "for i in $(seq 200); do ip -4 addr show dev rv1 2>/dev/null | grep -q 10.77.0.2 && break; sleep 0.05; "
            f"done; HOME={world.work} exec chromium --headless=new --no-sandbox --disable-gpu --disable-quic "
            "--no-first-run --disable-background-networking --disable-component-update --disable-sync "
            "--ignore-certificate-errors --autoplay-policy=no-user-gesture-required "
            "--disable-features=WebRtcHideLocalIpsWithMdns "
            f"--user-data-dir={profile} --enable-logging=stderr --v=0 '{page}' 2>&1")
        self.process = Process("viewer", ["unshare", "--net", "--", "sh", "-c", command],
                               f"{world.work}/viewer.out", env=world.peer_env, stdout_pipe=True)
        own = os.readlink("/proc/self/ns/net")
        if not wait_until(lambda: os.readlink(f"/proc/{self.process.pid}/ns/net") != own, 5, 0.01):
            raise RuntimeError("the viewer has no network namespace of its own")
        run(f"ip link set rv1 netns {self.process.pid}")
        run(f"nsenter -t {self.process.pid} -n sh -c 'ip addr add 10.77.0.2/24 dev rv1 && ip link set rv1 up "
            "&& ip link set lo up'")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            raw = self.process.popen.stdout.readline()
            if not raw:
                return
            self.take(raw.decode(errors="replace"), time.monotonic())

    def stop(self):
        return self.process.stop()
