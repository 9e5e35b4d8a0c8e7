#!/usr/bin/python3
"""The simulation's report (scripts/simulation/report.py) over logs that grow
as a run's do, written here into a temporary folder: the flight
controller's, the server's and the ground station's JSON-lines logs,
pellary's log and a program's output.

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

Exit code 0 when every check holds; what differed is printed."""
import json
import math
import os
import sys
import tempfile
from types import SimpleNamespace

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, f"{SOURCE}/scripts/simulation")

import parties  # noqa: E402
import report  # noqa: E402

SMS = ["Welcome to the network", "Your data plan is active", "Balance: 12.50 EUR"]
STEPS = 30
STEP_MS = 20_000  # of the flight controller's clock: the run spans ten minutes
FRAMES_PER_STEP = 300
# What a look may read beside the logs' growth.
SLACK = 8192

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


def simulation(folder):
    fc = peer(parties.FlightController, f"{folder}/flight-controller.log")
    server = peer(parties.MavlinkServer, f"{folder}/server-mavlink.log")
    ground_station = peer(parties.GroundStation, f"{folder}/ground-station.log")
    arrived = []
    at_modem = SimpleNamespace(texts=SMS, arrived=lambda: list(arrived))
    sim = SimpleNamespace(
        fc=fc, server=server, ground_station=ground_station, at_modem=at_modem, viewer=None,
        args=SimpleNamespace(camera="ip"), network=SimpleNamespace(lease=lambda: "10.66.0.2/30"),
        modem=SimpleNamespace(signal=lambda: -71), forwards=None, booted=101.5)
    return sim, arrived


def frame_hex(step, i):
    # Every tenth frame repeats one earlier (a heartbeat sent alike twice).
    return f"fd09000000{step:04x}{(i // 10 * 10 if i % 10 == 8 else i):04x}" + "ab" * 24


def reference(logs, sim):
    """The figures from whole reads of the logs so far, every frame the
    flight controller sent remembered."""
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
    flight = {msgid: ((len(rs) - 1) / ((rs[-1]["t"] - rs[0]["t"]) / 1000.0), rs[-1]["frame"]["fields"])
              for msgid, rs in by_id.items()}
    rolls = [math.degrees(r["frame"]["fields"]["roll"]) for r in by_id.get(report.ATTITUDE, [])]
    pellary = "".join(logs.lines.get(report.PELLARY_LOG, []))
    arrived = sim.at_modem.arrived()
    sanitizer = sum(1 for line in logs.lines.get(f"{report.PROGRAM_OUTPUT}/_S84tarvex.out", [])
                    if "runtime error:" in line)
    return {
        "server": relayed(sim.server.log_path),
        "ground station": relayed(sim.ground_station.log_path),
        "logged in": bool(logins),
        "login after": logins[0]["t"] / 1000.0 - 1.5 if logins and answered else None,
        "rc": sum(1 for r in fc if r["event"] == "rx" and r["frame"]["fields"].get("chan10Raw") == 1999),
        "flight": (flight, (min(rolls), max(rolls)) if rolls else (0.0, 0.0)),
        "sms": (sum(1 for t in arrived if t in pellary), len(arrived)),
        "sanitizer": sanitizer,
    }


def figures(rep, sim):
    """The same figures as the report gives them."""
    rc = rep.rc_overrides()
    sanitizer = rep.sanitizer_reports()
    return {
        "server": rep.relayed(sim.server),
        "ground station": rep.relayed(sim.ground_station),
        "logged in": "login yes" in rep.status_line(60),
        "login after": rep.login_after(),
        "rc": rc if isinstance(rc, int) else len(rc),
        "flight": rep.flight_data(),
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
    if n % 7 == 2:
        # The board logs in (again), the server answers.
        server_lines.append(json.dumps({"t": t0 + 3, "event": "rx", "port": 14550, "frame": {
            "msgid": report.AUTH, "sys": 42, "comp": 0, "hex": "fd00"}}))
        server_lines.append(json.dumps({"t": t0 + 4, "event": "tx", "hex": "fd01"}))
    if n == 11:
        # A frame from the flight controller's address that it never sent.
        gs_lines.append(json.dumps({"t": t0 + 9, "event": "rx", "port": 9020, "frame": {
            "msgid": 0, "sys": 1, "comp": 1, "hex": "fdbad0"}}))
    pellary_lines = [f"[info] modem: polled storage, {i} slots" for i in range(100)]
    if n in (3, 9, 20) and len(arrived) < len(SMS):
        arrived.append(SMS[len(arrived)])
        pellary_lines.append(f"[info] SMS from +4915112345678: {arrived[-1]}")
    output = [f"program running, step {n} line {i}" for i in range(200)]
    if n in (5, 6, 25):
        output.append("tarvex.cpp:12:5: runtime error: signed integer overflow")
    # The flight controller's last frame of the step is written before its
    # log line is finished: it reaches the receivers first, and counts as
    # changed until its log line is.
    logs.add(sim.fc.log_path, fc_lines, cut=True)
    logs.add(sim.server.log_path, server_lines, cut=n % 2 == 0)
    logs.add(sim.ground_station.log_path, gs_lines, cut=True)
    logs.add(report.PELLARY_LOG, pellary_lines, cut=True)
    logs.add(f"{report.PROGRAM_OUTPUT}/_S84tarvex.out", output, cut=True)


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
        got = rounded(figures(rep, sim))
        read = bytes_read() - before
        check(read <= logs.written + SLACK,
              f"step {n}: {read} bytes read for a status line and the figures, the logs gained {logs.written}")
        # The half-written last lines are not seen yet: the reference has
        # only the complete ones.
        wanted = rounded(reference(logs, sim))
        check(got == wanted, f"step {n}: the figures step by step\n  {got}\ndiffer from a whole read's\n  {wanted}")
        if failures:
            return
    print(f"{STEPS} steps, the logs now {sum(os.path.getsize(p) for p in logs.lines)} bytes: "
          f"the last look read {read} bytes; figures {got['server'][:2]} {got['ground station'][:2]} "
          f"sms {got['sms']} sanitizer {got['sanitizer']}")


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
    gs_t = max(r["t"] for r in logs.records(sim.ground_station.log_path))
    rc_t = max(r["t"] for r in logs.records(sim.fc.log_path) if r["event"] == "rx")
    wanted = {"server": 100.0 + (5 * STEP_MS + 5) / 1000 - 101.5, "ground_station": 100.0 + gs_t / 1000 - 101.5,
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


def main():
    case = sys.argv[1] if len(sys.argv) > 1 else "growing"
    with tempfile.TemporaryDirectory() as folder:
        report.PELLARY_LOG = f"{folder}/pellary.log"
        report.PROGRAM_OUTPUT = f"{folder}/var-log"
        os.makedirs(report.PROGRAM_OUTPUT)
        {"growing": growing, "last-moved": last_moved, "late-frame": late_frame}[case](folder)
    print("ok" if not failures else f"{len(failures)} checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
