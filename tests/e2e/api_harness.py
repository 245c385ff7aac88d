"""Pieces shared by the HTTP API tests: start quillmarsh in its browser or
headless API mode on a loopback port picked at run time, with the settings
file kept inside the test's scratch directory, and speak HTTP to it."""

import http.client
import json
import os
import random
import select
import socket
import subprocess
import threading
import time

from harness import BINARY, Collector, CollectorTest, free_port, tcp_accepting, wait_for

TOKEN = "secret"
ZERO_TIME = "0001-01-01T00:00:00Z"
NOT_FOUND = b"404 page not found\n"

# Variables the program reads in its API modes; the tests set them themselves
# so that the caller's environment cannot change what is being tested.
_PROGRAM_ENV = ("QUILLMARSH_AUTH_TOKEN", "XDG_CONFIG_HOME", "HOME", "TCP_INTAKE_", "INTAKE_")


class Reply:
    """One HTTP answer: status, headers (names compared without case), body."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.headers!r}, {self.body[:300]!r})"


def request(port, method, target, body=None, headers=None, timeout=10):
    """Sends one request on a fresh connection. The target goes out exactly as
    given (no cleaning, no re-encoding), and redirects are not followed."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    elif isinstance(body, str):
        body = body.encode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=dict(headers or {}))
        resp = conn.getresponse()
        data = resp.read()
        return Reply(resp.status, resp.getheaders(), data)
    finally:
        conn.close()


def exchange(port, head, body_chunks=(), timeout=30, early=0.0):
    """Writes a hand-made request while reading the answer at the same time, so
    that a server answering before the body is complete (and perhaps closing
    the connection) is still heard. With early > 0 the head goes out alone
    first, and the body only if no answer came within that many seconds: a
    server refusing on the declared length is then heard before a reset can
    swallow its answer. Returns the Reply, or None when the connection ended
    without a status line."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if early > 0:
        sock.sendall(head)
        head = b""
        if select.select([sock], [], [], early)[0]:
            body_chunks = ()

    def send():
        try:
            sock.sendall(head)
            for chunk in body_chunks:
                sock.sendall(chunk)
        except OSError:
            pass  # the server stopped reading; its answer is what counts

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        resp = http.client.HTTPResponse(sock)
        try:
            resp.begin()
        except (http.client.BadStatusLine, ConnectionResetError, BrokenPipeError):
            return None  # closed (or reset) without answering
        try:
            data = resp.read()
        except (http.client.IncompleteRead, ConnectionResetError):
            data = b""
        return Reply(resp.status, resp.getheaders(), data)
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()
        sender.join(timeout=timeout)


def multipart(fields=(), files=(), boundary="qmTestBoundary0X7f3a"):
    """A multipart/form-data body built by hand: fields are (name, text),
    files are (field name, file name, bytes). Returns (body, content type)."""
    out = []
    for name, value in fields:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                   .encode() + value.encode() + b"\r\n")
    for name, filename, content in files:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; '
                   f'filename="{filename}"\r\nContent-Type: application/octet-stream\r\n\r\n'
                   .encode() + content + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return b"".join(out), f"multipart/form-data; boundary={boundary}"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


class ApiProcess(Collector):
    """A quillmarsh process started with an environment of the test's making."""

    def __init__(self, args, cwd, env, preexec_fn=None):  # pylint: disable=super-init-not-called
        self.args = [BINARY] + args
        self.cwd = cwd
        self.log_path = os.path.join(cwd, "stderr.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.args, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                     stderr=self._log, stdin=subprocess.DEVNULL,
                                     preexec_fn=preexec_fn)


class ApiTest(CollectorTest):
    """Starts the binary in one of its HTTP modes; self.port is where it serves."""

    def setUp(self):
        super().setUp()
        self.config_home = self.path("config")
        self.home = self.path("home")
        os.mkdir(self.home)
        self.port = None
        self.srv = None

    def env(self, token=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(_PROGRAM_ENV)}
        env["XDG_CONFIG_HOME"] = self.config_home
        env["HOME"] = self.home
        if token is not None:
            env["QUILLMARSH_AUTH_TOKEN"] = token
        return env

    def settings_path(self):
        return os.path.join(self.config_home, "quillmarsh", "settings.yaml")

    def _launch(self, args, env, port, preexec_fn=None):
        srv = ApiProcess(args, self.dir, env, preexec_fn)
        self.collectors.append(srv)
        wait_for(lambda: tcp_accepting(port) or srv.proc.poll() is not None,
                 what="the HTTP server to accept connections")
        if srv.proc.poll() is not None:
            self.fail("quillmarsh exited early: " + srv.log())
        self.port, self.srv = port, srv
        return srv

    def start_ui(self, extra=(), addr=None):
        """Browser mode; addr(port) may spell the -ui value differently."""
        port = free_port()
        args = ["-ui", addr(port) if addr else f"127.0.0.1:{port}",
                "-dlq", self.path("dlq.jsonl"), "-taxonomy", self.path("no-catalog"), *extra]
        return self._launch(args, self.env(), port)

    def start_api(self, extra=(), addr=None, preexec_fn=None):
        """Headless API mode with the token TOKEN; preexec_fn runs in the child
        before the program does."""
        port = free_port()
        args = ["-no-ui", "-http", addr(port) if addr else f"127.0.0.1:{port}",
                "-dlq", self.path("dlq.jsonl"), "-taxonomy", self.path("no-catalog"), *extra]
        return self._launch(args, self.env(TOKEN), port, preexec_fn)

    def call(self, method, target, body=None, headers=None, token=None, timeout=10):
        """A request to the server under test; token adds "Bearer <token>"."""
        headers = dict(headers or {})
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        return request(self.port, method, target, body, headers, timeout)

    def assert_plain(self, reply, status, text):
        self.assertEqual(reply.status, status, reply)
        self.assertEqual(reply.header("Content-Type"), "text/plain; charset=utf-8", reply)
        self.assertEqual(reply.body, text.encode() + b"\n")

    def assert_json_error(self, reply, status, text=None):
        self.assertEqual(reply.status, status, reply)
        self.assertEqual(reply.header("Content-Type"), "application/json", reply)
        doc = reply.json()
        self.assertEqual(list(doc), ["error"], reply)
        if text is not None:
            self.assertEqual(doc["error"], text)
        return doc["error"]

    def stop_timed(self, limit):
        """SIGTERM; returns the exit status after checking it came within limit seconds."""
        t0 = time.monotonic()
        try:
            code = self.srv.stop(timeout=limit + 10)
        except subprocess.TimeoutExpired:
            self.fail(f"still running {limit + 10}s after SIGTERM (killed)")
        elapsed = time.monotonic() - t0
        self.assertLess(elapsed, limit, f"exit took {elapsed:.1f}s")
        return code


def free_port_block(n):
    """The first of n consecutive loopback ports that were all free a moment
    ago. The block is taken below the kernel's ephemeral range, so that the
    client connections of tests running beside this one (which take their
    ports from that range) cannot land in it between the probe and its use."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    rng = random.Random()
    for _ in range(200):
        base = rng.randrange(10000, max(10001, low - n))
        held = []
        try:
            for p in range(base, base + n):
                s = socket.socket()
                held.append(s)
                # As the program's listeners do: a port whose last connection
                # is still in TIME_WAIT can be listened on again.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no block of free ports")
