"""Child processes of the simulation: started in sessions of their own with
their output in a file, stopped by signal, waited for without blocking."""
import os
import signal
import subprocess
import time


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
