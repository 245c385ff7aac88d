"""Shared pieces of the black-box tests: start the real quillmarsh binary on
loopback ports picked at run time, wait for conditions (never fixed sleeps as
assertions), and read what it wrote."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("QM_BINARY", "")


def free_port(kind=socket.SOCK_STREAM):
    """A port free for both TCP and UDP on 127.0.0.1 at the time of asking."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def wait_for(predicate, timeout=20.0, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def read_lines(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n") if data else []


def tcp_accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Collector:
    """One quillmarsh process; stderr is collected into self.log."""

    def __init__(self, args, cwd):
        self.args = [BINARY] + args
        self.cwd = cwd
        self.log_path = os.path.join(cwd, "stderr.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.args, cwd=cwd, stdout=subprocess.DEVNULL,
                                     stderr=self._log, stdin=subprocess.DEVNULL)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self._log.close()
        return code

    def wait_exit(self, timeout=15):
        code = self.proc.wait(timeout=timeout)
        self._log.close()
        return code


class CollectorTest(unittest.TestCase):
    """Gives every test a scratch directory and stops what it started."""

    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.fail("QM_BINARY must name the built quillmarsh binary")
        self.dir = tempfile.mkdtemp(prefix="qm-e2e-")
        self.collectors = []

    def tearDown(self):
        for c in self.collectors:
            if c.proc.poll() is None:
                c.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, args, wait_tcp=None):
        c = Collector(args, self.dir)
        self.collectors.append(c)
        if wait_tcp:
            wait_for(lambda: tcp_accepting(wait_tcp) or c.proc.poll() is not None,
                     what="collector to accept TCP")
            if c.proc.poll() is not None:
                self.fail("collector exited early: " + c.log())
        return c
