#!/usr/bin/python3
"""The simulation's report (scripts/simulation/report.py) over logs that grow
as a run's do, written here into a temporary folder: the flight
controller's, the server's and the ground station's JSON-lines logs,
pellary's log and the programs' output.

  simulation_report_check.py growing      the figures, taken after each step
      of growth, equal those of a whole read of the logs so far (the frames'
      bytes compared with everything the flight controller ever sent), and
      each step reads no more than the logs gained since the last (a status
      line of a long run must not cost more than one of a short run)
  simulation_report_check.py last-moved   when the frames relayed to the
      server and the ground station and the viewer's sticks last moved, in
      seconds of the run, from the logs' own times: a stream that stopped
      shows when it stopped however late the report looks
  simulation_report_check.py late-frame   a frame reaching the server long
      after the flight controller sent it counts as changed: the report
      keeps only recent sent frames, and must then fail, never pass wrongly
  simulation_report_check.py summary      runs of 182 s in which one thing
      stops part-way (tarvex frozen, the viewer frozen, the camera's stream
      gone from a page that goes on reporting, ...): each summary line about
      what should flow until the end is ok only when it still flowed in the
      run's last 10 s, with the rates of those seconds, and says when it
      last did; the video count covers every session of the viewer's
  simulation_report_check.py tail         processes.Tail and LogMirror over a
      log that grows, is replaced (rotated) or cut shorter between two looks,
      also while half a line is held

Exit code 0 when every check holds; what differed is printed."""
import json
import math
import os
import re
import sys
import tempfile
import time
from types import SimpleNamespace

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, f"{SOURCE}/scripts/simulation")

import parties  # noqa: E402
import processes  # noqa: E402
import report  # noqa: E402

SMS = ["Welcome to the network", "Your data plan is active", "Balance: 12.50 EUR"]
STEPS = 30
STEP_MS = 20_000  # of the flight controller's clock: the run spans ten minutes
FRAMES_PER_STEP = 300
# What a look may read beside the logs' growth.
SLACK = 8192
# The board's logins by step, each as its tries' times in the step (ms):
# the board sends its login once a second until it is answered, and tries
# closer together than 3 s are one login's.
LOGINS = {2: [[3, 1003, 2003]], 9: [[3]], 16: [[3, 1003], [5003]], 23: [[3]]}
# The programs' output files, and the steps at whose end each one carries a
# sanitizer's line: the report reads every file, whichever comes first.
OUTPUTS = {"_S84tarvex.out": (5, 6, 25), "S80tarvex-connect.out": (8,), "_S83streamer.out": (14, 27)}
# The steps before a program's output appears (the streamer starts late).
OUTPUT_FROM = {"_S83streamer.out": 12}

failures = []


def check(good, text):
    if not good:
        failures.append(text)
        print("FAILED: " + text, flush=True)


def bytes_read():
    """Bytes this process has read so far (any file, any way)."""
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


class Logs:
    """The logs in `folder`, each written a step at a time; the last line of
    a step may be left half written until the next one, as a writer leaves it."""

    def __init__(self, folder):
        self.folder = folder
        self.held = {}  # path: (the line left half written, how much of it is written)
        self.lines = {}  # path: every complete line so far
        self.written = 0  # bytes written in this step

    def add(self, path, lines, cut=False):
        old, done = self.held.pop(path, ("", 0))
        lines = ([old] if old else []) + lines
        text = "".join(line + "\n" for line in lines)[done:]
        complete = lines
        if cut and lines:
            # All but the last line's end (its newline and a few characters).
            text, complete = text[:-17], lines[:-1]
            self.held[path] = (lines[-1], len(lines[-1]) + 1 - 17)
        with open(path, "a") as f:
            f.write(text)
        self.written += len(text.encode())
        self.lines.setdefault(path, [])
        self.lines[path] += complete

    def records(self, path):
        return [json.loads(line) for line in self.lines.get(path, [])]


def peer(cls, path):
    """A party of `cls` whose log is `path` (no process behind it)."""
    party = object.__new__(cls)
    party.log_path = path
    party.started = 100.0
    return party


def simulation(folder, booted=101.5):
    """A run's parties over the logs in `folder` (no process behind them),
    the board started at `booted` (time.monotonic()), each peer 1.5 s before."""
    fc = peer(parties.FlightController, f"{folder}/flight-controller.log")
    server = peer(parties.MavlinkServer, f"{folder}/server-mavlink.log")
    ground_station = peer(parties.GroundStation, f"{folder}/ground-station.log")
    for party in (fc, server, ground_station):
        party.started = booted - 1.5
    arrived = []
    at_modem = SimpleNamespace(texts=SMS, arrived=lambda: list(arrived))
    sim = SimpleNamespace(
        fc=fc, server=server, ground_station=ground_station, at_modem=at_modem, viewer=None,
        args=SimpleNamespace(camera="ip", viewer="sticks", modem="autoconnect", sms=len(SMS), update=False),
        network=SimpleNamespace(lease=lambda: "10.66.0.2/30", routes_out=lambda: []),
        modem=SimpleNamespace(signal=lambda: -71), forwards=None, booted=booted,
        world=SimpleNamespace(device_login="simulated", panel=f"{folder}/panel"),
        signalling=SimpleNamespace(device_connections=lambda login: 1),
        update_server=SimpleNamespace(asked=lambda path: True), board=SimpleNamespace(exit_code=lambda service: 0))
    return sim, arrived


def frame_hex(step, i):
    # Every tenth frame repeats one earlier (a heartbeat sent alike twice).
    return f"fd09000000{step:04x}{(i // 10 * 10 if i % 10 == 8 else i):04x}" + "ab" * 24


def run_seconds(t):
    """A peer's log time in seconds of the run (the peers started 1.5 s
    before the board)."""
    return t / 1000.0 - 1.5


def reference(logs, sim, n):
    """The figures from whole reads of the logs so far after step `n`,
    every frame the flight controller sent remembered; the flight data of
    the step's last 10 s."""
    fc = logs.records(sim.fc.log_path)
    sent = {r["hex"] for r in fc if r["event"] == "tx"}

    def relayed(path):
        received = [r["frame"] for r in logs.records(path) if r["event"] == "rx"
                    and r["frame"].get("sys") == 1 and r["frame"].get("comp") == 1]
        changed = [f["hex"] for f in received if f["hex"] not in sent]
        return len(received) - len(changed), len(changed), changed[0] if changed else ""

    server = logs.records(sim.server.log_path)
    logins = [r for r in server if r["event"] == "rx" and r["frame"]["msgid"] == report.AUTH]
    answered = any(r["event"] == "tx" for r in server)
    by_id = {}
    for r in logs.records(sim.ground_station.log_path):
        if r["event"] == "rx" and r["frame"].get("sys") == 1 and "fields" in r["frame"]:
            by_id.setdefault(r["frame"]["msgid"], []).append(r)
    since = (n + 1) * STEP_MS - report.FLOWING_S * 1000
    flight = {msgid: (sum(1 for r in rs if r["t"] >= since) / report.FLOWING_S, rs[-1]["frame"]["fields"])
              for msgid, rs in by_id.items()}
    rolls = [math.degrees(r["frame"]["fields"]["roll"]) for r in by_id.get(report.ATTITUDE, []) if r["t"] >= since]
    pellary = "".join(logs.lines.get(report.PELLARY_LOG, []))
    arrived = sim.at_modem.arrived()
    sanitizer = sum(1 for name in OUTPUTS for line in logs.lines.get(f"{report.PROGRAM_OUTPUT}/{name}", [])
                    if "runtime error:" in line or "Sanitizer" in line)
    return {
        "server": relayed(sim.server.log_path),
        "ground station": relayed(sim.ground_station.log_path),
        "logged in": bool(logins),
        "logins": sum(len(tries) for step, tries in LOGINS.items() if step <= n),
        "login after": run_seconds(logins[0]["t"]) if logins and answered else None,
        "rc": sum(1 for r in fc if r["event"] == "rx" and r["frame"]["fields"].get("chan10Raw") == 1999),
        "flight": (flight, (min(rolls), max(rolls)) if rolls else None),
        "sms": (sum(1 for t in arrived if t in pellary), len(arrived)),
        "sanitizer": sanitizer,
    }


def figures(rep, sim, n):
    """The same figures as the report gives them after step `n`."""
    rc = rep.rc_overrides()
    sanitizer = rep.sanitizer_reports()
    return {
        "server": rep.relayed(sim.server),
        "ground station": rep.relayed(sim.ground_station),
        "logged in": "login yes" in rep.status_line(60),
        "logins": rep.received(sim.server).logins,
        "login after": rep.login_after(),
        "rc": rc if isinstance(rc, int) else len(rc),
        "flight": rep.flight_data(run_seconds((n + 1) * STEP_MS)),
        "sms": rep.sms_logged(),
        "sanitizer": sanitizer[0] if isinstance(sanitizer, tuple) else len(sanitizer),
    }


def rounded(figures):
    flight, roll = figures["flight"]
    figures = dict(figures)
    figures["flight"] = ({k: (round(rate, 6), fields) for k, (rate, fields) in flight.items()}, roll)
    if figures["login after"] is not None:
        figures["login after"] = round(figures["login after"], 6)
    return figures


def step(logs, sim, arrived, n):
    t0 = n * STEP_MS
    fc_lines, server_lines, gs_lines = [], [], []
    for i in range(FRAMES_PER_STEP):
        t = t0 + i * STEP_MS // FRAMES_PER_STEP
        hex_bytes = frame_hex(n, i)
        fc_lines.append(json.dumps({"t": t, "event": "tx", "hex": hex_bytes}))
        # Each frame arrives a few ms later at the server and the ground station.
        frame = {"msgid": report.ATTITUDE, "sys": 1, "comp": 1, "hex": hex_bytes,
                 "fields": {"roll": math.radians(((n * FRAMES_PER_STEP + i) % 41) - 20)}}
        if i % 3 == 1:
            frame = {"msgid": report.GPS_RAW_INT, "sys": 1, "comp": 1, "hex": hex_bytes,
                     "fields": {"fixType": 3, "satellitesVisible": 10 + i % 5}}
        server_lines.append(json.dumps({"t": t + 5, "event": "rx", "port": 14550, "frame": frame}))
        gs_lines.append(json.dumps({"t": t + 7, "event": "rx", "port": 9020, "frame": frame}))
        if i % 50 == 0:
            # The built-in viewer's sticks (its mark on channel 10), and a
            # person's page's alike but for the mark.
            for mark in (parties.ChromiumViewer.STICKS_MARK, 1500):
                fc_lines.append(json.dumps({"t": t, "event": "rx", "frame": {
                    "msgid": report.RC_CHANNELS_OVERRIDE, "sys": 255, "comp": 190,
                    "fields": {"chan1Raw": 1700, "chan2Raw": 1500, "chan3Raw": 1500, "chan10Raw": mark}}}))
    for tries in LOGINS.get(n, []):
        # The board logs in (again), the server answers its last try.
        for t in tries:
            server_lines.append(json.dumps({"t": t0 + t, "event": "rx", "port": 14550, "frame": {
                "msgid": report.AUTH, "sys": 42, "comp": 0, "hex": "fd00"}}))
        server_lines.append(json.dumps({"t": t0 + tries[-1] + 1, "event": "tx", "hex": "fd01"}))
    if n == 11:
        # A frame from the flight controller's address that it never sent.
        gs_lines.append(json.dumps({"t": t0 + 9, "event": "rx", "port": 9020, "frame": {
            "msgid": 0, "sys": 1, "comp": 1, "hex": "fdbad0"}}))
    pellary_lines = [f"[info] modem: polled storage, {i} slots" for i in range(100)]
    if n in (3, 9, 20) and len(arrived) < len(SMS):
        arrived.append(SMS[len(arrived)])
        pellary_lines.append(f"[info] SMS from +4915112345678: {arrived[-1]}")
    outputs = {}
    for name, faults in OUTPUTS.items():
        if n >= OUTPUT_FROM.get(name, 0):
            outputs[name] = [f"program running, step {n} line {i}" for i in range(200 if "84" in name else 20)]
        if n in faults:
            outputs[name] += ["tarvex.cpp:12:5: runtime error: signed integer overflow",
                              "==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010"]
    # The flight controller's last frame of the step is written before its
    # log line is finished: it reaches the receivers first, and counts as
    # changed until its log line is.
    logs.add(sim.fc.log_path, fc_lines, cut=True)
    logs.add(sim.server.log_path, server_lines, cut=n % 2 == 0)
    logs.add(sim.ground_station.log_path, gs_lines, cut=True)
    logs.add(report.PELLARY_LOG, pellary_lines, cut=True)
    for name, lines in outputs.items():
        logs.add(f"{report.PROGRAM_OUTPUT}/{name}", lines, cut=True)


def growing(folder):
    logs = Logs(folder)
    sim, arrived = simulation(folder)
    rep = report.Report(sim)
    # Before any log exists: nothing read, nothing counted.
    check(rep.relayed(sim.server) == (0, 0, ""), "a run whose logs do not exist yet has relayed nothing")
    for n in range(STEPS):
        logs.written = 0
        step(logs, sim, arrived, n)
        before = bytes_read()
        rep.status_line(60)
        got = rounded(figures(rep, sim, n))
        read = bytes_read() - before
        check(read <= logs.written + SLACK,
              f"step {n}: {read} bytes read for a status line and the figures, the logs gained {logs.written}")
        # The half-written last lines are not seen yet: the reference has
        # only the complete ones.
        wanted = rounded(reference(logs, sim, n))
        check(got == wanted, f"step {n}: the figures step by step\n  {got}\ndiffer from a whole read's\n  {wanted}")
        if failures:
            return
    print(f"{STEPS} steps, the logs now {sum(os.path.getsize(p) for p in logs.lines)} bytes: "
          f"the last look read {read} bytes; figures {got['server'][:2]} {got['ground station'][:2]} "
          f"logins {got['logins']} sms {got['sms']} sanitizer {got['sanitizer']}")


def last_moved(folder):
    logs = Logs(folder)
    sim, arrived = simulation(folder)
    rep = report.Report(sim)
    for n in range(3):
        step(logs, sim, arrived, n)
        rep.relayed(sim.server)
    # The ground station and the sticks stop; the server's frames go on.
    for n in range(3, 6):
        logs.add(sim.fc.log_path, [json.dumps({"t": n * STEP_MS, "event": "tx", "hex": frame_hex(n, 0)})])
        logs.add(sim.server.log_path, [json.dumps({"t": n * STEP_MS + 5, "event": "rx", "frame": {
            "msgid": 0, "sys": 1, "comp": 1, "hex": frame_hex(n, 0)}})])
        # A frame the flight controller never sent does not move the figure.
        logs.add(sim.server.log_path, [json.dumps({"t": n * STEP_MS + 6, "event": "rx", "frame": {
            "msgid": 0, "sys": 1, "comp": 1, "hex": "fdbad0"}})])
    last = rep.last_moved()
    # Each peer's log counts from its start (100.0), the run from the
    # board's (101.5).
    gs = logs.records(sim.ground_station.log_path)
    gs_t = max(r["t"] for r in gs)
    attitude_t = max(r["t"] for r in gs if r["frame"]["msgid"] == report.ATTITUDE)
    rc_t = max(r["t"] for r in logs.records(sim.fc.log_path) if r["event"] == "rx")
    # The board's link moves with anything it sends, a changed frame too.
    # The ground station had no VFR_HUD nor SYS_STATUS: no flight data.
    wanted = {"server": 100.0 + (5 * STEP_MS + 5) / 1000 - 101.5, "ground_station": 100.0 + gs_t / 1000 - 101.5,
              "link": 100.0 + (5 * STEP_MS + 6) / 1000 - 101.5, "flight": None,
              "followed": 100.0 + min(rc_t, attitude_t) / 1000 - 101.5,
              "rc": 100.0 + rc_t / 1000 - 101.5, "video": None, "telemetry": None}
    check(last == wanted, f"last moved {last}, wanted {wanted}")


def late_frame(folder):
    logs = Logs(folder)
    sim, _ = simulation(folder)
    rep = report.Report(sim)
    early = frame_hex(0, 0)
    logs.add(sim.fc.log_path, [json.dumps({"t": 0, "event": "tx", "hex": early})])
    rep.relayed(sim.server)
    # Ten minutes of the flight controller's frames, looked at as a run does.
    for n in range(1, 31):
        logs.add(sim.fc.log_path, [json.dumps({"t": n * STEP_MS, "event": "tx", "hex": frame_hex(n, 1)})])
        rep.relayed(sim.server)
    late = {"msgid": 0, "sys": 1, "comp": 1, "hex": early}
    prompt = {"msgid": 0, "sys": 1, "comp": 1, "hex": frame_hex(30, 1)}
    logs.add(sim.server.log_path, [json.dumps({"t": 600_001, "event": "rx", "frame": late}),
                                   json.dumps({"t": 600_002, "event": "rx", "frame": prompt})])
    got = rep.relayed(sim.server)
    check(got == (1, 1, early), f"a frame sent ten minutes before it arrived: {got}, wanted (1, 1, {early})")


RUN_S = 182
FLOWING = ("flight link connected", "frames relayed to the server",
           f"frames relayed to the ground station ({report.GROUND_STATION_PORT})",
           "GPS fix and flight data at the ground station", "viewer decoding video",
           "telemetry on the viewer's channel", "joystick reaching the flight controller",
           "flight controller following the sticks")
LINK = FLOWING[:4] + FLOWING[5:]  # all that goes through tarvex: the video does not
# What stops part-way through a run of RUN_S seconds (seconds of the run:
# "tarvex" frozen, the whole "viewer" frozen, the viewer's "video" gone
# while its page goes on reporting, a viewer "session" renewed, the flight
# controller's GPS at 2 a second from "gps_slow"), and the summary lines
# then MISSING (each with its last time at the stop but for GPS, which
# still flows, too slowly); every other line of FLOWING is ok.
SUMMARY_CASES = [
    ("everything flows to the end", {}, ()),
    ("tarvex frozen at 99 s", {"tarvex": 99}, LINK),
    ("the viewer frozen at 99 s: no report at all", {"viewer": 99},
     ("viewer decoding video", "telemetry on the viewer's channel", "joystick reaching the flight controller",
      "flight controller following the sticks")),
    ("the camera's video gone at 99 s, the page still reporting", {"video": 99}, ("viewer decoding video",)),
    ("the viewer's session renewed at 99 s", {"session": 99}, ()),
    ("GPS at 2 a second from 150 s", {"gps_slow": 150}, ("GPS fix and flight data at the ground station",)),
]
VIDEO_PER_REPORT = 50  # 25 frames a second, a report every 2 s


def run_logs(sim, stops):
    """Writes the logs of a run of RUN_S seconds with `stops` (see
    SUMMARY_CASES), ten frames of each kind a second. The viewer page's
    reports, every 2 s: (the line, seconds of the run); and the frames of
    the video the viewer decoded in the run."""
    never = RUN_S + 1
    tarvex, viewer = stops.get("tarvex", never), stops.get("viewer", never)
    video_to, session_at = min(viewer, stops.get("video", never)), stops.get("session", never)
    sent, server, gs, reports = [], [], [], []
    decoded = telemetry = 0
    session_from = 0  # the run's count of video frames when the page's present session began
    for tick in range(RUN_S * 10):
        at = tick / 10
        t = round((at + 1.5) * 1000)  # the peers' log time
        sticks = at < min(tarvex, viewer)
        messages = [(report.ATTITUDE, {"roll": math.radians(25 * math.sin(at * math.pi / 2) if sticks else 3.4)})]
        if tick % (2 if at < stops.get("gps_slow", never) else 5) == 0:
            messages.append((report.GPS_RAW_INT, {"fixType": 3, "satellitesVisible": 12}))
        if tick % 2 == 0:
            messages.append((report.VFR_HUD, {"groundspeed": 8.0, "climb": 0.0, "throttle": 50}))
        if tick % 10 == 0:
            messages.append((report.SYS_STATUS, {"onboardControlSensorsPresent": 0x200002f,
                                                 "batteryRemaining": 90}))
        for i, (msgid, fields) in enumerate(messages):
            hex_bytes = f"fd{tick:08x}{i:02x}" + "ab" * 20
            sent.append({"t": t, "event": "tx", "hex": hex_bytes})
            if at < tarvex:
                frame = {"msgid": msgid, "sys": 1, "comp": 1, "hex": hex_bytes, "fields": fields}
                server.append({"t": t + 5, "event": "rx", "frame": frame})
                gs.append({"t": t + 7, "event": "rx", "frame": frame})
        if sticks:
            sent.append({"t": t, "event": "rx", "frame": {
                "msgid": report.RC_CHANNELS_OVERRIDE, "sys": 255, "comp": 190,
                "fields": {"chan1Raw": 1500, "chan10Raw": parties.ChromiumViewer.STICKS_MARK}}})
        if tick == 50:
            server.append({"t": t + 1, "event": "rx", "frame": {"msgid": report.AUTH, "sys": 42, "comp": 0,
                                                                "hex": "fd00"}})
            server.append({"t": t + 2, "event": "tx", "hex": "fd01"})
        if tick % 20 == 0 and tick and at < viewer:
            if at >= session_at and not session_from:
                session_from = decoded
            decoded += VIDEO_PER_REPORT if at < video_to else 0
            telemetry += 20 if at < tarvex else 0
            # The page counts the video of its present session alone.
            reports.append((f'[1:1:INFO:CONSOLE(1)] "VIEWER FRAMES video={decoded - session_from} '
                            f'telemetry={telemetry} roll=3.4", source: viewer.html (195)', at))
    for path, records in ((sim.fc.log_path, sent), (sim.server.log_path, server),
                          (sim.ground_station.log_path, gs)):
        with open(path, "w") as f:
            f.writelines(json.dumps(r) + "\n" for r in records)
    return reports, decoded


def summary(folder):
    for what, stops, missing in SUMMARY_CASES:
        case = f"{folder}/{len(os.listdir(folder))}"
        os.makedirs(case)
        # The run began RUN_S seconds ago: its peers' logs and the page's
        # reports come from then on.
        sim, _ = simulation(case, booted=time.monotonic() - RUN_S)
        reports, decoded = run_logs(sim, stops)
        sim.viewer = parties.ViewerReports()
        for line, at in reports:
            sim.viewer.take(line, sim.booted + at)
        rep = report.Report(sim)
        lines = {name: (good, figure) for good, name, figure in rep.checks(rep.collect())}
        stopped = min(stops.values(), default=None)
        for name in FLOWING:
            good, figure = lines.get(name, (None, "no such line"))
            check(good == (name not in missing), f"{what}: '{name}' {'ok' if good else 'MISSING'}: {figure}")
            last = re.search(r", last at (-?\d+) s", figure)
            if name in missing and "gps_slow" not in stops:
                check(last is not None and stopped - 3 <= int(last[1]) <= stopped,
                      f"{what}: '{name}' should say it last moved at about {stopped} s: {figure}")
        video = lines["viewer decoding video"][1]
        check(video.startswith(f"{decoded} frames decoded"),
              f"{what}: the viewer decoded {decoded} frames in the run, its line says: {video}")
        # The rate of the run's last 10 s.
        gps = lines["GPS fix and flight data at the ground station"][1]
        rate = re.match(r"GPS_RAW_INT (\d+\.\d)/s", gps)
        wanted = 0.0 if "tarvex" in stops else 2.0 if "gps_slow" in stops else 5.0
        check(rate is not None and abs(float(rate[1]) - wanted) <= 0.15,
              f"{what}: GPS_RAW_INT at {wanted}/s in the run's last 10 s, its line says: {gps}")


# processes.Tail and LogMirror over one log: each step does something to
# the log ("add" text, "replace" it with a new file of that text as a
# rotation does, "cut" it shorter in place to that text), then the lines the
# Tail gives are as listed, and the mirror's copy equals the log.
TAIL_CASES = [
    ("a log that does not exist yet", [("look", None, [])]),
    ("lines as they are finished", [("add", "one\ntw", ["one"]), ("add", "o\nthree\n", ["two", "three"])]),
    ("nothing added: nothing read again", [("add", "one\n", ["one"]), ("add", "", [])]),
    ("replaced by a longer log", [("add", "one\n", ["one"]), ("replace", "two\nthree\n", ["two", "three"])]),
    ("replaced by a log of the same size", [("add", "one\n", ["one"]), ("replace", "two\n", ["two"])]),
    ("replaced while half a line is held",
     [("add", "one\nhal", ["one"]), ("replace", "two\nthree\nfour\n", ["two", "three", "four"])]),
    ("cut shorter in place", [("add", "one\ntwo\n", ["one", "two"]), ("cut", "x\n", ["x"])]),
    ("cut shorter while half a line is held", [("add", "one\ntwo\nhal", ["one", "two"]), ("cut", "x\n", ["x"])]),
    ("replaced, then grows", [("add", "one\n", ["one"]), ("replace", "two\nthr", ["two"]),
                              ("add", "ee\n", ["three"])]),
]


def tail(folder):
    for what, steps in TAIL_CASES:
        case = f"{folder}/{len(os.listdir(folder))}"
        os.makedirs(case)
        log, copy = f"{case}/program.log", f"{case}/copy.log"
        reader, mirror = processes.Tail(log), processes.LogMirror()
        for action, text, wanted in steps:
            if action == "add":
                with open(log, "a") as f:
                    f.write(text)
            elif action == "replace":
                with open(f"{log}.next", "w") as f:
                    f.write(text)
                os.replace(f"{log}.next", log)
            elif action == "cut":
                with open(log, "r+") as f:
                    f.truncate(0)
                    f.write(text)
            got = reader.lines()
            check(got == wanted, f"{what}: after {action} {text!r} the Tail gave {got}, wanted {wanted}")
            mirror.copy(log, copy)
            logged, copied = processes.read_file(log, None), processes.read_file(copy, None)
            check(copied == logged, f"{what}: after {action} {text!r} the copy is {copied!r}, the log {logged!r}")


def main():
    case = sys.argv[1] if len(sys.argv) > 1 else "growing"
    with tempfile.TemporaryDirectory() as folder:
        report.PELLARY_LOG = f"{folder}/pellary.log"
        report.PROGRAM_OUTPUT = f"{folder}/var-log"
        os.makedirs(report.PROGRAM_OUTPUT)
        {"growing": growing, "last-moved": last_moved, "late-frame": late_frame, "summary": summary,
         "tail": tail}[case](folder)
    print("ok" if not failures else f"{len(failures)} checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
