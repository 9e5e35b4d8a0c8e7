"""Several python3-websockets clients of the streamer's local relay, driven
by a scenario file (JSON list of steps, run in order); every event is printed
as one JSON line: {"t": seconds, "event": ..., "conn": ...}.

usage: relay_clients.py BASE_URL SCENARIO.json   (BASE_URL ws://host:port or wss://...)
wss is accepted without certificate checks: the relay's certificate is made at
start-up; what is tested here is that it speaks TLS at all.

Steps:
  {"open": "a", "path": "/connect?..."}     connect; "open" or "refused" event
  {"open": ..., "max_queue": 1}             ... that stops reading after one message
  {"flood": "a", "count": 200, "size": 65536}  sends that many binary messages
  {"ping": "a", "id": "v", "timeout": 15}   sends a signalling ping every 200 ms until
                                             a message arrives ("message" or "timeout")
  {"tcp": "c"}                               a TCP connection that never speaks
  {"tcp_ended": "c", "timeout": 20}          waits for the server to end c (EOF or reset):
                                             "tcp_ended" with "after" (seconds since
                                             c connected), or "timeout"
  {"send": "a", "text": "..."}               or "hex": "00ff.." for binary
  {"expect": "b", "timeout": 3}              next message on b: "message" event
                                             with "text" or "hex", or "timeout"
  {"relay": ["a", "b"], "timeout": 5}        a sends "probe N" every 50 ms until b
                                             receives one ("relayed"/"timeout");
                                             the probes b got are consumed
  {"quiet": "b", "timeout": 0.5}             "quiet" if nothing arrives, else "message"
  {"close": "a"}                             "closed"
  {"closed": "a", "timeout": 15}             waits for the server to close a
"""
import asyncio, json, os, socket, ssl, sys, time
import websockets

START = time.monotonic()


def emit(**fields):
    fields["t"] = round(time.monotonic() - START, 3)
    print(json.dumps(fields), flush=True)


def describe(message):
    if isinstance(message, str):
        return {"text": message}
    return {"hex": message.hex()}


async def main(base, steps):
    context = None
    if base.startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    conns, raw = {}, {}
    for step in steps:
        if "open" in step:
            name = step["open"]
            try:
                conns[name] = await asyncio.wait_for(
                    websockets.connect(base + step["path"], ssl=context, ping_interval=None, max_size=None,
                                       max_queue=step.get("max_queue", 32), read_limit=2 ** 16), 10)
                emit(event="open", conn=name)
            except Exception as e:
                emit(event="refused", conn=name, error=str(e))
        elif "tcp" in step:
            host, port = base.split("://")[1].split(":")
            s = socket.create_connection((host, int(port)))
            s.setblocking(False)
            raw[step["tcp"]] = (s, time.monotonic())
            emit(event="tcp", conn=step["tcp"])
        elif "tcp_ended" in step:
            s, connected = raw[step["tcp_ended"]]
            try:
                try:
                    while await asyncio.wait_for(asyncio.get_running_loop().sock_recv(s, 1), step.get("timeout", 20)):
                        pass
                except ConnectionError:
                    pass
                emit(event="tcp_ended", conn=step["tcp_ended"], after=round(time.monotonic() - connected, 3))
            except asyncio.TimeoutError:
                emit(event="timeout", conn=step["tcp_ended"])
        elif "send" in step:
            ws = conns[step["send"]]
            await ws.send(step["text"] if "text" in step else bytes.fromhex(step["hex"]))
            emit(event="sent", conn=step["send"])
        elif "flood" in step:
            ws = conns[step["flood"]]
            for i in range(step["count"]):
                await ws.send(bytes([i % 256]) * step["size"])
            emit(event="flooded", conn=step["flood"])
        elif "ping" in step:
            ws = conns[step["ping"]]
            deadline = time.monotonic() + step.get("timeout", 15)
            got = None
            while time.monotonic() < deadline and got is None:
                await ws.send(json.dumps({"type": "ping", "id": step.get("id", "v")}))
                try:
                    got = await asyncio.wait_for(ws.recv(), 0.2)
                except asyncio.TimeoutError:
                    pass
            if got is None:
                emit(event="timeout", conn=step["ping"])
            else:
                emit(event="message", conn=step["ping"], **describe(got))
        elif "expect" in step:
            try:
                message = await asyncio.wait_for(conns[step["expect"]].recv(), step.get("timeout", 3))
                emit(event="message", conn=step["expect"], **describe(message))
            except asyncio.TimeoutError:
                emit(event="timeout", conn=step["expect"])
        elif "quiet" in step:
            try:
                message = await asyncio.wait_for(conns[step["quiet"]].recv(), step.get("timeout", 0.5))
                emit(event="message", conn=step["quiet"], **describe(message))
            except asyncio.TimeoutError:
                emit(event="quiet", conn=step["quiet"])
        elif "relay" in step:
            sender, receiver = (conns[n] for n in step["relay"])
            deadline = time.monotonic() + step.get("timeout", 5)
            n, got = 0, None
            while time.monotonic() < deadline and got is None:
                n += 1
                await sender.send("probe %d" % n)
                try:
                    got = await asyncio.wait_for(receiver.recv(), 0.05)
                except asyncio.TimeoutError:
                    pass
            # Probes still under way arrive later: drain them.
            while got is not None:
                try:
                    extra = await asyncio.wait_for(receiver.recv(), 0.2)
                    if not (isinstance(extra, str) and extra.startswith("probe ")):
                        emit(event="message", conn=step["relay"][1], **describe(extra))
                except asyncio.TimeoutError:
                    break
            emit(event="relayed" if got is not None else "timeout", conn=step["relay"][1])
        elif "close" in step:
            await conns[step["close"]].close()
            emit(event="closed", conn=step["close"])
        elif "closed" in step:
            try:
                await asyncio.wait_for(conns[step["closed"]].wait_closed(), step.get("timeout", 15))
                emit(event="closed", conn=step["closed"])
            except asyncio.TimeoutError:
                emit(event="timeout", conn=step["closed"])
    emit(event="done")
    # Connections left open are the scenario's business: do not wait on them.
    os._exit(0)


with open(sys.argv[2]) as f:
    asyncio.run(main(sys.argv[1], json.load(f)))
