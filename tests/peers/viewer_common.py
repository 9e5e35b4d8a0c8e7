"""What the aiortc viewers share: output lines and waiting for the address
that the test moves into the viewer's network namespace."""
import socket, time


def say(*parts):
    print(*parts, flush=True)


def wait_for_address(address, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, 0))
            s.close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("no address " + address)
