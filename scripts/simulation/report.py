"""What the simulation shows, read from where a user would look: the
simulated parties' logs, the programs' logs, the board's network and the
status screen's files."""
import math
import os
import re

from board import GROUND_STATION_PORT, RELAY_PORT
from parties import QmiModem
from processes import read_file, tcp_listening

AUTH = 52020                # the board's login
RC_CHANNELS_OVERRIDE = 70
COMMAND_ACK = 77
SYS_STATUS, GPS_RAW_INT, ATTITUDE, VFR_HUD = 1, 24, 30, 74
# The sensors a ground station wants present in SYS_STATUS.
SENSORS = {"gyro": 0x1, "accelerometer": 0x2, "compass": 0x4, "barometer": 0x8, "GPS": 0x20,
           "battery": 0x2000000}


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGNAL_TEXT_AT = (68, 0)  # where the status screen writes the signal in dBm (6x8 font)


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

    def relay_listening(self):
        return tcp_listening(RELAY_PORT)

    def relayed(self, party):
        """(frames of the flight controller that reached `party` unchanged,
        frames from the flight controller's address that arrived changed,
        the first changed frame's bytes). The receiver's log is read first:
        every frame in it was logged as sent before it could arrive."""
        received = [f for f in party.frames() if f.get("sys") == 1 and f.get("comp") == 1]  # not the board's own
        sent = set(self.sim.fc.sent_hex())
        changed = [f["hex"] for f in received if f.get("hex") not in sent]
        return len(received) - len(changed), len(changed), changed[0] if changed else ""

    def server_frames(self):
        return self.relayed(self.sim.server)[0]

    def server_linked(self):
        """The board has logged in to the server and the updater has
        finished its check."""
        return bool(self.sim.server.logins()) and self.sim.board.exit_code("S81tarvex-updater") is not None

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
        logins = sim.server.logins()
        if not logins or not sim.server.sent_hex():
            return None
        # The peer logs milliseconds since it started, which was before the boot.
        return logins[0]["t"] / 1000.0 - (sim.booted - sim.server.started)

    def rc_overrides(self):
        """RC override frames the flight controller received from the
        viewer's sticks (system 255, component 190, pitch and throttle
        centred)."""
        return [f for f in self.sim.fc.frames() if f.get("msgid") == RC_CHANNELS_OVERRIDE and f.get("sys") == 255
                and f.get("fields", {}).get("chan3Raw") == 1500 and f.get("fields", {}).get("chan2Raw") == 1500]

    def flight_data(self):
        """The flight controller's messages at the ground station, by id:
        (their number a second, the last one's fields); None without the
        built-in ground station."""
        if not self.sim.ground_station:
            return None
        frames = {}
        for f in self.sim.ground_station.frames():
            if f.get("sys") == 1 and f.get("comp") == 1 and "fields" in f:
                frames.setdefault(f["msgid"], []).append(f)
        figures = {}
        for msgid, chosen in frames.items():
            span = (chosen[-1]["t"] - chosen[0]["t"]) / 1000.0
            figures[msgid] = ((len(chosen) - 1) / span if span > 0 else 0.0, chosen[-1]["fields"])
        rolls = [math.degrees(f["fields"]["roll"]) for f in frames.get(ATTITUDE, [])]
        return figures, (min(rolls), max(rolls)) if rolls else (0.0, 0.0)

    def sms_logged(self):
        """(SMS that pellary logged, SMS that arrived so far)."""
        text = read_file("/opt/tarvex/pellary.log")
        arrived = self.sim.at_modem.arrived()
        return sum(1 for t in arrived if t in text), len(arrived)

    def update_result(self):
        """What the updater made of the server's answer: "up to date",
        "package installed" or a failure; None when it never asked."""
        asked = [r for r in self.sim.update_server.requests() if r.get("path") == "/api/bv/version"]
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

    @staticmethod
    def sanitizer_reports():
        """Lines of the programs' own output (their init scripts keep it in
        /var/log/<script>.out) that carry a sanitizer report."""
        found = []
        for name in sorted(os.listdir("/var/log")):
            if name.endswith(".out"):
                for line in read_file(f"/var/log/{name}").splitlines():
                    if "Sanitizer" in line or "runtime error:" in line:
                        found.append(f"{name}: {line}")
        return found

    def status_line(self, elapsed):
        sim = self.sim
        server = self.relayed(sim.server)[0]
        gs = self.relayed(sim.ground_station)[0] if sim.ground_station else "-"
        video, telemetry = sim.viewer.figures() if sim.viewer else (0, 0)
        if not self.camera():
            video = "- (no camera)"
        lease = sim.network.lease() or "-"
        return (f"{elapsed:5.0f} s  login {'yes' if sim.server.logins() else 'no '}  fc->server {server}  "
                f"fc->gs {gs}  viewer video {video} telemetry {telemetry}  wwan0 {lease}  "
                f"signal {sim.modem.signal()} dBm  sms {self.sms_logged()[0]}"
                + (f"  to host ground stations {sim.forwards.datagrams['ground station']}" if sim.forwards else ""))

    def camera(self):
        return self.sim.args.camera != "none"

    def collect(self):
        sim = self.sim
        video, telemetry = sim.viewer.figures() if sim.viewer else (0, 0)
        update = self.update_result()
        png, size, frames, screen_signal = self.screen()
        acks = [f for f in sim.ground_station.frames() if f.get("msgid") == COMMAND_ACK] if sim.ground_station else []
        return {
            "login": self.login_after(),
            "logins": len(sim.server.logins()),
            "server": self.relayed(sim.server),
            "ground_station": self.relayed(sim.ground_station) if sim.ground_station else None,
            "fc_sent": len(sim.fc.sent_hex()),
            "acks": len(acks),
            "video": video,
            "telemetry": telemetry,
            "rc": len(self.rc_overrides()),
            "flight": self.flight_data(),
            "lease": sim.network.lease(),
            "routes_out": sim.network.routes_out(),
            "signal": sim.modem.signal(),
            "screen_signal": screen_signal,
            "signalling": len(sim.signalling.device_connections(sim.world.device_login)),
            "sms": self.sms_logged(),
            "no_camera_shown": bool(sim.viewer) and sim.viewer.said("CAMERA none"),
            "update": update,
            "png": (png, size, frames),
        }

    def checks(self, f):
        """(as expected, what, figure) for each thing the run should show.
        Without service the uplink and everything behind it is expected
        down; what the options leave to the user is not checked."""
        args = self.sim.args
        png, size, frames = f["png"]
        shown = f["screen_signal"]
        server_same, server_changed, server_example = f["server"]
        uplink = [
            (f["login"] is not None, "flight link connected",
             f"login answered {f['login']:.1f} s after start-up" if f["login"] is not None else "no login answered"),
            (server_same > 0 and server_changed == 0, "frames relayed to the server",
             f"{server_same} of {f['fc_sent']} flight-controller frames, {server_changed} changed {server_example}"),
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
            checks.append((gs_same > 0 and gs_changed == 0,
                           f"frames relayed to the ground station ({GROUND_STATION_PORT})",
                           f"{gs_same} frames, {gs_changed} changed {gs_example}; "
                           f"{f['acks']} commands acknowledged by the autopilot"))
            checks.append(self.gps_check(f))
        if args.viewer != "none":
            checks += [
                (f["video"] > 0, "viewer decoding video", f"{f['video']} frames decoded by headless chromium")
                if self.camera() else
                (f["video"] == 0 and f["no_camera_shown"], "no camera, no video",
                 f"{f['video']} frames decoded; the viewer page "
                 f"{'says' if f['no_camera_shown'] else 'does not say'} \"no camera\""),
                (f["telemetry"] > 0, "telemetry on the viewer's channel", f"{f['telemetry']} frames"),
            ]
        if args.viewer == "sticks":
            checks.append((f["rc"] > 0, "joystick reaching the flight controller",
                           f"{f['rc']} RC_CHANNELS_OVERRIDE frames with the viewer's sticks"))
            if f["flight"] is not None:
                checks.append(self.sticks_check(f))
        checks += [
            (f["sms"][0] == f["sms"][1] == args.sms, "SMS logged",
             f"{f['sms'][0]} of {f['sms'][1]} arrived ({args.sms} sent in the run)"),
            (size > 0, "panel PNG written", f"{png} ({size} bytes, {frames} frames drawn)"),
        ]
        reports = self.sanitizer_reports()
        checks.append((not reports, "no sanitizer report in the programs' output",
                       f"{len(reports)} lines" + "".join(f"\n      {line}" for line in reports[:20])))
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
        """The viewer's roll stick sweeps: the aircraft's roll follows it,
        where the circuit alone holds about 3.4 degrees."""
        low, high = f["flight"][1]
        return (f["rc"] > 0 and high - low > 10, "flight controller following the sticks",
                f"roll from {low:.1f} to {high:.1f} degrees at the ground station")

    @staticmethod
    def gps_check(f):
        """GPS_RAW_INT with a fix, VFR_HUD and SYS_STATUS with its sensors,
        at the ground station and at about their rates (5, 5 and 1 a second)."""
        figures = f["flight"][0]
        gps_rate, gps = figures.get(GPS_RAW_INT, (0.0, {}))
        hud_rate, hud = figures.get(VFR_HUD, (0.0, {}))
        status_rate, status = figures.get(SYS_STATUS, (0.0, {}))
        present = status.get("onboardControlSensorsPresent", 0)
        missing = [name for name, bit in SENSORS.items() if not present & bit]
        good = (gps.get("fixType", 0) >= 3 and gps_rate >= 3 and hud_rate >= 3 and status_rate >= 0.5
                and not missing)
        return (good, "GPS fix and flight data at the ground station",
                f"GPS_RAW_INT {gps_rate:.1f}/s (fix type {gps.get('fixType', '-')}, "
                f"{gps.get('satellitesVisible', 0)} satellites), VFR_HUD {hud_rate:.1f}/s "
                f"({hud.get('groundspeed', 0):.1f} m/s, climb {hud.get('climb', 0):.1f} m/s, throttle "
                f"{hud.get('throttle', 0)} %), SYS_STATUS {status_rate:.1f}/s with "
                + (f"no {', '.join(missing)}" if missing else "every sensor present")
                + f" ({status.get('batteryRemaining', '-')} % battery)")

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
