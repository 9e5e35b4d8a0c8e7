"""A simulated signalling server (python3-websockets over TLS) for the
streamer and its viewers.

Usage:
  signalling_server.py serve --port PORT --cert CERT --key KEY
                             [--host ADDRESS] [--scenario FILE] [--log FILE]
  signalling_server.py certs DIR --san SAN [--san SAN ...]

serve: listens on ADDRESS:PORT (default 0.0.0.0) with the certificate chain
CERT and its key KEY, prints "READY" on standard output once it listens,
then one JSON line per event to FILE (default: standard output).

Every connection names itself and its partner in its query:
"?name=N&partnerName=P" (the device connects as name=L&partnerName=GS<L>,
its viewers as name=GS<L>&partnerName=L; several viewers may share a name).
A connection without both names is refused (HTTP 400).
- A message from a viewer goes to the newest open connection named P. When
  it is JSON with an "id", the server remembers that id as this viewer's.
- A message from the device goes to the viewer whose id it carries (none
  when no open viewer has that id); a message without an "id" (not JSON,
  binary) goes to every open connection named P. So several viewers
  negotiate at once through one device socket.
Text stays text, binary stays binary; an undeliverable message is logged.

Scenario (JSON object, every member optional), applied to connections
named "device" (default: any name not starting with "GS"):
  "device":       the device's name (e.g. "dev42")
  "refuse":       the first N device connections get HTTP 503
  "drop_after":   seconds after which each device connection is closed
                  (code 1001); the device is expected to reconnect
  "on_connect":   steps run on each new device connection, in order:
      {"sleep": S}
      {"text": "raw text"}            sent as is (malformed JSON, ...)
      {"json": {...}}                 sent compact
      {"binary": "hex"}               sent as a binary message
      (each of these three with "repeat": N sends it N times at once)
      {"expect": "type", "timeout": S}  wait (default 5 s) until the device
                  sent a message of that "type" (logged as "expect-met" or
                  "expect-missed"); {"expect": {...}} waits for a JSON object
                  holding all the members given
      {"close": CODE}                 close the device's connection
  "once":         true: "on_connect" runs on the first device connection only

Log lines (JSON, one per event; "t" is seconds since the epoch):
  {"t":..,"event":"listening","port":P}
  {"t":..,"event":"open","conn":C,"name":N,"partner":P}
  {"t":..,"event":"refused","name":N,"status":S}
  {"t":..,"event":"close","conn":C,"name":N,"code":X}
  {"t":..,"dir":"in"|"out","conn":C,"name":N,"kind":"text"|"binary",
   "data": text or hex}
  {"t":..,"event":"undelivered","conn":C,"id":I}
  {"t":..,"event":"expect-met"|"expect-missed","expect":E,"conn":C}
"out" is a message the server sent to connection C (routed or scripted).

certs: makes DIR/ca.pem and DIR/ca.key (kept when they exist, so a second
call signs with the same CA), then DIR/server.pem and DIR/server.key for the
subject alternative names given ("IP:10.77.0.2", "DNS:signal.test"), with
openssl. Prints the paths of the CA and server certificate.
"""
import argparse, asyncio, itertools, json, os, ssl, subprocess, sys, time
from urllib.parse import parse_qs, urlsplit

import websockets


class Log:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1) if path else sys.stdout

    def __call__(self, **fields):
        self.out.write(json.dumps({"t": round(time.time(), 3), **fields}) + "\n")
        self.out.flush()


class Server:
    def __init__(self, scenario, log):
        self.scenario = scenario
        self.log = log
        self.serial = itertools.count(1)
        self.by_name = {}       # name -> list of open connections, oldest first
        self.viewer_ids = {}    # viewer id -> connection
        self.device_connections = 0

    def is_device(self, name):
        device = self.scenario.get("device")
        return name == device if device else not name.startswith("GS")

    def names(self, path):
        query = parse_qs(urlsplit(path).query)
        return query.get("name", [""])[0], query.get("partnerName", [""])[0]

    async def process_request(self, path, headers):
        name, partner = self.names(path)
        if not name or not partner:
            self.log(event="refused", name=name, status=400)
            return 400, [], b"name and partnerName wanted\n"
        if self.is_device(name):
            self.device_connections += 1
            if self.device_connections <= self.scenario.get("refuse", 0):
                self.log(event="refused", name=name, status=503)
                return 503, [], b"try later\n"
        return None

    async def send(self, ws, message):
        kind = "text" if isinstance(message, str) else "binary"
        self.log(dir="out", conn=ws.conn, name=ws.name, kind=kind,
                 data=message if kind == "text" else message.hex())
        try:
            await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    def targets(self, ws, message):
        # A message carrying a viewer's id goes to that viewer only.
        ident = None
        if isinstance(message, str):
            try:
                parsed = json.loads(message)
                if isinstance(parsed, dict) and isinstance(parsed.get("id"), str):
                    ident = parsed["id"]
            except ValueError:
                pass
        partners = [c for c in self.by_name.get(ws.partner, []) if c.open]
        if not self.is_device(ws.name):
            if ident is not None:
                self.viewer_ids[ident] = ws
            return partners[-1:], ident
        if ident is not None:
            viewer = self.viewer_ids.get(ident)
            return ([viewer] if viewer is not None and viewer.open else []), ident
        return partners, ident

    async def run_steps(self, ws):
        for step in self.scenario.get("on_connect", []):
            if "sleep" in step:
                await asyncio.sleep(step["sleep"])
            elif "text" in step or "json" in step or "binary" in step:
                if "text" in step:
                    message = step["text"]
                elif "json" in step:
                    message = json.dumps(step["json"], separators=(",", ":"))
                else:
                    message = bytes.fromhex(step["binary"])
                for _ in range(step.get("repeat", 1)):
                    await self.send(ws, message)
            elif "expect" in step:
                try:
                    await asyncio.wait_for(self.expected(ws, step["expect"]), step.get("timeout", 5))
                    self.log(event="expect-met", expect=step["expect"], conn=ws.conn)
                except asyncio.TimeoutError:
                    self.log(event="expect-missed", expect=step["expect"], conn=ws.conn)
            elif "close" in step:
                await ws.close(step["close"])

    async def expected(self, ws, wanted):
        if not isinstance(wanted, dict):
            wanted = {"type": wanted}
        while not any(all(m.get(k) == v for k, v in wanted.items()) for m in ws.seen):
            ws.seen_event.clear()
            await ws.seen_event.wait()

    async def drop_later(self, ws, seconds):
        await asyncio.sleep(seconds)
        await ws.close(1001)

    async def handler(self, ws, path):
        ws.name, ws.partner = self.names(path)
        ws.conn = next(self.serial)
        ws.seen = []  # the device's JSON objects so far
        ws.seen_event = asyncio.Event()
        self.by_name.setdefault(ws.name, []).append(ws)
        self.log(event="open", conn=ws.conn, name=ws.name, partner=ws.partner)
        tasks = []
        if self.is_device(ws.name):
            first = not getattr(self, "scripted", False)
            self.scripted = True
            if first or not self.scenario.get("once"):
                tasks.append(asyncio.ensure_future(self.run_steps(ws)))
            if "drop_after" in self.scenario:
                tasks.append(asyncio.ensure_future(self.drop_later(ws, self.scenario["drop_after"])))
        try:
            async for message in ws:
                kind = "text" if isinstance(message, str) else "binary"
                self.log(dir="in", conn=ws.conn, name=ws.name, kind=kind,
                         data=message if kind == "text" else message.hex())
                if kind == "text":
                    try:
                        parsed = json.loads(message)
                        if isinstance(parsed, dict):
                            ws.seen.append(parsed)
                            ws.seen_event.set()
                    except ValueError:
                        pass
                targets, ident = self.targets(ws, message)
                if not targets:
                    self.log(event="undelivered", conn=ws.conn, id=ident)
                for target in targets:
                    await self.send(target, message)
        except websockets.ConnectionClosed:
            pass
        finally:
            for task in tasks:
                task.cancel()
            self.by_name[ws.name].remove(ws)
            for ident in [i for i, c in self.viewer_ids.items() if c is ws]:
                del self.viewer_ids[ident]
            self.log(event="close", conn=ws.conn, name=ws.name, code=ws.close_code)


async def serve(args):
    scenario = {}
    if args.scenario:
        with open(args.scenario) as f:
            scenario = json.load(f)
    log = Log(args.log)
    server = Server(scenario, log)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(server.handler, args.host, args.port, ssl=context, ping_interval=None,
                                process_request=server.process_request, max_size=None):
        print("READY", flush=True)
        log(event="listening", port=args.port)
        await asyncio.Future()


def openssl(*argv):
    done = subprocess.run(["openssl", *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit("openssl " + " ".join(argv) + ": " + done.stderr)


def certs(args):
    os.makedirs(args.dir, exist_ok=True)
    ca, ca_key = os.path.join(args.dir, "ca.pem"), os.path.join(args.dir, "ca.key")
    cert, key = os.path.join(args.dir, "server.pem"), os.path.join(args.dir, "server.key")
    if not os.path.exists(ca):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Signalling test CA " + os.path.basename(os.path.abspath(args.dir)),
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    request = os.path.join(args.dir, "server.csr")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", request, "-subj", "/CN=signalling server")
    extensions = os.path.join(args.dir, "server.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=" + ",".join(args.san) + "\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", extensions)
    print(ca)
    print(cert)


def main():
    parser = argparse.ArgumentParser(description="Simulated signalling server")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("serve")
    run.add_argument("--port", type=int, required=True)
    run.add_argument("--host", default="0.0.0.0")
    run.add_argument("--cert", required=True)
    run.add_argument("--key", required=True)
    run.add_argument("--scenario")
    run.add_argument("--log")
    make = commands.add_parser("certs")
    make.add_argument("dir")
    make.add_argument("--san", action="append", required=True)
    args = parser.parse_args()
    if args.command == "serve":
        asyncio.run(serve(args))
    else:
        certs(args)


main()
