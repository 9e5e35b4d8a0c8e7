"""Child processes of the simulation: started in sessions of their own with
their output in a file, stopped by signal, waited for without blocking; and
the growing files the simulation reads and copies, a piece at a time."""
import json
import os
import signal
import subprocess
import threading
import time


def together(action):
    """`action` started in a thread of its own (which is returned); an
    exception it raises is ignored: every other stop goes on all the same."""
    def quietly():
        try:
            action()
        except Exception:  # noqa: BLE001 - every party gets its stop
            pass
    thread = threading.Thread(target=quietly)
    thread.start()
    return thread


def at_once(actions):
    """Runs every one of `actions` (stops of processes independent of each
    other) at the same time, as together() does; returns once all ended,
    after the slowest one's time, not the sum of theirs."""
    for thread in [together(action) for action in actions]:
        thread.join()


def run(command, check=True):
    """Runs a shell command; its output is returned."""
    # A session of its own: Ctrl-C reaches the simulation, which stops
    # everything in order, and not the tool it happens to run.
    done = subprocess.run(command, shell=True, text=True, capture_output=True, start_new_session=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"failed: {command}\n{done.stdout}{done.stderr}")
    return done.stdout


def tcp_listening(port):
    """Something in this network namespace listens on TCP `port`."""
    return f":{port} " in run("ss -ltnH", check=False)


def wait_until(condition, timeout, every=0.1):
    """Polls `condition` until it is true or `timeout` seconds pass."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(every)


def read_file(path, default=""):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return default


class Process:
    """One child with standard output and error in `output`."""

    def __init__(self, name, argv, output, env=None, stdout_pipe=False):
        self.name = name
        self.output = output
        self._out = open(output, "ab")
        self.popen = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if stdout_pipe else self._out, stderr=self._out,
            env=env, start_new_session=True)

    @property
    def pid(self):
        return self.popen.pid

    def readline(self):
        return self.popen.stdout.readline().decode(errors="replace").rstrip("\n")

    def running(self):
        return self.popen.poll() is None

    def stop(self, timeout=3.0, sig=signal.SIGTERM):
        """Signals the process's whole session; the exit code, or None."""
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.popen.pid, signal.SIGKILL)
                self.popen.wait()
        self._out.close()
        return self.popen.returncode


class Tail:
    """A file that only grows (a log), read a piece at a time: each look
    reads only what was added since the last, and a line the writer has not
    finished yet waits for the next look. A file that does not exist yet
    has added nothing; one replaced (a rotated log: another inode) or cut
    shorter is read again from its start. A run's status loop looks at its
    logs every few seconds for hours: reading them whole each time would
    cost more with every minute of the run."""

    CHUNK = 1 << 20

    def __init__(self, path):
        self.path = path
        self.inode = None
        self.offset = 0
        self.partial = b""

    def lines(self):
        """The complete lines added since the last look (text, without
        their newline)."""
        try:
            f = open(self.path, "rb")
        except OSError:
            return []
        found = []
        with f:
            status = os.fstat(f.fileno())
            if status.st_ino != self.inode or status.st_size < self.offset:
                self.inode, self.offset, self.partial = status.st_ino, 0, b""
            f.seek(self.offset)
            while True:
                data = f.read(self.CHUNK)
                if not data:
                    break
                self.offset += len(data)
                *complete, self.partial = (self.partial + data).split(b"\n")
                found += [line.decode(errors="replace") for line in complete]
        return found

    def records(self):
        """The JSON objects of the lines added since the last look (a
        JSON-lines log); a line that is none is passed over."""
        records = []
        for line in self.lines():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict):
                records.append(record)
        return records


class LogMirror:
    """Copies of growing files kept current by appending what each gained
    since the last copy (a copy made again from the start when its file was
    replaced or cut shorter)."""

    CHUNK = 1 << 20

    def __init__(self):
        self.copied = {}  # destination: (source's inode, bytes copied)

    def copy(self, source, destination):
        try:
            with open(source, "rb") as src:
                status = os.fstat(src.fileno())
                inode, offset = self.copied.get(destination, (None, 0))
                if status.st_ino != inode or status.st_size < offset:
                    inode, offset, mode = status.st_ino, 0, "wb"
                elif status.st_size == offset:
                    return
                else:
                    mode = "ab"
                src.seek(offset)
                with open(destination, mode) as dst:
                    while True:
                        data = src.read(self.CHUNK)
                        if not data:
                            break
                        dst.write(data)
                        offset += len(data)
                self.copied[destination] = (inode, offset)
        except OSError:
            pass
