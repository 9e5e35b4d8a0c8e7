#!/usr/bin/python3
"""The simulation's host forwarding (scripts/simulation/forwarding.py) on its
own, with both of its sides in this network: each NAME=KIND:PORT (KIND tcp or
udp) forwards a free port of 127.0.0.1 to PORT of 127.0.0.1.

Prints "ports NAME=HOSTPORT ..." once every forward listens, then runs until
SIGTERM or SIGINT, which stop the forwarding.

usage: host_forwards.py [--idle-s SECONDS] NAME=KIND:PORT...
"""
import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "simulation"))

import forwarding  # noqa: E402


def forward(text):
    name, _, target = text.partition("=")
    kind, _, port = target.partition(":")
    if not name or kind not in ("tcp", "udp") or not port.isdigit():
        raise argparse.ArgumentTypeError(f"'{text}' is no NAME=tcp|udp:PORT")
    return name, (kind, int(port))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--idle-s", type=float, default=forwarding.TCP_IDLE_S)
    parser.add_argument("forwards", type=forward, nargs="+")
    args = parser.parse_args()
    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.set())
    forwards = forwarding.HostForwards("/proc/self/ns/net", dict(args.forwards), idle_s=args.idle_s)
    print("ports " + " ".join(f"{name}={forwards.port(name)}" for name, _ in args.forwards), flush=True)
    stop.wait()
    forwards.stop()


if __name__ == "__main__":
    main()
