#!/usr/bin/python3
"""A simulated cellular modem's AT port (3GPP TS 27.005, SMS in PDU mode) on
the master side of a pseudo-terminal.

  at_modem.py SCENARIO.json EVENTS.jsonl

prints the path of the terminal the program under test opens, then answers
commands until it is killed or hangs up. EVENTS gets one JSON line per
command: {"t": seconds since start, "command": text, "storage": [[index,
stat], ...]} with the storage after the command, and one per notice sent.

Scenario keys (all optional):
  messages    [{"index": n, "stat": 0-3, "pdu": hex}]  stored messages; stat 0
              received unread, 1 received read, 2 stored unsent, 3 stored sent
  echo        echo each command back (default false)
  delay_ms    pause before each answer (default 0)
  replies     {"COMMAND": "ERROR" | "+CMS ERROR: n" | "silence"}
  notices     [{"after": COMMAND, "delay_ms": n, "text": line,
                "store": {"index", "stat", "pdu"}}]  sent once the answer to
              COMMAND is out; or {"inside": COMMAND, ...} sent after the first
              line of that answer. "store" puts the announced message in place.
  byte_at_a_time  write the output one byte at a time (default false)
  delays      {"COMMAND": ms}: answer that command this late; while such an
              answer is due the modem is busy and drops every command it
              hears (event {"dropped": COMMAND})
  drops       {"COMMAND": n}: drop the first n times that command is heard
  hangup_after    COMMAND after whose answer the modem hangs up
  reappear    {"after_ms": n, "link": PATH, "store": [message, ...]}: n ms
              after the hang-up a new terminal appears, linked as PATH (event
              {"reappeared": path}), with the stored messages kept and those
              of "store" added (arrived while it was away)
  messages may carry "header": the +CMGL line to list them with, as it stands
  listing_extra   lines the +CMGL listing carries after the stored messages,
              as they stand (a garbled line with no message after it)
  watch       a file whose content each command event also records ("watched"),
              as it was when the command arrived
"""
import json
import os
import queue
import re
import select
import sys
import threading
import time
import tty


class AtModem:
    def __init__(self, scenario, events_path):
        self.s = scenario
        self.storage = {m["index"]: dict(m) for m in scenario.get("messages", [])}
        self.events = open(events_path, "a", buffering=1)
        self.start = time.monotonic()
        self.notices = [dict(n) for n in scenario.get("notices", [])]
        self.timed = []  # (due, notice)
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.hung_up = False
        self.busy_until = 0.0
        self.drops = dict(scenario.get("drops", {}))

    # Output ---------------------------------------------------------------
    def write(self, data):
        raw = data.encode()
        if self.s.get("byte_at_a_time"):
            for i in range(len(raw)):
                os.write(self.master, raw[i:i + 1])
                time.sleep(0.001)
        else:
            os.write(self.master, raw)

    def line(self, text):
        self.write("\r\n%s\r\n" % text)

    def log(self, **event):
        event["t"] = round(time.monotonic() - self.start, 3)
        self.events.write(json.dumps(event) + "\n")

    def send_notice(self, notice):
        if "store" in notice:
            m = notice["store"]
            self.storage[m["index"]] = dict(m)
        self.line(notice["text"])
        self.log(notice=notice["text"])

    # Commands -------------------------------------------------------------
    @staticmethod
    def tpdu_length(pdu):
        return len(pdu) // 2 - int(pdu[:2], 16) - 1

    def answer(self, command):
        """The lines of the answer to one command (the final result last)."""
        if command in ("AT", "AT+CMGF=0", "AT+CMGF=1", "ATE0", "ATE1"):
            return ["OK"]
        m = re.fullmatch(r"AT\+CMGL=([0-4])", command)
        if m:
            wanted = int(m.group(1))
            out = []
            for index in sorted(self.storage):
                msg = self.storage[index]
                if wanted != 4 and msg["stat"] != wanted:
                    continue
                header = msg.get("header") or "+CMGL: %d,%d,,%d" % (index, msg["stat"], self.tpdu_length(msg["pdu"]))
                out += [header, msg["pdu"]]
                if msg["stat"] == 0:
                    msg["stat"] = 1
            return out + self.s.get("listing_extra", []) + ["OK"]
        m = re.fullmatch(r"AT\+CMGR=(\d+)", command)
        if m:
            msg = self.storage.get(int(m.group(1)))
            if msg is None:
                return ["+CMS ERROR: 321"]
            out = ["+CMGR: %d,,%d" % (msg["stat"], self.tpdu_length(msg["pdu"])), msg["pdu"], "OK"]
            if msg["stat"] == 0:
                msg["stat"] = 1
            return out
        m = re.fullmatch(r"AT\+CMGD=(\d+)(?:,([0-4]))?", command)
        if m:
            index, flag = int(m.group(1)), int(m.group(2) or 0)
            # TS 27.005 3.5.4: 1 read, 2 read and sent, 3 read, sent and unsent, 4 all.
            doomed = {0: (), 1: (1,), 2: (1, 3), 3: (1, 2, 3), 4: (0, 1, 2, 3)}[flag]
            if flag == 0:
                self.storage.pop(index, None)
            else:
                for i in [i for i, msg in self.storage.items() if msg["stat"] in doomed]:
                    del self.storage[i]
            return ["OK"]
        return ["ERROR"]

    def watched(self):
        try:
            with open(self.s["watch"], encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def handle(self, command, seen):
        if self.s.get("echo"):
            self.write(command + "\r")
        delay = self.s.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        reply = self.s.get("replies", {}).get(command)
        lines = self.answer(command)  # storage changes even when the reply is replaced
        late = self.s.get("delays", {}).get(command)
        if late:
            # Answered later by the loop; busy until then.
            self.busy_until = time.monotonic() + late / 1000.0
            self.timed.append((self.busy_until, {"answer": lines, "command": command}))
            self.log(command=command, late_ms=late)
            return
        if reply == "silence":
            lines = []
        elif reply is not None:
            lines = [reply]
        inside = [n for n in self.notices if n.get("inside") == command]
        for i, text in enumerate(lines):
            self.line(text)
            if i == 0:
                for n in inside:
                    self.send_notice(n)
        if not lines:
            for n in inside:
                self.send_notice(n)
        for n in inside:
            self.notices.remove(n)
        event = {"command": command, "storage": sorted([i, m["stat"]] for i, m in self.storage.items())}
        if seen is not None:
            event["watched"] = seen
        self.log(**event)
        for n in [n for n in self.notices if n.get("after") == command]:
            self.notices.remove(n)
            self.timed.append((time.monotonic() + n.get("delay_ms", 0) / 1000.0, n))
        if self.s.get("hangup_after") == command:
            time.sleep(0.2)  # the answer is read before the line drops
            self.hang_up()

    def hang_up(self):
        self.log(hangup=True)
        os.close(self.master)
        os.close(self.slave)
        self.hung_up = True

    def reappear(self, spec):
        """A reset modem: a new terminal under the same name, storage kept."""
        time.sleep(spec.get("after_ms", 0) / 1000.0)
        for m in spec.get("store", []):
            self.storage[m["index"]] = dict(m)
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        tmp = spec["link"] + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(self.path, tmp)
        os.replace(tmp, spec["link"])
        self.hung_up = False
        self.s.pop("hangup_after", None)
        self.log(reappeared=self.path)

    # Loop -----------------------------------------------------------------
    def read_commands(self, commands):
        """Reads command lines as they arrive, with the watched file as it was then."""
        pending = b""
        master = self.master
        while not self.hung_up:
            try:
                ready, _, _ = select.select([master], [], [], 0.05)
            except (OSError, ValueError):
                return  # hung up
            if not ready or self.hung_up:
                continue
            try:
                data = os.read(master, 4096)
            except OSError:
                time.sleep(0.01)  # nobody has the terminal open yet
                continue
            pending += data
            while True:
                m = re.search(rb"[\r\n]", pending)
                if not m:
                    break
                command, pending = pending[:m.start()].decode(errors="replace").strip(), pending[m.end():]
                if not command:
                    continue
                if time.monotonic() < self.busy_until or self.drops.get(command, 0) > 0:
                    if self.drops.get(command, 0) > 0:
                        self.drops[command] -= 1
                    self.log(dropped=command)
                    continue
                commands.put((command, self.watched() if "watch" in self.s else None))

    def run(self):
        while True:
            self.serve()
            if "reappear" not in self.s:
                break
            self.reappear(self.s.pop("reappear"))
        while True:
            time.sleep(3600)

    def serve(self):
        commands = queue.Queue()
        threading.Thread(target=self.read_commands, args=(commands,), daemon=True).start()
        while not self.hung_up:
            now = time.monotonic()
            for due, n in [x for x in self.timed if x[0] <= now]:
                self.timed.remove((due, n))
                if "answer" in n:
                    for text in n["answer"]:
                        self.line(text)
                    self.log(answered=n["command"])
                else:
                    self.send_notice(n)
            timeout = min([d for d, _ in self.timed], default=now + 0.05) - now
            try:
                command, seen = commands.get(timeout=max(0.001, min(timeout, 0.05)))
            except queue.Empty:
                continue
            self.handle(command, seen)


def main():
    scenario = json.load(open(sys.argv[1]))
    modem = AtModem(scenario, sys.argv[2])
    print(modem.path, flush=True)
    modem.run()


if __name__ == "__main__":
    main()
