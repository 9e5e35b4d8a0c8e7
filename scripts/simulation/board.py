"""The simulated board inside the sandbox: its uplink network, its hardware
doubles, its settings, its programs in /usr/bin and its init scripts."""
import glob
import json
import os
import shutil
import subprocess
import threading
import time

from processes import Process, at_once, read_file, run, wait_until

PROGRAMS = {
    "tarvex-connect": "apps/tarvex-connect/tarvex-connect",
    "tarvex-updater": "apps/tarvex-updater/tarvex-updater",
    "tarvex": "apps/tarvex/tarvex",
    "ravelcast": "apps/ravelcast/ravelcast",
    "pellary": "apps/pellary/pellary",
}

# The board's init scripts, in the order its start-up runs them ("S" first,
# by name); "_" scripts are started by the programs themselves. Those with a
# program run it; the rest are stubs that only record their calls.
SERVICES = {
    "S49ntp": None,
    "S50nginx": None,
    "S78starlink-stub": None,
    "S79crsf-stub": None,
    "S80tarvex-connect": "tarvex-connect",
    "S81tarvex-updater": "tarvex-updater",
    "S82ffmpeg-rtsp-restreamer": "restreamer",
    "_S83streamer": "ravelcast",
    "_S84tarvex": "tarvex",
    "_S85rk-usb-capture": None,
    "_S86rk-ipc-camera": None,
    "S90verifier": None,
    "S91hostapd": None,
}

# Who starts a service again while it runs: a service is stopped only once
# these are. The updater restarts the flight link (and is stopped before
# all); the flight link's start-up restarts the camera's restreamer and the
# streamer.
RESTARTED_BY = {
    "_S84tarvex": "S81tarvex-updater",
    "S82ffmpeg-rtsp-restreamer": "_S84tarvex",
    "_S83streamer": "_S84tarvex",
}
STOPPED_FIRST = "S81tarvex-updater"

# A program slow to end, for a test of a stop on a loaded machine: it runs
# under this script, which passes SIGTERM on to it only SECONDS after it
# came and then exits as the program did.
SLOW_STOP_SCRIPT = """#!/bin/sh
# slow-stop.sh SECONDS PROGRAM [ARGUMENT...]
delay=$1
shift
"$@" &
child=$!
trap 'sleep "$delay"; kill -TERM "$child" 2> /dev/null' TERM
while :; do
    wait "$child"
    code=$?
    kill -0 "$child" 2> /dev/null || exit "$code"
done
"""

# The panel's devices on I2C bus 0: screen, SIM module with both slots
# inserted, RGB LED.
PANEL_BUSES = "0:3c=ssd1306,3b=sim/20=03,45=aw2023"
MAVLINK_PORT = "/dev/ttyS2"  # the board profile's flight-controller UART
AT_PORT = "/dev/ttyUSB2"
LEASE_FILE = "/tmp/udhcpd.leases"
RELAY_PORT = 8090  # ravelcast's relay for viewers on the board's network
GROUND_STATION_PORT = 9020  # tarvex's UDP port for a local ground station


def find_program(build, name):
    path = os.path.join(build, PROGRAMS[name])
    if os.path.exists(path):
        return path
    found = glob.glob(os.path.join(build, "**", name), recursive=True)
    found = [p for p in found if os.path.isfile(p) and os.access(p, os.X_OK)]
    if not found:
        raise RuntimeError(f"{name} is not built in {build}")
    return found[0]


# The operator's network behind the cellular link: the server's address, on
# the loopback of the namespace "peer" (no route leads out of it), reached
# from the board only over wwan0 by the route its DHCP lease hands out.
OPERATOR_NET = "10.66.0.0/24"
SERVER_ADDRESS = "10.66.0.1"
PEER_GATEWAY = "10.64.0.1"
# The public resolvers the uplink manager probes: no route may lead to them.
PROBED_ADDRESSES = ("8.8.8.8", "1.1.1.1", "8.8.4.4", "1.0.0.1")


def in_operator_network(argv):
    """`argv` run in the operator's namespace, where the server listens."""
    return ["ip", "netns", "exec", "peer"] + argv


class Network:
    """wwan0 as one end of a veth pair whose other end, wpeer, sits in the
    namespace "peer" with busybox udhcpd (no router offered, only the route
    to the operator's network: nothing leaves the sandbox) and the server's
    address; the raw-IP switch in FUSE over its sysfs folder, and the veth
    pair rv0 (10.77.0.1) / rv1 for the viewer's namespace."""

    def __init__(self, world):
        self.world = world
        self.processes = []
        # /sys/class is a tmpfs (for the modem's smdpkt entry): a sysfs of
        # the sandbox's own brings its network devices back.
        os.makedirs("/tmp/realsys", exist_ok=True)
        run("mount -t sysfs sysfs /tmp/realsys")
        os.makedirs("/sys/class/net", exist_ok=True)
        run("mount --bind /tmp/realsys/class/net /sys/class/net")
        # Its entries link into devices/virtual/net, which must be this
        # network's too (a board in a namespace of its own inside a sandbox
        # would see the sandbox's devices there).
        run("mount --bind /tmp/realsys/devices/virtual/net /sys/devices/virtual/net")
        run("ip link set lo up")
        run("ip netns add peer && ip -n peer link set lo up")
        run("ip link add wwan0 type veth peer name wpeer netns peer")
        run(f"ip -n peer addr add {PEER_GATEWAY}/24 dev wpeer && ip -n peer link set wpeer up")
        run(f"ip -n peer addr add {SERVER_ADDRESS}/32 dev lo")
        # rv1 up until the viewer takes it: rv0 has its carrier even with no
        # viewer, so 10.77.0.1 is among the streamer's ICE candidates for the
        # TURN server's relayed ones to reach.
        run("ip link add rv0 type veth peer name rv1 && ip addr add 10.77.0.1/24 dev rv0 && ip link set rv0 up "
            "&& ip link set rv1 up")
        os.makedirs("/etc/udhcpc", exist_ok=True)
        shutil.copy(f"{world.peers}/udhcpc_default.script", "/etc/udhcpc/default.script")
        os.chmod("/etc/udhcpc/default.script", 0o755)

        dhcp_env = dict(world.peer_env, DHCP_ROUTES=f"{OPERATOR_NET} {PEER_GATEWAY}")
        dhcp = Process("dhcp-server", ["/bin/sh", f"{world.peers}/dhcp_server.sh", "peer", "wpeer", "10.64.0.10",
                                       "10.64.0.20", LEASE_FILE, "10.64.0.53"],
                       f"{world.work}/dhcp-server.out", env=dhcp_env)
        self.processes.append(dhcp)
        raw_ip = Process("raw-ip", ["/usr/bin/python3", f"{world.peers}/raw_ip_fs.py", "/sys/class/net/wwan0",
                                    "/tmp/realsys/class/net/wwan0/flags", f"{world.work}/raw_ip.log", "N"],
                         f"{world.work}/raw-ip.out", env=world.peer_env)
        self.processes.append(raw_ip)
        if not wait_until(lambda: read_file("/sys/class/net/wwan0/qmi/raw_ip") == "N\n", 10):
            raise RuntimeError("the raw-IP switch is not mounted")

    def lease(self):
        """The address wwan0 holds, or ""."""
        for word in run("ip -4 -o addr show dev wwan0", check=False).split():
            if word.startswith("10.64.0."):
                return word
        return ""

    def routes_out(self):
        """"namespace: address via ..." for each probed public address that
        the board's or the operator's network has a route to (asked of the
        kernel: nothing is sent)."""
        found = []
        for namespace, prefix in (("board", ""), ("operator", "ip netns exec peer ")):
            for address in PROBED_ADDRESSES:
                route = run(f"{prefix}ip -4 route get {address} 2>/dev/null", check=False).strip()
                if route:
                    found.append(f"{namespace}: {route.splitlines()[0]}")
        return found

    def set_packet_service(self, up):
        """The modem's packet service carries traffic or not: the operator's
        end of the link goes up or down with it."""
        run(f"ip -n peer link set wpeer {'up' if up else 'down'}")

    def stop(self):
        run("umount -l /sys/class/net/wwan0", check=False)
        at_once(p.stop for p in self.processes)


class Board:
    """The board's files: programs, settings, hardware doubles' state,
    flash tools, init scripts."""

    def __init__(self, world, modem_device, camera_url, camera_type, late_stream=False, slow_stop=None):
        self.world = world
        self.late_stream = late_stream
        self.slow_stop = slow_stop
        if slow_stop:
            with open(f"{world.work}/slow-stop.sh", "w") as f:
                f.write(SLOW_STOP_SCRIPT)
        for name in PROGRAMS:
            shutil.copy(find_program(world.build, name), f"/usr/bin/{name}")
            os.chmod(f"/usr/bin/{name}", 0o755)
        # The updater's flash and UBI tools: the test fakes, never the host's.
        for tool, fake in (("mtd", "fake_mtd.sh"), ("ubiattach", "fake_ubiattach.sh"),
                           ("ubidetach", "fake_ubidetach.sh")):
            shutil.copy(f"{world.peers}/{fake}", f"/usr/bin/{tool}")
            os.chmod(f"/usr/bin/{tool}", 0o755)
        os.makedirs("/tmp/flash", exist_ok=True)
        os.makedirs("/tmp/ubi", exist_ok=True)
        # The updater writes flash and mounts the SD card's root partition:
        # on a machine that has such devices, the sandbox's /dev (a
        # copy-on-write overlay) hides them from it.
        for node in glob.glob("/dev/mmcblk*") + glob.glob("/dev/mtd*") + glob.glob("/dev/ubi*"):
            os.unlink(node)
        self.write_settings(camera_url, camera_type)
        self.write_doubles()
        self.write_init_scripts(modem_device)

    def write_settings(self, camera_url, camera_type):
        login = self.world.device_login
        params = {
            "loggerSettings": {"logLevel": 1, "maxSizeKB": 4096, "maxFiles": 2},
            "crsfSerialPath": "",
            "camUrl": camera_url,
            "cameraSettings": {"cameraType": camera_type, "codecType": "H264"},
            "externalModuleSettings": {"selected_sim": 0, "timeout": 0},
            # The relay of ravelcast itself, over TLS with its own certificate.
            "localSettings": {"wsUrl": f"wss://127.0.0.1:{RELAY_PORT}/local", "login": login},
            # Until the updater brings the server's, the simulated server's.
            "serverSettings": {"wsUrl": self.world.signalling_url, "login": login,
                               "stunServers": [], "turnServers": []},
        }
        with open("/opt/tarvex/params.json", "w") as f:
            json.dump(params, f, indent=2)
        os.chmod("/opt/tarvex/params.json", 0o600)
        # Every remote party at the simulated server, behind the uplink.
        with open("/opt/tarvex/constants.json", "w") as f:
            json.dump({"serverUrl": f"https://{SERVER_ADDRESS}"}, f)

    def write_doubles(self):
        gpio = "/tmp/gpio-double"
        os.makedirs(f"{gpio}/gpiochip0", exist_ok=True)
        with open(f"{gpio}/gpiochip0/37.value", "w") as f:
            f.write("1")  # the bind button (active low), released
        os.makedirs(self.world.panel, exist_ok=True)
        # ubifs: a kernel without it mounts the NAND root's ext4 image instead.
        preload = [f"{self.world.build}/tests/peers/i2c/libi2c-double.so",
                   f"{self.world.build}/tests/peers/libgpio-double.so",
                   f"{self.world.build}/tests/peers/libubifs-mount-double.so"]
        env = {}
        if self.world.sanitizer_runtime:
            # A sanitizer build: its runtime comes first. The init scripts'
            # tools (sh, ffmpeg) get it too, so leak reports are off; memory
            # errors and undefined behaviour still show in the programs' output.
            preload.insert(0, self.world.sanitizer_runtime)
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        env |= {
            "LD_PRELOAD": ":".join(preload),
            "TARVEX_I2C_BUSES": PANEL_BUSES,
            "TARVEX_I2C_STATE": self.world.panel,
            "TARVEX_GPIO_DOUBLE_DIR": gpio,
        }
        with open("/etc/default/tarvex-board", "w") as f:
            f.write("# The board's hardware, played by the doubles of the simulation.\n")
            for key, value in env.items():
                f.write(f"export {key}='{value}'\n")

    def write_init_scripts(self, modem_device):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "service.sh")
        daemons = {
            "tarvex-connect": ("/usr/bin/tarvex-connect", f"-D '{modem_device}' -i wwan0"),
            "tarvex-updater": ("/usr/bin/tarvex-updater", ""),
            "tarvex": ("/usr/bin/tarvex", ""),
            "ravelcast": ("/usr/bin/ravelcast", ""),
            "restreamer": ("/bin/sh", "/usr/bin/ffmpeg-rtsp-restreamer.sh"),
        }
        os.makedirs("/etc/default", exist_ok=True)
        for name, program in SERVICES.items():
            shutil.copy(script, f"/etc/init.d/{name}")
            os.chmod(f"/etc/init.d/{name}", 0o755)
            if program is None:
                continue
            daemon, args = daemons[program]
            if program == "restreamer" and self.late_stream:
                args = self.hold_back_stream(args)
            if self.slow_stop:
                daemon, args = "/bin/sh", f"{self.world.work}/slow-stop.sh {self.slow_stop:g} {daemon} {args}"
            with open(f"/etc/default/{name}", "w") as f:
                f.write(f"DAEMON={daemon}\nDAEMON_ARGS=\"{args}\"\n")
                if program == "restreamer":
                    # ffmpeg runs under the generated script: stop ends both,
                    # and a board without the script yet has nothing to start.
                    f.write("STOP_GROUP=1\nNEEDS=/usr/bin/ffmpeg-rtsp-restreamer.sh\n")

    def hold_back_stream(self, restreamer):
        """A script that runs `restreamer` only once the streamer has answered
        a viewer's request without the camera's stream description (so the
        viewer surely asked before the description existed); its path, for the
        restreamer's service to run instead."""
        gate = f"{self.world.work}/late-restreamer.sh"
        with open(gate, "w") as f:
            f.write("#!/bin/sh\n"
                    "until grep -qs \"Cannot open file '/opt/tarvex/rtsp.sdp'\" /var/log/_S83streamer.out; do\n"
                    "    sleep 0.2\n"
                    f"done\nexec /bin/sh {restreamer}\n")
        return gate

    def boot(self):
        """Runs the start-up scripts in the board's order."""
        for name in sorted(n for n in SERVICES if n.startswith("S")):
            subprocess.run([f"/etc/init.d/{name}", "start"], check=False, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def slow_to_stop(self, argv):
        """`argv` as the board runs it: under the slow stop's script when a
        test asked for one."""
        if not self.slow_stop:
            return argv
        return ["/bin/sh", f"{self.world.work}/slow-stop.sh", f"{self.slow_stop:g}"] + argv

    def stop_services(self, stopped, alongside=None):
        """Stops every service by its init script: the updater before all,
        then the others together, each once nothing that would start it
        again still runs (RESTARTED_BY). On a loaded machine a stop takes
        seconds: one after another they would outlast the sandbox's grace.
        `alongside`: more stops ({name: function returning the exit code}),
        run with the others after the updater's. `stopped(name, exit code,
        seconds)` as soon as each is over, from the thread that stopped it.
        One whose script cannot be run is told, and the others are stopped
        all the same."""
        stops = {name: (lambda name=name: self.stop_service(name)) for name, program in SERVICES.items() if program}
        stops.update(alongside or {})
        over = {name: threading.Event() for name in stops}

        def stop(name):
            try:
                waited = RESTARTED_BY.get(name, STOPPED_FIRST if name != STOPPED_FIRST else None)
                if waited in over:
                    over[waited].wait()
                start = time.monotonic()
                code = stops[name]()
                stopped(name, code, time.monotonic() - start)
            finally:
                over[name].set()

        threads = [threading.Thread(target=stop, args=(name,), name=f"stop {name}") for name in stops]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def stop_service(self, name):
        """Stops one service by its init script; its program's exit code."""
        try:
            subprocess.run([f"/etc/init.d/{name}", "stop"], check=False, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        except OSError as error:
            print(f"  {name}: its init script could not be run: {error}", flush=True)
        return self.exit_code(name)

    @staticmethod
    def exit_code(service):
        text = read_file(f"/run/{service}.exit").strip()
        return int(text) if text else None
