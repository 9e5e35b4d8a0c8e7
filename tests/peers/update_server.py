#!/usr/bin/python3
"""A scripted update server for the updater's tests.

The scenario (a JSON file, re-read at every request so a test may change it)
maps "METHOD /path" to a list of answers given in turn; the last one repeats.
An answer is an object with any of:
  "status"    HTTP status (default 200)
  "body"      text, or any JSON value (sent as compact JSON); none: empty body
  "delay"     seconds to wait before answering
  "silent"    true: read the request and never answer
  "redirect"  a Location to send (with a 3xx status)
  "file"      a path whose content is the body (streamed)
  "stall_after" with "file": stop sending after this many bytes, keep the
              connection open
  "no_length" with "file": send no Content-Length, end the body by closing
  "trickle"   with "file": {"bytes": n, "every": seconds}: send n bytes at a
              time with that pause between
  "endless"   true: a body of zeros that never ends, sent as fast as the
              client takes it until it goes; chunked, or with "length" under
              that announced Content-Length (and sent on past it)
Unknown paths get 404. Every request is appended to the log as one JSON line:
{"method", "path", "headers", "body"}.

usage: update_server.py --scenario F --log F --ready F --bind HOST --port N
                        [--cert F --key F]
"""
import argparse
import http.server
import json
import os
import socketserver
import ssl
import threading
import time

args = None
lock = threading.Lock()
turns = {}


def answer_for(method, path):
    with open(args.scenario) as f:
        scenario = json.load(f)
    key = f"{method} {path}"
    answers = scenario.get("routes", {}).get(key)
    if answers is None:
        return {"status": 404, "body": "not found"}
    if isinstance(answers, dict):
        answers = [answers]
    with lock:
        n = turns.get(key, 0)
        turns[key] = n + 1
    return answers[min(n, len(answers) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        record = {"method": self.command, "path": self.path,
                  "headers": {k: v for k, v in self.headers.items()}, "body": body}
        with lock:
            with open(args.log, "a") as f:
                f.write(json.dumps(record) + "\n")
        a = answer_for(self.command, self.path)
        if a.get("delay"):
            time.sleep(a["delay"])
        if a.get("silent"):
            time.sleep(3600)
            return
        status = a.get("status", 200)
        if a.get("endless"):
            self.send_endless(status, a)
            return
        if "file" in a:
            self.send_file(status, a)
            return
        payload = a.get("body")
        if payload is None:
            data = b""
        elif isinstance(payload, str):
            data = payload.encode()
        else:
            data = json.dumps(payload, separators=(",", ":")).encode()
        self.send_response(status)
        if a.get("redirect"):
            self.send_header("Location", a["redirect"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_endless(self, status, a):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        chunked = "length" not in a
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(a["length"]))
        self.close_connection = True
        self.end_headers()
        block = bytes(256 * 1024)
        if chunked:
            block = b"%x\r\n" % len(block) + block + b"\r\n"
        try:
            while True:
                self.wfile.write(block)
        except OSError:  # the client went
            return

    def send_file(self, status, a):
        size = os.path.getsize(a["file"])
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if a.get("no_length"):
            self.close_connection = True
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        limit = a.get("stall_after")
        sent = 0
        with open(a["file"], "rb") as f:
            trickle = a.get("trickle")
            while trickle:
                chunk = f.read(trickle["bytes"])
                if not chunk:
                    return
                self.wfile.write(chunk)
                self.wfile.flush()
                time.sleep(trickle["every"])
            while True:
                chunk = f.read(256 * 1024)
                if not chunk:
                    break
                if limit is not None and sent + len(chunk) > limit:
                    self.wfile.write(chunk[:max(0, limit - sent)])
                    self.wfile.flush()
                    time.sleep(3600)
                    return
                self.wfile.write(chunk)
                sent += len(chunk)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--scenario", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    server = Server((args.bind, args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.ready)
    server.serve_forever()


if __name__ == "__main__":
    main()
