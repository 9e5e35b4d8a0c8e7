"""What the simulation shows, read from where a user would look: the
simulated parties' logs, the programs' logs, the board's network and the
status screen's files.

The status loop asks for the figures every few seconds of a run that may
last hours: each log is read a piece at a time (processes.Tail) into running
counts, so that a status line costs as much, and the report holds as much
memory, at the end of a long run as at its start."""
import collections
import functools
import math
import os
import re
import time

from board import GROUND_STATION_PORT, RELAY_PORT
from parties import ChromiumViewer, QmiModem
from processes import Tail, read_file, tcp_listening

AUTH = 52020                # the board's login
RC_CHANNELS_OVERRIDE = 70
COMMAND_ACK = 77
SYS_STATUS, GPS_RAW_INT, ATTITUDE, VFR_HUD = 1, 24, 30, 74
# The sensors a ground station wants present in SYS_STATUS.
SENSORS = {"gyro": 0x1, "accelerometer": 0x2, "compass": 0x4, "barometer": 0x8, "GPS": 0x20,
           "battery": 0x2000000}


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGNAL_TEXT_AT = (68, 0)  # where the status screen writes the signal in dBm (6x8 font)
PELLARY_LOG = "/opt/tarvex/pellary.log"
# Where the init scripts keep each program's own output (<script>.out).
PROGRAM_OUTPUT = "/var/log"
# How long the flight controller's sent frames are kept to recognise them at
# a receiver. A frame arrives within a second or two of being sent, and the
# receivers' logs are read at least every few seconds; five minutes is far
# more than either. A frame arriving later than that counts as changed: the
# summary then says MISSING, it never passes wrongly.
SENT_WINDOW_MS = 300_000
# A figure that should flow until the end of the run (video, telemetry,
# sticks, relayed frames, the flight link and its flight data) is there only
# when it still moved in its last FLOWING_S seconds, and a rate is that of
# those seconds: a count above zero or a rate over the whole run also passes
# a stream that died early in the run.
FLOWING_S = 10
# How long a frame at a receiver is looked for among the sent ones before it
# counts as changed for good.
UNMATCHED_S = 10
# Login frames closer together than this are one login's tries.
LOGIN_RETRY_MS = 3000


class SentFrames:
    """The flight controller's log, followed: the frames it sent (how many,
    and those of the last SENT_WINDOW_MS, with a count per frame's bytes),
    and the viewer's sticks it received."""

    def __init__(self, fc):
        self.tail = Tail(fc.log_path)
        self.count = 0
        self.recent = collections.deque()  # (t, hex) in the order sent
        self.by_hex = collections.Counter()
        self.rc = 0
        self.rc_t = None  # the last one's time, the flight controller's ms

    def update(self):
        for record in self.tail.records():
            event = record.get("event")
            if event == "tx":
                self.count += 1
                self.recent.append((record.get("t", 0), record.get("hex")))
                self.by_hex[record.get("hex")] += 1
            elif event == "rx" and "frame" in record:
                frame = record["frame"]
                fields = frame.get("fields", {})
                # The built-in viewer's sticks (not a person's page's): its
                # mark on channel 10.
                if (frame.get("msgid") == RC_CHANNELS_OVERRIDE and frame.get("sys") == 255
                        and fields.get("chan10Raw") == ChromiumViewer.STICKS_MARK):
                    self.rc += 1
                    self.rc_t = record.get("t", 0)
        if self.recent:
            oldest = self.recent[-1][0] - SENT_WINDOW_MS
            while self.recent[0][0] < oldest:
                _, sent = self.recent.popleft()
                self.by_hex[sent] -= 1
                if not self.by_hex[sent]:
                    del self.by_hex[sent]

    def __contains__(self, hex_bytes):
        return hex_bytes in self.by_hex


class Received:
    """A receiver's log (the server's or the ground station's), followed:
    the flight controller's frames that arrived unchanged or changed, the
    logins, the commands acknowledged, when anything last arrived, and the
    flight data of the last FLOWING_S seconds."""

    def __init__(self, peer, sent):
        self.tail = Tail(peer.log_path)
        self.sent = sent
        self.same = self.changed = 0
        self.same_t = None  # the last unchanged frame's arrival, the receiver's ms
        # Frames not (yet) found among the sent ones: (bytes, time, first
        # looked at). The flight controller logs a frame just after writing
        # it, so one may arrive before its log line: it is looked for again
        # at each look, and counts as changed for good only after UNMATCHED_S.
        self.unmatched = []
        self.example = ""  # the first changed frame's bytes
        self.logins = 0  # the board's logins, each counted once however often it sent it
        self.first_login_t = self.last_login_t = None
        self.answered = False  # the peer sent anything
        self.heard_t = None  # the last frame's arrival from anyone: the board's link
        self.acks = 0
        # By message id: [last t, last fields, the arrival times of the
        # FLOWING_S seconds up to the last].
        self.flight = {}
        self.rolls = collections.deque()  # (t, degrees) of ATTITUDE's last FLOWING_S seconds

    def update(self):
        """Reads what was added; the receiver's log first: every frame in
        it was logged as sent before it could arrive."""
        arrived = []  # (bytes, time)
        for record in self.tail.records():
            event = record.get("event")
            if event == "tx":
                self.answered = True
            if event != "rx" or "frame" not in record:
                continue
            frame, t = record["frame"], record.get("t", 0)
            self.heard_t = t
            msgid = frame.get("msgid")
            if msgid == AUTH:
                # The board sends its login once a second until it is
                # answered, and tries held up while the uplink came up may
                # arrive together: a login frame soon after the last one is
                # the same login. A new one comes only after the board gave
                # the link up (heartbeats missed for several seconds).
                if self.last_login_t is None or t - self.last_login_t > LOGIN_RETRY_MS:
                    self.logins += 1
                self.last_login_t = t
                if self.first_login_t is None:
                    self.first_login_t = t
            if msgid == COMMAND_ACK:
                self.acks += 1
            if frame.get("sys") == 1 and frame.get("comp") == 1:  # not the board's own
                arrived.append((frame.get("hex"), t))
                if "fields" in frame:
                    self.follow_flight(msgid, t, frame["fields"])
        self.sent.update()
        now = time.monotonic()
        waiting = self.unmatched + [(hex_bytes, t, now) for hex_bytes, t in arrived]
        self.unmatched = []
        for hex_bytes, t, since in waiting:
            if hex_bytes in self.sent:
                self.same += 1
                self.same_t = t if self.same_t is None else max(self.same_t, t)
            elif now - since < UNMATCHED_S:
                self.unmatched.append((hex_bytes, t, since))
            else:
                self.changed += 1
                if self.changed == 1:
                    self.example = hex_bytes or ""
        return self

    def figures(self):
        """(unchanged, changed, the first changed frame's bytes): a frame
        not found yet counts as changed until it is."""
        if self.changed or not self.unmatched:
            return self.same, self.changed + len(self.unmatched), self.example
        return self.same, len(self.unmatched), self.unmatched[0][0] or ""

    def follow_flight(self, msgid, t, fields):
        figures = self.flight.setdefault(msgid, [t, fields, collections.deque()])
        figures[0], figures[1] = t, fields
        figures[2].append(t)
        while figures[2][0] < t - FLOWING_S * 1000:
            figures[2].popleft()
        if msgid == ATTITUDE and "roll" in fields:
            self.rolls.append((t, math.degrees(fields["roll"])))
            while self.rolls[0][0] < t - FLOWING_S * 1000:
                self.rolls.popleft()


@functools.cache
def font_6x8():
    """The screen's 6x8 font, read from the library's own table: each
    glyph as its eight rows of "#" (lit) and "." from left to right."""
    # Read so that a failure says why (an empty text would only say the
    # table is missing).
    with open(f"{SOURCE}/libs/ssd1306/src/ssd1306_fonts.cpp", errors="replace") as f:
        text = f.read()
    table = text[text.index("k6x8Data[] = {"):]
    table = table[:table.index("};")]
    glyphs = {}
    for index, line in enumerate(re.findall(r"^\s*((?:0x[0-9A-Fa-f]{4},\s*){8})", table, re.M)):
        rows = [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]{4}", line)]
        key = tuple("".join("#" if row & (0x8000 >> c) else "." for c in range(6)) for row in rows)
        glyphs.setdefault(key, chr(32 + index))
    return glyphs


def screen_text(ram, x, y, cells):
    """The 6x8 text the screen's memory shows from (x, y); "?" for a cell
    that is no glyph."""
    glyphs = font_6x8()
    text = ""
    for cell in range(cells):
        left = x + 6 * cell
        if left + 6 > 128 or y + 8 > len(ram):
            break
        text += glyphs.get(tuple(ram[y + r][left:left + 6] for r in range(8)), "?")
    return text.strip()


class Report:
    def __init__(self, sim):
        self.sim = sim
        # The server's count of the flight controller's frames when the
        # packet service dropped (taken a second later: frames on their way
        # may still land) and when it returned.
        self.frames_at_drop = self.frames_at_return = None
        self.sent = SentFrames(sim.fc)
        self.receivers = {}
        self.pellary_log = Tail(PELLARY_LOG)
        self.sms_found = set()
        self.outputs = {}  # program output's name: (its Tail, [report lines count, first lines])

    def relay_listening(self):
        return tcp_listening(RELAY_PORT)

    def received(self, party):
        """`party`'s log (the server's or the ground station's), brought up to date."""
        if party not in self.receivers:
            self.receivers[party] = Received(party, self.sent)
        return self.receivers[party].update()

    def relayed(self, party):
        """(frames of the flight controller that reached `party` unchanged,
        frames from the flight controller's address that arrived changed,
        the first changed frame's bytes)."""
        return self.received(party).figures()

    def server_frames(self):
        return self.relayed(self.sim.server)[0]

    def server_linked(self):
        """The board has logged in to the server and the updater has
        finished its check."""
        return self.received(self.sim.server).logins > 0 and \
            self.sim.board.exit_code("S81tarvex-updater") is not None

    def packet_service(self, up):
        if up:
            self.frames_at_return = self.server_frames()
        self.sim.network.set_packet_service(up)

    def follow_packet_service(self, elapsed):
        dropped = self.sim.modem.dropped_at
        if dropped is not None and self.frames_at_drop is None and elapsed >= dropped + 1:
            self.frames_at_drop = self.server_frames()

    def login_after(self):
        """Seconds from the board's start-up to the first answered login."""
        sim = self.sim
        server = self.received(sim.server)
        if not server.logins or not server.answered:
            return None
        # The peer logs milliseconds since it started, which was before the boot.
        return server.first_login_t / 1000.0 - (sim.booted - sim.server.started)

    def rc_overrides(self):
        """How many RC override frames the flight controller received from
        the built-in viewer's sticks."""
        self.sent.update()
        return self.sent.rc

    def run_seconds(self, party, t):
        """A peer's log time (ms since the peer started) in seconds of the
        run (since the board's start-up); None stays None."""
        return None if t is None else party.started + t / 1000.0 - self.sim.booted

    def now(self):
        """Seconds of the run so far."""
        return time.monotonic() - self.sim.booted

    def last_moved(self):
        """When (seconds of the run) each figure that should flow until the
        end last moved: the logs' own times, the viewer's reports as they
        came; None for one that never did. "link": anything of the board's
        at the server; "flight": the last of GPS_RAW_INT, VFR_HUD and
        SYS_STATUS all at the ground station; "followed": the last of the
        viewer's sticks and the ATTITUDE that shows them both."""
        sim = self.sim
        video, telemetry = sim.viewer.last_moved() if sim.viewer else (None, None)
        self.sent.update()
        server = self.received(sim.server)
        last = {
            "server": self.run_seconds(sim.server, server.same_t),
            "link": self.run_seconds(sim.server, server.heard_t),
            "ground_station": None, "flight": None, "followed": None,
            "rc": self.run_seconds(sim.fc, self.sent.rc_t),
            "video": None if video is None else video - sim.booted,
            "telemetry": None if telemetry is None else telemetry - sim.booted,
        }
        if sim.ground_station:
            gs = self.received(sim.ground_station)
            last["ground_station"] = self.run_seconds(sim.ground_station, gs.same_t)
            arrived = [gs.flight[msgid][0] for msgid in (GPS_RAW_INT, VFR_HUD, SYS_STATUS) if msgid in gs.flight]
            if len(arrived) == 3:
                last["flight"] = self.run_seconds(sim.ground_station, min(arrived))
            if ATTITUDE in gs.flight and last["rc"] is not None:
                last["followed"] = min(last["rc"], self.run_seconds(sim.ground_station, gs.flight[ATTITUDE][0]))
        return last

    def flight_data(self, now=None):
        """The flight controller's messages at the ground station in the
        run's last FLOWING_S seconds up to `now` (seconds of the run; by
        default the present), by id: (their number a second then, the last
        one's fields however old); and the lowest and highest roll then in
        degrees (None without one). None without the built-in ground
        station."""
        gs = self.sim.ground_station
        if not gs:
            return None
        received = self.received(gs)
        now = self.now() if now is None else now
        # The window's start in the ground station's log time.
        since = (now - FLOWING_S + self.sim.booted - gs.started) * 1000.0
        figures = {msgid: (sum(1 for t in times if t >= since) / FLOWING_S, fields)
                   for msgid, (_, fields, times) in received.flight.items()}
        rolls = [roll for t, roll in received.rolls if t >= since]
        return figures, (min(rolls), max(rolls)) if rolls else None

    def sms_logged(self):
        """(SMS that pellary logged, SMS that arrived so far)."""
        arrived = self.sim.at_modem.arrived()
        waiting = [t for t in self.sim.at_modem.texts if t not in self.sms_found]
        for line in self.pellary_log.lines() if waiting else []:
            self.sms_found.update(t for t in waiting if t in line)
        return sum(1 for t in arrived if t in self.sms_found), len(arrived)

    def update_result(self):
        """What the updater made of the server's answer: "up to date",
        "package installed" or a failure; None when it never asked."""
        asked = self.sim.update_server.asked("/api/bv/version")
        code = self.sim.board.exit_code("S81tarvex-updater")
        if not asked:
            return None
        if code != 0:
            return f"failed (exit code {code})"
        if self.sim.args.update:
            return "package installed" if os.path.exists(self.sim.update_server.PACKAGE_MARK) else "package missing"
        return "up to date"

    def screen(self):
        """The PNG, its size, the frames drawn and the signal text shown."""
        png = f"{self.sim.world.panel}/i2c-0-3c.png"
        state = read_file(f"{self.sim.world.panel}/i2c-0-3c.txt").splitlines()
        frames = next((line.split(":", 1)[1].strip() for line in state if line.startswith("frames:")), "0")
        ram = state[state.index("ram:") + 1:] if "ram:" in state else []
        signal = screen_text(ram, *SIGNAL_TEXT_AT, 4)  # "-100" at most
        size = os.path.getsize(png) if os.path.exists(png) else 0
        return png, size, frames, signal

    def sanitizer_reports(self, shown=20):
        """(how many lines of the programs' own output carry a sanitizer
        report, the first `shown` of them, file by file), from every
        PROGRAM_OUTPUT/<script>.out read whole, a piece at a time."""
        for name in os.listdir(PROGRAM_OUTPUT):
            if name.endswith(".out") and name not in self.outputs:
                self.outputs[name] = (Tail(f"{PROGRAM_OUTPUT}/{name}"), [0, []])
        count, first = 0, []
        for name in sorted(self.outputs):
            tail, found = self.outputs[name]
            for line in tail.lines():
                if "Sanitizer" in line or "runtime error:" in line:
                    found[0] += 1
                    if len(found[1]) < shown:
                        found[1].append(f"{name}: {line}")
            count += found[0]
            first += found[1][:shown - len(first)]
        return count, first

    def status_line(self, elapsed):
        """One line of the run's figures so far. It also reads what the
        figures the line does not show gained since the last look (the
        programs' output, the update server's and the signalling's logs):
        the summary at the end then only reads the last few seconds."""
        sim = self.sim
        self.sanitizer_reports()
        self.update_result()
        sim.signalling.device_connections(sim.world.device_login)
        server = self.relayed(sim.server)[0]
        gs = self.relayed(sim.ground_station)[0] if sim.ground_station else "-"
        video, telemetry = sim.viewer.figures() if sim.viewer else (0, 0)
        if not self.camera():
            video = "- (no camera)"
        lease = sim.network.lease() or "-"
        return (f"{elapsed:5.0f} s  login {'yes' if self.received(sim.server).logins else 'no '}  fc->server {server}  "
                f"fc->gs {gs}  viewer video {video} telemetry {telemetry}  wwan0 {lease}  "
                f"signal {sim.modem.signal()} dBm  sms {self.sms_logged()[0]}"
                + (f"  to host ground stations {sim.forwards.datagrams['ground station']}" if sim.forwards else ""))

    def camera(self):
        return self.sim.args.camera != "none"

    def collect(self):
        """The figures at this moment, for checks() and print_summary()."""
        sim = self.sim
        now = self.now()
        video, telemetry = sim.viewer.figures() if sim.viewer else (0, 0)
        update = self.update_result()
        png, size, frames, screen_signal = self.screen()
        acks = self.received(sim.ground_station).acks if sim.ground_station else 0
        return {
            "login": self.login_after(),
            "logins": self.received(sim.server).logins,
            "server": self.relayed(sim.server),
            "ground_station": self.relayed(sim.ground_station) if sim.ground_station else None,
            "fc_sent": self.sent.count,
            "acks": acks,
            "video": video,
            "telemetry": telemetry,
            "rc": self.rc_overrides(),
            "flight": self.flight_data(now),
            "lease": sim.network.lease(),
            "routes_out": sim.network.routes_out(),
            "signal": sim.modem.signal(),
            "screen_signal": screen_signal,
            "signalling": sim.signalling.device_connections(sim.world.device_login),
            "sms": self.sms_logged(),
            "no_camera_shown": bool(sim.viewer) and sim.viewer.said("CAMERA none"),
            "update": update,
            "png": (png, size, frames),
            "now": now,
            "last": self.last_moved(),
        }

    @staticmethod
    def flowing(f, name):
        """(whether the figure `name` moved in the last FLOWING_S seconds,
        the figure's words saying when it last did)."""
        last = f["last"][name]
        if last is None:
            return False, ""
        return f["now"] - last <= FLOWING_S, f", last at {last:.0f} s"

    def checks(self, f):
        """(as expected, what, figure) for each thing the run should show.
        Without service the uplink and everything behind it is expected
        down; what the options leave to the user is not checked."""
        args = self.sim.args
        png, size, frames = f["png"]
        shown = f["screen_signal"]
        server_same, server_changed, server_example = f["server"]
        server_flowing, server_last = self.flowing(f, "server")
        link_up, link_last = self.flowing(f, "link")
        uplink = [
            # Without service, a login answered at all is wrong, up at the end or not.
            (f["login"] is not None and (link_up or args.modem == "no-service"), "flight link connected",
             f"login answered {f['login']:.1f} s after start-up, {f['logins']} login(s) in the run, "
             f"link {'up' if link_up else 'down'} at the end{link_last}"
             if f["login"] is not None else "no login answered"),
            # Without service, frames there at all are wrong, flowing or not.
            (server_same > 0 and server_changed == 0 and (server_flowing or args.modem == "no-service"),
             "frames relayed to the server",
             f"{server_same} of {f['fc_sent']} flight-controller frames{server_last}, {server_changed} changed"
             + (f" (the first: {server_example})" if server_example else "")),
            (f["signalling"] > 0, "server signalling over TLS (test CA)",
             f"the streamer connected {f['signalling']} time(s)"),
            # The signal moves every 10 s: the screen shows one the modem gave.
            (bool(f["lease"]) and shown in [str(s) for s in QmiModem.SIGNALS], "uplink connected",
             f"wwan0 {f['lease'] or 'has no lease'}, screen shows signal '{shown}' dBm "
             f"(the modem now gives {f['signal']})"),
            (f["update"] in ("up to date", "package installed"), "update checked",
             f["update"] or "the server heard no version check"),
        ]
        if args.modem == "no-service":
            checks = [(not there, what + " (down: no service)", figure) for there, what, figure in uplink]
        else:
            checks = uplink
        if args.modem == "drop-and-return":
            checks.append(self.drop_and_return(server_same))
        checks.append((not f["routes_out"], "no route out of the run's networks",
                       "; ".join(f["routes_out"]) or "the probed public resolvers have no route from the board "
                       "nor from the operator's network"))
        if f["ground_station"] is not None:
            gs_same, gs_changed, gs_example = f["ground_station"]
            gs_flowing, gs_last = self.flowing(f, "ground_station")
            checks.append((gs_same > 0 and gs_changed == 0 and gs_flowing,
                           f"frames relayed to the ground station ({GROUND_STATION_PORT})",
                           f"{gs_same} frames{gs_last}, {gs_changed} changed"
                           + (f" (the first: {gs_example})" if gs_example else "")
                           + f"; {f['acks']} commands acknowledged by the autopilot"))
            checks.append(self.gps_check(f))
        if args.viewer != "none":
            video_flowing, video_last = self.flowing(f, "video")
            telemetry_flowing, telemetry_last = self.flowing(f, "telemetry")
            checks += [
                (f["video"] > 0 and video_flowing, "viewer decoding video",
                 f"{f['video']} frames decoded by headless chromium{video_last}")
                if self.camera() else
                (f["video"] == 0 and f["no_camera_shown"], "no camera, no video",
                 f"{f['video']} frames decoded; the viewer page "
                 f"{'says' if f['no_camera_shown'] else 'does not say'} \"no camera\""),
                (f["telemetry"] > 0 and telemetry_flowing, "telemetry on the viewer's channel",
                 f"{f['telemetry']} frames{telemetry_last}"),
            ]
        if args.viewer == "sticks":
            rc_flowing, rc_last = self.flowing(f, "rc")
            checks.append((f["rc"] > 0 and rc_flowing, "joystick reaching the flight controller",
                           f"{f['rc']} RC_CHANNELS_OVERRIDE frames with the viewer's sticks{rc_last}"))
            if f["flight"] is not None:
                checks.append(self.sticks_check(f))
        checks += [
            (f["sms"][0] == f["sms"][1] == args.sms, "SMS logged",
             f"{f['sms'][0]} of {f['sms'][1]} arrived ({args.sms} sent in the run)"),
            (size > 0, "panel PNG written", f"{png} ({size} bytes, {frames} frames drawn)"),
        ]
        count, reports = self.sanitizer_reports()
        checks.append((not count, "no sanitizer report in the programs' output",
                       f"{count} lines" + "".join(f"\n      {line}" for line in reports)))
        return checks

    def drop_and_return(self, frames):
        """The server's frames before the packet service dropped, while it
        was down and after it came back."""
        modem = self.sim.modem
        if self.frames_at_drop is None or self.frames_at_return is None:
            return (False, "uplink dropped and came back", "the packet service has not dropped and returned yet")
        before = self.frames_at_drop
        during = self.frames_at_return - self.frames_at_drop
        after = frames - self.frames_at_return
        return (before > 0 and during == 0 and after > 0, "uplink dropped and came back",
                f"packet service down {modem.dropped_at:.0f}-{modem.returned_at:.0f} s: the server got {before} "
                f"frames before, {during} while down, {after} after")

    @staticmethod
    def sticks_check(f):
        """The viewer's roll stick sweeps (every 4 s): the aircraft's roll
        follows it in the last FLOWING_S seconds, where the circuit alone
        holds about 3.4 degrees."""
        rolls = f["flight"][1]
        followed, last = Report.flowing(f, "followed")
        low, high = rolls or (0.0, 0.0)
        return (f["rc"] > 0 and followed and high - low > 10, "flight controller following the sticks",
                (f"roll from {low:.1f} to {high:.1f} degrees" if rolls else "no roll")
                + f" at the ground station in the last {FLOWING_S} s{last}")

    @staticmethod
    def gps_check(f):
        """GPS_RAW_INT with a fix, VFR_HUD and SYS_STATUS with its sensors,
        at the ground station and at about their rates (5, 5 and 1 a second)
        in the last FLOWING_S seconds."""
        figures = f["flight"][0]
        gps_rate, gps = figures.get(GPS_RAW_INT, (0.0, {}))
        hud_rate, hud = figures.get(VFR_HUD, (0.0, {}))
        status_rate, status = figures.get(SYS_STATUS, (0.0, {}))
        present = status.get("onboardControlSensorsPresent", 0)
        missing = [name for name, bit in SENSORS.items() if not present & bit]
        last = Report.flowing(f, "flight")[1]
        good = (gps.get("fixType", 0) >= 3 and gps_rate >= 3 and hud_rate >= 3 and status_rate >= 0.5
                and not missing)
        return (good, "GPS fix and flight data at the ground station",
                f"GPS_RAW_INT {gps_rate:.1f}/s (fix type {gps.get('fixType', '-')}, "
                f"{gps.get('satellitesVisible', 0)} satellites), VFR_HUD {hud_rate:.1f}/s "
                f"({hud.get('groundspeed', 0):.1f} m/s, climb {hud.get('climb', 0):.1f} m/s, throttle "
                f"{hud.get('throttle', 0)} %), SYS_STATUS {status_rate:.1f}/s with "
                + (f"no {', '.join(missing)}" if missing else "every sensor present")
                + f" ({status.get('batteryRemaining', '-')} % battery) in the last {FLOWING_S} s{last}")

    def all_shown(self):
        return all(good for good, _, _ in self.checks(self.collect()))

    def print_summary(self, f):
        """Prints one line per figure; true when every one is there."""
        print("\nSummary:", flush=True)
        ok = True
        for good, what, figure in self.checks(f):
            ok = ok and good
            print(f"  {'ok     ' if good else 'MISSING'}  {what}: {figure}", flush=True)
        print("all shown" if ok else "something is missing: see the logs above", flush=True)
        return ok
