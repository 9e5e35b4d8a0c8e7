"""python3-websockets as the other end of our WebSocket client and server.

server PORT [CERT KEY]: prints "READY", then for every connection sends the
    raw request path as a text message and echoes every message back with its
    type (text stays text, bytes stay bytes).
stall PORT COUNT: prints "READY"; a connection's messages are not read until
    the process gets SIGUSR1 (the socket buffers fill up), then read; prints
    "GOT <messages> <bytes>" once COUNT messages came.
client URL [insecure]: sends a text and a binary message, prints what came
    back as JSON lines ("RECV text|binary <hex>"), then closes.
"""
import asyncio, signal, ssl, sys
import websockets


async def echo(ws, path):
    await ws.send("PATH " + path)
    async for message in ws:
        await ws.send(message)


async def serve(port, cert=None, key=None):
    context = None
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    async with websockets.serve(echo, "127.0.0.1", port, ssl=context, ping_interval=None):
        print("READY", flush=True)
        await asyncio.Future()


async def stall(port, count):
    go = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, go.set)

    async def handler(ws, path):
        await go.wait()
        messages = size = 0
        async for message in ws:
            messages += 1
            size += len(message)
            if messages == count:
                print("GOT", messages, size, flush=True)

    async with websockets.serve(handler, "127.0.0.1", port, ping_interval=None, max_size=None, max_queue=1,
                                read_limit=2**16):
        print("READY", flush=True)
        await asyncio.Future()


async def client(url, insecure):
    context = None
    if url.startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    async with websockets.connect(url, ssl=context, ping_interval=None) as ws:
        print("OPEN", flush=True)
        await ws.send("hello \u00e9")
        await ws.send(bytes([0, 1, 0xFF, 0x80, 0x0A]))
        for _ in range(2):
            message = await asyncio.wait_for(ws.recv(), 5)
            kind = "text" if isinstance(message, str) else "binary"
            data = message.encode() if isinstance(message, str) else message
            print("RECV", kind, data.hex(), flush=True)
    print("CLOSED", flush=True)


if sys.argv[1] == "server":
    asyncio.run(serve(int(sys.argv[2]), *sys.argv[3:5]))
elif sys.argv[1] == "stall":
    asyncio.run(stall(int(sys.argv[2]), int(sys.argv[3])))
else:
    asyncio.run(client(sys.argv[2], len(sys.argv) > 3))
