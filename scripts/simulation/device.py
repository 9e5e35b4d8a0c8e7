#!/usr/bin/python3
"""The whole aircraft-side system on this machine: the five programs started
by their init scripts in the board's order, every missing piece of hardware
and every remote party played by the peers of tests/peers.

Runs inside tarvex-sandbox (scripts/run.sh starts it so):
  tarvex-sandbox --root DIR --net --tmpfs /sys/class --tmpfs /etc/udhcpc \
      --overlay /dev --devpts -- /usr/bin/python3 scripts/simulation/device.py --build BUILD \
      --host-net /proc/self/fd/N     (N: the host's network, opened before the sandbox)

Prints what to look at and keeps it current; Ctrl-C (or the end of --for
SECONDS) stops every program by its init script and prints their exit codes;
--for also prints the figures that show the system worked and exits non-zero
when one is missing.
"""
import argparse
import os
import shutil
import signal
import sys
import time
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import parties  # noqa: E402
from forwarding import HostForwards, same_namespace  # noqa: E402
from board import AT_PORT, MAVLINK_PORT, SERVER_ADDRESS, SERVICES, Board, Network  # noqa: E402
from processes import Process, read_file, run  # noqa: E402
from report import Report  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VIEWER_PORT = 8080
RELAY_PORT = 8090
GROUND_STATION_PORT = 9020
GRACE_S = 30


class World:
    """Where things are, shared by the board and the parties."""

    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.peers = f"{SOURCE}/tests/peers"
        self.out = os.path.abspath(args.out or f"{self.build}/simulation")
        self.panel = f"{self.out}/panel"
        self.logs = f"{self.out}/logs"
        self.work = "/tmp/simulation"
        self.device_login = "dev42"
        self.sanitizer_runtime = args.sanitizer_runtime
        self.signalling_url = f"wss://{SERVER_ADDRESS}:{parties.SignallingServer.PORT}/device"
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        self.peer_env = env
        for folder in (self.work, self.panel, self.logs):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder with the programs and the test peers")
    parser.add_argument("--out", help="folder for the logs and the screen (default BUILD/simulation)")
    parser.add_argument("--for", dest="seconds", type=float, help="run this long, then print the summary")
    parser.add_argument("--camera", choices=["ip", "none"], default="ip",
                        help="ip: an RTSP camera read by the RTSP restreamer script; none: no camera")
    parser.add_argument("--modem", choices=["autoconnect", "connected", "no-service", "drop-and-return"],
                        default="autoconnect",
                        help="the QMI modem's scenario (drop-and-return: the packet service drops "
                        f"{parties.QmiModem.DROP_AFTER_S} s after the board logged in and checked for updates, for "
                        f"{parties.QmiModem.DOWN_FOR_S} s)")
    parser.add_argument("--viewer", choices=["sticks", "watch", "none"], default="sticks",
                        help="the built-in viewer: sweeps the roll stick, only watches, or none (leave the "
                        "controls to your own viewer)")
    parser.add_argument("--ground-station", choices=["builtin", "none"], default="builtin",
                        help="none: no built-in ground station on 9020, leave it to your own")
    parser.add_argument("--host-net", help="the host's network namespace (e.g. /proc/self/fd/N, opened before "
                        "the sandbox): the viewer page, the relay and the ground-station port are forwarded to "
                        "free loopback ports there")
    parser.add_argument("--update", action="store_true",
                        help="the update server offers one newer package (default: nothing newer)")
    parser.add_argument("--sms", type=int, default=3, choices=range(0, 4), help="SMS arriving during the run")
    parser.add_argument("--sanitizer-runtime", help="preloaded first (a sanitizer build's programs)")
    return parser.parse_args()


class Simulation:
    def __init__(self, args):
        self.args = args
        self.world = World(args)
        self.parties = []
        self.stopping = False
        self.pellary = None
        self.viewer = None
        self.board = None
        self.stopped = False

    def keep(self, party):
        self.parties.append(party)
        return party

    def start(self):
        w = self.world
        say("setting up the board's network, hardware and remote parties")
        self.network = Network(w)
        self.forwards = None
        if self.args.host_net and not same_namespace(self.args.host_net):
            self.forwards = HostForwards(self.args.host_net, {
                "page": ("tcp", VIEWER_PORT), "relay": ("tcp", RELAY_PORT), "ground station": ("udp", GROUND_STATION_PORT)})
        pki = parties.TestPki(f"{w.work}/pki")
        self.signalling = self.keep(parties.SignallingServer(w, pki))
        self.update_server = self.keep(parties.UpdateServer(w, pki, w.signalling_url, self.args.update))
        self.server = self.keep(parties.MavlinkServer(w))
        camera_url = ""
        if self.args.camera == "ip":
            camera_url = self.keep(parties.IpCamera(w)).URL
        self.modem = self.keep(parties.QmiModem(w, self.args.modem, lambda up: self.report.packet_service(up)))
        self.fc = self.keep(parties.FlightController(w, MAVLINK_PORT, 600))
        self.at_modem = self.keep(parties.AtModem(w, AT_PORT, self.args.sms))
        self.board = Board(w, self.modem.device, camera_url, "IP")
        self.page = parties.ViewerPage(VIEWER_PORT, SOURCE)
        self.report = Report(self)

        say("starting the board: init scripts in order")
        self.booted = time.monotonic()
        self.board.boot()
        # pellary has no service of its own: the board's scripts start it.
        self.pellary = Process("pellary", ["/usr/bin/pellary"], "/var/log/pellary.out", env=self.board_env())
        self.ground_station = None
        if self.args.ground_station == "builtin":
            self.ground_station = self.keep(parties.GroundStation(w))
        self.print_what_to_look_at()

    def board_env(self):
        env = dict(self.world.peer_env)
        for line in read_file("/etc/default/tarvex-board").splitlines():
            if line.startswith("export "):
                key, value = line[7:].split("=", 1)
                env[key] = value.strip("'")
        return env

    def start_viewer(self):
        """Headless chromium joins once ravelcast's relay listens."""
        if self.viewer is None and self.args.viewer != "none" and self.report.relay_listening():
            self.viewer = parties.ChromiumViewer(self.world, VIEWER_PORT, watch=self.args.viewer == "watch")
            self.keep(self.viewer)

    def print_what_to_look_at(self):
        w = self.world
        ns = f"/proc/{os.getpid()}/ns/net"
        relay_path = f"/connect?name=GS{w.device_login}&partnerName={w.device_login}"
        page_url = f"http://127.0.0.1:{VIEWER_PORT}{parties.VIEWER_PATH}?ws="
        inside = page_url + quote(f"wss://127.0.0.1:{RELAY_PORT}{relay_path}", safe="")
        if self.forwards:
            # The page's relay URL names the host's port of the relay.
            page_url = f"http://127.0.0.1:{self.forwards.port('page')}{parties.VIEWER_PATH}?ws="
            relay = f"wss://127.0.0.1:{self.forwards.port('relay')}{relay_path}"
            gs = self.forwards.port("ground station")
            reach = f"""  viewer page     {page_url}{quote(relay, safe='')}
                  e.g.: chromium --ignore-certificate-errors '<that URL>' (the relay's certificate is the
                  board's own, self-signed); add &auto=1 to sweep the roll stick. Video and telemetry
                  come over WebRTC from the board's addresses: for them open the page inside, e.g.
                  nsenter --net={ns} chromium --no-sandbox --ignore-certificate-errors '{inside}'
  ground station  UDP 127.0.0.1:{gs}, e.g.: mavproxy.py --master=udpout:127.0.0.1:{gs}
                  (QGroundControl: Application Settings > Comm Links > UDP, server 127.0.0.1:{gs})
  host ports      page {self.forwards.port('page')}/tcp  relay {self.forwards.port('relay')}/tcp  \
ground station {gs}/udp  (forwarded to the board's {VIEWER_PORT}, {RELAY_PORT}, {GROUND_STATION_PORT})"""
        else:
            reach = f"""  viewer page     {inside}
                  e.g.: nsenter --net={ns} chromium --no-sandbox --ignore-certificate-errors '<that URL>'
                  (the relay's certificate is the board's own, self-signed)
  ground station  UDP 127.0.0.1:{GROUND_STATION_PORT}, e.g.: \
nsenter --net={ns} mavproxy.py --master=udpout:127.0.0.1:{GROUND_STATION_PORT}"""
        print(f"""
What to look at (the board's network is the sandbox's own: enter it with nsenter --net={ns}):
  status screen   {w.panel}/i2c-0-3c.png  (redrawn with every frame; the LED and SIM module beside it)
{reach}
  server          {SERVER_ADDRESS} (login and MAVLink UDP 10000, signalling 8443, update API 443), in the
                  operator's network behind wwan0: reached only while the modem's packet service is up
  logs            {w.logs}/  (tarvex.log, tarvex-connect.log, ravelcast.log, tarvex-updater.log, pellary.log)
Ctrl-C stops everything.
""", flush=True)

    def mirror_logs(self):
        if os.path.exists("/run/init-calls.log"):
            shutil.copy("/run/init-calls.log", f"{self.world.logs}/init-calls.log")
        for folder in ("/opt/tarvex", "/var/log"):
            for name in os.listdir(folder):
                if name.endswith((".log", ".out")):
                    try:
                        shutil.copy(f"{folder}/{name}", f"{self.world.logs}/{name}")
                    except OSError:
                        pass

    def run(self):
        """Until Ctrl-C, or for --for SECONDS; a figure still missing then
        gets up to GRACE_S more (a loaded machine starts the viewer late)."""
        end = self.booted + self.args.seconds if self.args.seconds else None
        last_status = 0
        while not self.stopping:
            if end is not None and time.monotonic() >= end:
                if time.monotonic() >= end + GRACE_S or self.report.all_shown():
                    break
            elapsed = time.monotonic() - self.booted
            self.modem.tick(elapsed, self.report.server_linked())
            self.report.follow_packet_service(elapsed)
            self.start_viewer()
            self.mirror_logs()
            if elapsed - last_status >= 5:
                last_status = elapsed
                say(self.report.status_line(elapsed))
            time.sleep(1)

    def stop(self):
        self.stopped = True
        say("stopping: each program by its init script (pellary by its signal)")
        if self.viewer:
            self.viewer.stop()
        took = self.board.stop_services()
        start = time.monotonic()
        pellary_code = self.pellary.stop(timeout=6) if self.pellary else None
        took["pellary"] = time.monotonic() - start
        self.mirror_logs()
        codes = {name: Board.exit_code(name) for name, p in SERVICES.items() if p}
        # A process ended by a signal shows as 128 + the signal, as a shell has it.
        codes["pellary"] = 128 - pellary_code if pellary_code is not None and pellary_code < 0 else pellary_code
        for name, code in codes.items():
            shown = "not run" if code is None else str(code)
            print(f"  {name:28} exit code {shown:>4}   stop took {took.get(name, 0):.1f} s", flush=True)
        return codes

    def finish(self):
        if self.board and not self.stopped:
            self.stop()
        if self.viewer:
            self.viewer.stop()
        for party in reversed(self.parties):
            try:
                party.stop()
            except Exception:  # noqa: BLE001 - every party gets its stop
                pass
        if getattr(self, "page", None):
            self.page.stop()
        if getattr(self, "forwards", None):
            self.forwards.stop()
        if getattr(self, "network", None):
            self.network.stop()
        sweep()


def sweep():
    """Ends whatever still runs in this sandbox (its mount namespace) but
    this process and those that started it: a tool a program left behind
    must not outlive the simulation."""
    own = os.readlink("/proc/self/ns/mnt")
    spared = set()
    pid = os.getpid()
    while pid > 1:
        spared.add(pid)
        pid = int(read_file(f"/proc/{pid}/stat", "0 (gone) X 0").rsplit(")", 1)[-1].split()[1])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) in spared:
            continue
        try:
            if os.readlink(f"/proc/{pid}/ns/mnt") == own:
                name = read_file(f"/proc/{pid}/comm").strip()
                os.kill(int(pid), signal.SIGKILL)
                say(f"ended {name} ({pid}), left running")
        except OSError:
            pass


def say(text):
    print(f"[simulation {time.strftime('%H:%M:%S')}] {text}", flush=True)


def check_sandbox():
    """The sandbox's private paths this script changes: it must never touch
    the host's."""
    if not os.environ.get("TARVEX_SANDBOX"):
        sys.exit("device.py runs inside tarvex-sandbox: start it with scripts/run.sh")
    mounts = {}
    for line in read_file("/proc/self/mounts").splitlines():
        fields = line.split()
        mounts[fields[1]] = fields[2]
    wanted = {"/dev": "overlay", "/sys/class": "tmpfs", "/etc/udhcpc": "tmpfs", "/dev/pts": "devpts"}
    missing = [f"{path} ({kind})" for path, kind in wanted.items() if mounts.get(path) != kind]
    # A network namespace of the sandbox's own starts with loopback alone.
    if len(run("ip -o link show", check=False).splitlines()) != 1:
        missing.append("--net")
    if missing:
        sys.exit("device.py needs the sandbox options --net --tmpfs /sys/class --tmpfs /etc/udhcpc "
                 "--overlay /dev --devpts (see scripts/run.sh); missing: " + ", ".join(missing))


def main():
    args = parse()
    check_sandbox()
    sim = Simulation(args)

    def on_signal(number, frame):
        sim.stopping = True
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    ok = True
    try:
        sim.start()
        sim.run()
    except Exception as error:  # noqa: BLE001 - reported, then everything stops
        say(f"the simulation failed: {error}")
        ok = False
    try:
        if not getattr(sim, "report", None):
            return
        figures = sim.report.collect()
        sim.stop()
        if args.seconds and ok:
            ok = sim.report.print_summary(figures)
    finally:
        sim.finish()
        sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
