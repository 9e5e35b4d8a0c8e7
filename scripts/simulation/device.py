#!/usr/bin/python3
"""The whole aircraft-side system on this machine: the five programs started
by their init scripts in the board's order, every missing piece of hardware
and every remote party played by the peers of tests/peers.

Runs inside tarvex-sandbox, in a PID namespace of its own so that nothing
it starts outlives it (scripts/run.sh starts it so):
  tarvex-sandbox --fresh-root /tmp/tarvex-simulation.XXXXXX --pid --net --tmpfs /sys/class \
      --tmpfs /etc/udhcpc --overlay /dev --devpts -- /usr/bin/python3 scripts/simulation/device.py --build BUILD \
      --host-net /proc/self/fd/N     (N: the host's network, opened before the sandbox and inherited)

Prints what to look at and keeps it current; Ctrl-C (or the end of --for
SECONDS) stops every program by its init script and prints their exit codes;
--for also prints the figures that show the system worked and exits non-zero
when one is missing, or with 128 + the signal when one stops it before its time.
"""
import signal
import sys


def stop_before_start(number, frame):
    """Until the simulation takes its stop signals over, one of them ends
    this script quietly, as the signal would (run.sh then goes no further):
    nothing is started yet."""
    sys.exit(128 + number)


for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, stop_before_start)

import argparse  # noqa: E402
import fcntl  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from urllib.parse import quote  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import parties  # noqa: E402
from forwarding import HostForwards  # noqa: E402
from board import (AT_PORT, GROUND_STATION_PORT, MAVLINK_PORT, RELAY_PORT, SERVER_ADDRESS,  # noqa: E402
                   SERVICES, Board, Network)
from processes import LogMirror, Process, at_once, read_file, run, together  # noqa: E402
from report import Report  # noqa: E402
from storage import Storage  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VIEWER_PORT = 8080
# A figure still missing at the end of --for gets this long to show up; the
# tests give their runs more (TARVEX_RUN_GRACE, seconds), so that a loaded
# machine's late start-up lengthens a run instead of failing it.
GRACE_S = float(os.environ.get("TARVEX_RUN_GRACE") or 30)


class World:
    """Where things are, shared by the board and the parties."""

    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.peers = f"{SOURCE}/tests/peers"
        self.out, self.out_lock = claim_output(args.out, f"{self.build}/simulation")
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


def claim_output(wanted, default):
    """The output folder and the lock that keeps it this run's: the one
    asked for, refused while another run writes it; by default BUILD/simulation,
    or the first of BUILD/simulation-2, -3, ... no other run holds."""
    candidates = [wanted] if wanted else [default] + [f"{default}-{n}" for n in range(2, 100)]
    for folder in map(os.path.abspath, candidates):
        os.makedirs(folder, exist_ok=True)
        lock = open(f"{folder}/run.lock", "a+")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            lock.seek(0)
            holder = lock.read().strip() or "another run"
            lock.close()
            if wanted:
                sys.exit(f"{folder} is the output of a run still going ({holder}): give another --out")
            say(f"{folder} is the output of a run still going ({holder}): this run writes the next free folder")
            continue
        lock.truncate(0)
        lock.write(f"scripts/run.sh, sandbox pid {os.environ.get('TARVEX_SANDBOX_PID', os.getpid())}\n")
        lock.flush()
        return folder, lock
    sys.exit(f"every output folder {default}-N is in use: give --out")


def sms_count(text):
    count = int(text) if text.isdigit() else -1
    if not 0 <= count <= parties.AtModem.CAPACITY:
        raise argparse.ArgumentTypeError(f"{text} is not a count from 0 to {parties.AtModem.CAPACITY}"
                                         " (what the SIM's message storage holds)")
    return count


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = 0
    # float() also reads "nan", "inf" and 1e999 (inf): no run ends after those.
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text!r} is no finite positive number of seconds")
    return value


def parse():
    parser = argparse.ArgumentParser(
        prog="scripts/run.sh", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Brings the whole aircraft-side system up on this machine (run as root): the five programs\n"
                    "started by their init scripts, every missing piece of hardware and every remote party\n"
                    "simulated. Ctrl-C stops everything.")
    parser.add_argument("--for", dest="seconds", type=seconds, metavar="SECONDS",
                        help="run this long (a finite positive number), then print the summary (non-zero exit when a "
                             "figure is missing; 128 + the signal when one stops the run before its time)")
    parser.add_argument("--camera", choices=["ip", "none"], default="ip",
                        help="ip: an RTSP camera read by the RTSP restreamer script (default); none: no camera "
                             "answers, the viewer shows no video")
    parser.add_argument("--modem", choices=["autoconnect", "connected", "no-service", "drop-and-return"],
                        default="autoconnect",
                        help="the QMI modem's scenario (default autoconnect; no-service: no packet service, the "
                             "uplink and all behind it expected down; drop-and-return: the packet service drops "
                             f"{parties.QmiModem.DROP_AFTER_S} s after the board logged in and checked for "
                             f"updates, for {parties.QmiModem.DOWN_FOR_S} s)")
    parser.add_argument("--sms", type=sms_count, default=3, metavar="N",
                        help=f"SMS arriving during the run, 2 s apart, from 0 to {parties.AtModem.CAPACITY} "
                             "(default 3)")
    parser.add_argument("--viewer", choices=["sticks", "watch", "none"], default="sticks",
                        help="the built-in viewer: sweeps the roll stick (default), only watches, or none "
                             "(leave the controls to your own viewer)")
    parser.add_argument("--ground-station", choices=["builtin", "none"], default="builtin",
                        help=f"none: no built-in ground station on {GROUND_STATION_PORT}, leave it to your own "
                             "(default builtin)")
    parser.add_argument("--update", action="store_true",
                        help="the update server offers one newer package (default: nothing newer)")
    parser.add_argument("--out", metavar="DIR",
                        help="folder for the logs and the screen (default build/simulation, or the next free "
                             "build/simulation-N while another run writes it)")
    parser.add_argument("--install", action="store_true",
                        help="no simulation: build the programs and install them onto this machine")
    # What scripts/run.sh gives: not the user's to choose.
    parser.add_argument("--build", help=argparse.SUPPRESS)
    parser.add_argument("--sanitizer-runtime", help=argparse.SUPPRESS)
    # The host's network namespace (/proc/self/fd/N, opened before the
    # sandbox): the viewer page, the relay and the ground-station port are
    # forwarded to free loopback ports there.
    parser.add_argument("--host-net", help=argparse.SUPPRESS)
    parser.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.check and not args.build:
        parser.error("device.py is started by scripts/run.sh")
    return args


class Interrupted(Exception):
    """A stop signal during start-up: what is started is stopped, the rest
    is not started."""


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
        self.started = False
        self.mirror = LogMirror()

    def keep(self, party):
        self.parties.append(party)
        return party

    def start(self):
        w = self.world
        say("setting up the board's network, hardware and remote parties")
        self.network = Network(w)
        self.forwards = self.turn = None
        if self.args.host_net:
            self.forwards = HostForwards(self.args.host_net, {
                "page": ("tcp", VIEWER_PORT), "relay": ("tcp", RELAY_PORT), "ground station": ("udp", GROUND_STATION_PORT),
                "turn": ("tcp", parties.TurnServer.PORT)})
            self.turn = self.keep(parties.TurnServer(w))
        pki = parties.TestPki(f"{w.work}/pki")
        self.signalling = self.keep(parties.SignallingServer(w, pki))
        self.update_server = self.keep(parties.UpdateServer(w, pki, w.signalling_url, self.args.update))
        self.server = self.keep(parties.MavlinkServer(w))
        # Without a camera the board keeps its settings: no camera answers there.
        camera_url = parties.IpCamera.URL
        if self.args.camera == "ip":
            self.keep(parties.IpCamera(w))
        self.modem = self.keep(parties.QmiModem(w, self.args.modem, self.packet_service))
        self.fc = self.keep(parties.FlightController(w, MAVLINK_PORT))
        self.at_modem = self.keep(parties.AtModem(w, AT_PORT, self.args.sms))
        # A test's way to have the viewer ask before the camera's stream
        # description exists (see scripts/run.sh): no option of the user's.
        late_stream = os.environ.get("TARVEX_RUN_LATE_STREAM") == "1"
        # A test's way to make every board program slow to end (see
        # scripts/run.sh), as on a loaded machine: no option of the user's.
        self.board = Board(w, self.modem.device, camera_url, "IP", late_stream, slow_stop_seconds())
        self.storage = Storage(w)
        self.page = parties.ViewerPage(VIEWER_PORT, SOURCE)
        self.report = Report(self)

        say("starting the board: init scripts in order")
        self.booted = time.monotonic()
        self.board.boot()
        # pellary has no service of its own: the board's scripts start it.
        self.pellary = Process("pellary", self.board.slow_to_stop(["/usr/bin/pellary"]), "/var/log/pellary.out",
                               env=self.board_env())
        self.ground_station = None
        if self.args.ground_station == "builtin":
            self.ground_station = self.keep(parties.GroundStation(w))
        self.started = True
        self.print_what_to_look_at()

    def packet_service(self, up):
        say(f"the modem's packet service {'is back' if up else 'dropped'} ({self.args.modem})")
        self.report.packet_service(up)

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
            self.viewer = parties.ChromiumViewer(self.world, VIEWER_PORT, RELAY_PORT, self.args.camera,
                                                 watch=self.args.viewer == "watch")
            self.keep(self.viewer)

    def print_what_to_look_at(self):
        w = self.world
        # The sandbox's init shares this network; its pid is the one the host sees.
        ns = f"/proc/{os.environ.get('TARVEX_SANDBOX_PID', os.getpid())}/ns/net"
        camera = "&camera=none" if self.args.camera == "none" else ""
        no_camera = "  (no camera: the page says so and shows no video)" if camera else ""
        inside = parties.viewer_url("127.0.0.1", VIEWER_PORT, RELAY_PORT, w.device_login, camera)
        if self.forwards:
            gs = self.forwards.port("ground station")
            turn_port = self.forwards.port("turn")
            # Video and the data channels reach the host's browser through
            # the TURN server, over TCP on its forwarded port.
            turn = (f"&turn=127.0.0.1:{turn_port}&turnuser={quote(self.turn.user, safe='')}"
                    f"&turnpass={quote(self.turn.password, safe='')}")
            # The page's relay URL names the host's port of the relay.
            page = parties.viewer_url("127.0.0.1", self.forwards.port("page"), self.forwards.port("relay"),
                                      w.device_login, turn + camera)
            reach = f"""  viewer page     {page}{no_camera}
                  e.g.: chromium --ignore-certificate-errors '<that URL>' (the relay's certificate is the
                  board's own, self-signed); add &auto=1 to sweep the roll stick. Video and telemetry
                  come over WebRTC relayed by the run's TURN server (its user and password are in the URL)
  ground station  UDP 127.0.0.1:{gs}, e.g.: mavproxy.py --master=udpout:127.0.0.1:{gs}
                  (QGroundControl: Application Settings > Comm Links > UDP, server 127.0.0.1:{gs})
  host ports      page {self.forwards.port('page')}/tcp  relay {self.forwards.port('relay')}/tcp  \
ground station {gs}/udp  turn {turn_port}/tcp  (forwarded to the board's {VIEWER_PORT}, {RELAY_PORT}, \
{GROUND_STATION_PORT}, {parties.TurnServer.PORT})"""
        else:
            reach = f"""  viewer page     {inside}{no_camera}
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
        """Brings the copies in the output folder up to date, every second:
        each copy gets only what its log gained since (the logs grow all
        run long: copying them whole would cost more every minute)."""
        self.mirror.copy("/run/init-calls.log", f"{self.world.logs}/init-calls.log")
        # What the viewer page in headless chromium reported.
        if self.viewer:
            lines = []
            while self.viewer.unwritten:
                lines.append(self.viewer.unwritten.popleft() + "\n")
            if lines:
                with open(f"{self.world.logs}/viewer.log", "a") as f:
                    f.write("".join(lines))
        for folder in ("/opt/tarvex", "/var/log"):
            for name in os.listdir(folder):
                if name.endswith((".log", ".out")):
                    self.mirror.copy(f"{folder}/{name}", f"{self.world.logs}/{name}")

    def run(self):
        """Until Ctrl-C, or for --for SECONDS; a figure still missing then
        gets up to GRACE_S more (a loaded machine starts the viewer late).
        True when the run lasted its time, not stopped before."""
        end = self.booted + self.args.seconds if self.args.seconds else None
        last_status = 0
        while not self.stopping:
            if end is not None and time.monotonic() >= end:
                if time.monotonic() >= end + GRACE_S or self.report.all_shown():
                    return True
            elapsed = time.monotonic() - self.booted
            self.modem.tick(elapsed, self.report.server_linked)
            self.report.follow_packet_service(elapsed)
            self.start_viewer()
            self.mirror_logs()
            if elapsed - last_status >= 5:
                last_status = elapsed
                say(self.report.status_line(elapsed))
            time.sleep(1)
        return False

    def stop(self):
        """Every program stopped, together where the board's order allows
        (see Board.stop_services). Each program's exit code is printed as
        soon as its stop is over: a second Ctrl-C, which ends the run at
        once, leaves on screen what the stop did until then."""
        self.stopped = True
        say("stopping: each program by its init script (pellary by its signal)")
        # The viewer is no program of the board: it ends alongside.
        viewer = together(self.viewer.stop) if self.viewer else None
        codes = {}
        printing = threading.Lock()

        def stopped(name, code, took):
            shown = "not run" if code is None else str(code)
            with printing:
                codes[name] = code
                print(f"  {name:28} exit code {shown:>4}   stop took {took:.1f} s", flush=True)

        def stop_pellary():
            code = self.pellary.stop(timeout=6) if self.pellary else None
            # A process ended by a signal shows as 128 + the signal, as a shell has it.
            return 128 - code if code is not None and code < 0 else code

        self.board.stop_services(stopped, alongside={"pellary": stop_pellary})
        if viewer:
            viewer.join()
        try:
            self.mirror_logs()
        except OSError as error:
            say(f"the logs could not be copied: {error}")
        return codes

    def finish(self):
        if self.board and not self.stopped:
            self.stop()
        if self.viewer:
            self.viewer.stop()
        at_once(party.stop for party in self.parties)
        if getattr(self, "page", None):
            self.page.stop()
        if getattr(self, "forwards", None):
            self.forwards.stop()
        if getattr(self, "network", None):
            self.network.stop()
        if getattr(self, "storage", None):
            self.storage.stop()
        sweep()


def slow_stop_seconds():
    """TARVEX_RUN_SLOW_STOP's seconds, or None."""
    text = os.environ.get("TARVEX_RUN_SLOW_STOP")
    return seconds(text) if text else None


def sweep():
    """Ends whatever still runs in this sandbox (its mount namespace) but
    this process and the sandbox's init, its parent (check_sandbox() saw
    to that): a tool a program left behind must not outlive the simulation."""
    own = os.readlink("/proc/self/ns/mnt")
    spared = {1, os.getpid()}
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


class ClosedTerminalProof:
    """Standard output that outlives its terminal: once the terminal is
    closed, writing fails, and the stop must go on all the same."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        try:
            return self.stream.write(text)
        except OSError:
            return len(text)

    def flush(self):
        try:
            self.stream.flush()
        except OSError:
            pass

    def __getattr__(self, name):
        return getattr(self.stream, name)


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
    # Everything started here must end with the run: the sandbox's init is PID 1.
    if os.getppid() != 1 or not os.environ.get("TARVEX_SANDBOX_PID"):
        missing.append("--pid")
    # A network namespace of the sandbox's own starts with loopback alone.
    if len(run("ip -o link show", check=False).splitlines()) != 1:
        missing.append("--net")
    if missing:
        sys.exit("device.py needs the sandbox options --pid --net --tmpfs /sys/class --tmpfs /etc/udhcpc "
                 "--overlay /dev --devpts (see scripts/run.sh); missing: " + ", ".join(missing))


def main():
    args = parse()
    if args.check:
        return
    sys.stdout = ClosedTerminalProof(sys.stdout)
    sys.stderr = ClosedTerminalProof(sys.stderr)
    check_sandbox()
    sim = None
    say("starting (Ctrl-C stops it at any moment)")

    # Only start-up is left by an exception: once it is over, however it
    # ended, a stop signal must not cut the stop itself short.
    starting = True
    # The first stop signal: a --for run it cuts short is no success.
    stop_signal = None

    def on_signal(number, frame):
        nonlocal starting, stop_signal
        stop_signal = stop_signal or number
        # The same stop may come more than once (the terminal's group and
        # the sandbox's init both pass it on): start-up is left once.
        if sim is not None:
            sim.stopping = True
        if not starting or (sim is not None and sim.started):
            return
        starting = False
        raise Interrupted()
    # Ctrl-C, kill, and the terminal closed (tmux kill-session) alike.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)

    ok = True
    lasted = False
    try:
        try:
            sim = Simulation(args)
            sim.start()
            lasted = sim.run()
        finally:
            starting = False
    except Interrupted:
        say("stopped during start-up: what was started is stopped, the rest is not started")
    except Exception as error:  # noqa: BLE001 - reported, then everything stops
        say(f"the simulation failed: {error}")
        ok = False
    try:
        if sim is None:
            return
        if not sim.started:
            # Start-up did not finish: no figures, but what runs is stopped.
            if sim.board:
                sim.stop()
            return
        try:
            figures = sim.report.collect()
        except Exception as error:  # noqa: BLE001 - reported, and the programs are stopped all the same
            say(f"the figures could not be read: {error}")
            figures, ok = None, False
        sim.stop()
        if args.seconds and ok:
            ok = sim.report.print_summary(figures)
    finally:
        code = 0 if ok else 1
        # A --for run stopped before its time ends as the signal would have
        # ended it (130 after Ctrl-C, as during the build): whoever started it
        # must not read it as a run that showed every figure. Without --for
        # a stop signal is the ordinary end. Told before the clean-up, which
        # changes nothing of it: the record is whole however long that takes.
        if args.seconds and stop_signal and not lasted:
            code = 128 + stop_signal
            say(f"stopped by {signal.Signals(stop_signal).name} before the end of --for {args.seconds:g}: "
                f"exit code {code}")
        if sim is not None:
            sim.finish()
        # A late copy of the stop signal must not end the exit itself.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        sys.exit(code)


if __name__ == "__main__":
    main()
