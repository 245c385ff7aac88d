"""Load and fault tests of the headless collector on loopback: many
interleaved TCP clients, a UDP flood, clients that never finish a line or a
TLS handshake, and output files that vanish or cannot be written. Every
traffic loop is bounded in count and time."""

import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

from harness import CollectorTest, free_port, read_lines, wait_for
from test_collector import letters, ssh_fail

MARK = re.compile(rb"(?:usrName|suser)=u([a-j]+)x([a-j]+)[\t ]")


def marker(conn, i):
    return ssh_fail(f"u{letters(conn)}x{letters(i)}")


def decode_marks(lines):
    """(conn, index) of every marked LEEF or CEF line, in file order."""
    out = []
    for line in lines:
        m = MARK.search(line)
        if m is None:
            raise AssertionError(f"unmarked line {line!r}")
        out.append(tuple(int(bytes(ord("0") + c - ord("a") for c in g)) for g in m.groups()))
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def metrics(log):
    m = re.search(r"metrics: map\[dropped:(\d+) emitted:(\d+) errors:(\d+) parsed:(\d+) "
                  r"unknown:(\d+)\]", log)
    if m is None:
        raise AssertionError("no metrics line in: " + log)
    return dict(zip(("dropped", "emitted", "errors", "parsed", "unknown"),
                    (int(g) for g in m.groups())))


class FaultTest(CollectorTest):
    def start_leef(self, extra=(), out="out.leef"):
        port = free_port()
        args = ["-no-ui", "-tcp", f"127.0.0.1:{port}", "-udp", f"127.0.0.1:{port}",
                "-out-leef", self.path(out), "-formats", "leef", "-dlq", "", *extra]
        return port, self.start(args, wait_tcp=port)

    def send_tcp(self, port, conn, indexes):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall("".join(marker(conn, i) + "\n" for i in indexes).encode())


class ConcurrentTCPTest(FaultTest):
    CONNS = 50
    PER_CONN = 200

    def test_fifty_interleaved_connections_keep_every_line_in_order(self):
        port, c = self.start_leef()
        barrier = threading.Barrier(self.CONNS)
        # Every connection sends half its lines, then waits until all those
        # halves are written before sending the rest: the output then holds
        # fifty runs of first halves before any second half, however the
        # scheduler ran the senders, so the interleaving checked below is
        # certain to have happened.
        halves_written = threading.Event()
        half = self.PER_CONN // 2
        failures = []

        def send(conn):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                    barrier.wait(timeout=20)
                    # Small writes, each a few lines and the last one cut in
                    # the middle, so lines of all connections interleave and
                    # lines straddle reads.
                    step = 301 + conn
                    for indexes in (range(half), range(half, self.PER_CONN)):
                        data = "".join(marker(conn, i) + "\n" for i in indexes).encode()
                        for at in range(0, len(data), step):
                            s.sendall(data[at:at + step])
                            if at % (step * 8) == 0:
                                time.sleep(0.001)
                        if not halves_written.wait(timeout=60):
                            raise TimeoutError("first halves not written")
            except Exception as e:  # reported by the main thread
                failures.append(e)

        threads = [threading.Thread(target=send, args=(n,)) for n in range(self.CONNS)]
        for t in threads:
            t.start()
        wait_for(lambda: len(read_lines(self.path("out.leef"))) >= self.CONNS * half, timeout=60,
                 interval=0.2, what=f"{self.CONNS * half} LEEF lines")
        halves_written.set()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(failures, [])
        total = self.CONNS * self.PER_CONN
        wait_for(lambda: len(read_lines(self.path("out.leef"))) >= total, timeout=60,
                 interval=0.2, what=f"{total} LEEF lines")
        self.assertEqual(c.stop(), 0)
        marks = decode_marks(read_lines(self.path("out.leef")))
        self.assertEqual(len(marks), total)
        nextIndex = {}
        for conn, i in marks:
            self.assertEqual(nextIndex.get(conn, 0), i, f"connection {conn} out of order")
            nextIndex[conn] = i + 1
        self.assertEqual(nextIndex, {n: self.PER_CONN for n in range(self.CONNS)})
        switches = sum(1 for a, b in zip(marks, marks[1:]) if a[0] != b[0])
        self.assertGreater(switches, self.CONNS)


class UDPFloodTest(FaultTest):
    FLOOD_SECONDS = 3.0

    def flood(self, port, stop, counter, conn):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            i = 0
            while not stop.is_set():
                try:
                    u.sendto(marker(conn, i).encode(), ("127.0.0.1", port))
                except OSError:  # ENOBUFS and the like: the flood goes on
                    pass
                i += 1
            counter[conn] = i

    def test_flood_is_survived_and_sigterm_answered_within_a_second(self):
        port, c = self.start_leef()
        stop = threading.Event()
        sent = {}
        threads = [threading.Thread(target=self.flood, args=(port, stop, sent, n))
                   for n in range(2)]
        for t in threads:
            t.start()
        time.sleep(self.FLOOD_SECONDS)
        stop.set()
        for t in threads:
            t.join(timeout=10)
        self.assertIsNone(c.proc.poll(), "collector died under the flood")

        # Wait until the output stops growing, then measure what was lost.
        last = [-1, time.monotonic()]

        def settled():
            n = len(read_lines(self.path("out.leef")))
            if n != last[0]:
                last[0], last[1] = n, time.monotonic()
            return time.monotonic() - last[1] > 1.0
        wait_for(settled, timeout=30, interval=0.1, what="output to settle")
        total = sum(sent.values())
        got = last[0]
        print(f"\nUDP flood: sent {total} datagrams in {self.FLOOD_SECONDS:.0f}s "
              f"({total / self.FLOOD_SECONDS:.0f}/s), {got} written, "
              f"loss {100.0 * (total - got) / max(total, 1):.1f}%", flush=True)
        self.assertGreater(got, 0)
        self.assertLessEqual(got, total)
        marks = decode_marks(read_lines(self.path("out.leef")))
        self.assertEqual(len(set(marks)), len(marks), "a datagram was written twice")

        # SIGTERM in the middle of a second flood is answered promptly.
        stop.clear()
        threads = [threading.Thread(target=self.flood, args=(port, stop, sent, n))
                   for n in range(2)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        # Stopping first handles the datagrams already read (up to 16 MiB
        # queued); AddressSanitizer makes that handling many times slower.
        limit = 10.0 if "ASAN_OPTIONS" in os.environ else 1.0
        began = time.monotonic()
        try:
            code = c.stop(signal.SIGTERM, timeout=limit + 5)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=10)
        took = time.monotonic() - began
        self.assertEqual(code, 0)
        self.assertLess(took, limit, f"SIGTERM took {took:.2f}s under a flood")
        self.assertIn("metrics:", c.log())


class SlowClientTest(FaultTest):
    LORIS = 40

    def good_line_arrives(self, port, user, tls_ctx=None, timeout=5.0):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        s = tls_ctx.wrap_socket(raw, server_hostname="127.0.0.1") if tls_ctx else raw
        with s:
            s.sendall((ssh_fail(user) + "\n").encode())
        wait_for(lambda: any(f"usrName={user}\t".encode() in l
                             for l in read_lines(self.path("out.leef"))),
                 timeout=timeout, what=f"line of {user}")

    def test_tcp_clients_that_never_end_a_line(self):
        port, c = self.start_leef()
        self.good_line_arrives(port, "warmup")
        base_rss = rss_kib(c.proc.pid)
        loris = []
        self.addCleanup(lambda: [s.close() for s in loris])
        chunk = b"y" * (64 << 10)
        for _ in range(self.LORIS):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            loris.append(s)
        # 1 MiB each, never a line feed, connections left open: 40 MiB that a
        # receiver buffering whole lines would hold.
        for _ in range(16):
            for s in loris:
                s.sendall(chunk)
        self.good_line_arrives(port, "notstalled")
        grown = rss_kib(c.proc.pid) - base_rss
        print(f"\nTCP slow-loris: RSS grew by {grown} KiB with {self.LORIS} clients "
              f"holding 1 MiB unfinished lines", flush=True)
        # AddressSanitizer keeps freed memory in quarantine, so resident size
        # says nothing about what the receiver holds under it.
        if "ASAN_OPTIONS" not in os.environ:
            self.assertLess(grown, 24 << 10, "receiver keeps unfinished lines unbounded")
        # Each loris line ends at last: its first 65536 bytes arrive, cut.
        for s in loris[:3]:
            s.sendall(b"\n")
        self.assertEqual(c.stop(), 0)
        self.assertEqual(metrics(c.log())["errors"], 0)

    def make_certs(self):
        def ossl(*a):
            subprocess.run(["openssl", *a], cwd=self.dir, check=True, capture_output=True,
                           timeout=60)
        ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "server.key", "-out", "server.pem", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")

    def test_tls_clients_that_never_finish_the_handshake(self):
        self.make_certs()
        port = free_port()
        c = self.start(["-no-ui", "-tls", f"127.0.0.1:{port}", "-tls-cert",
                        self.path("server.pem"), "-tls-key", self.path("server.key"),
                        "-out-leef", self.path("out.leef"), "-formats", "leef", "-dlq", ""],
                       wait_tcp=port)
        ctx = ssl.create_default_context(cafile=self.path("server.pem"))
        self.good_line_arrives(port, "warmup", ctx)
        base_rss = rss_kib(c.proc.pid)
        loris = []
        self.addCleanup(lambda: [s.close() for s in loris])
        for n in range(self.LORIS):
            s = socket.create_connection(("127.0.0.1", port), timeout=20)
            # Half of them send the start of a ClientHello, the rest nothing.
            if n % 2:
                s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
            loris.append(s)
        began = time.monotonic()
        self.good_line_arrives(port, "notstalled", ctx)
        grown = rss_kib(c.proc.pid) - base_rss
        print(f"\nTLS slow-loris: RSS grew by {grown} KiB with {self.LORIS} open handshakes",
              flush=True)
        self.assertLess(grown, 24 << 10)
        # The server gives up on every unfinished handshake (10 s by default):
        # each loris sees its connection closed.
        for s in loris:
            s.settimeout(max(0.1, began + 15 - time.monotonic()))
            try:
                self.assertEqual(s.recv(4096), b"")
            except ConnectionResetError:
                pass
        self.assertLess(time.monotonic() - began, 15)
        self.good_line_arrives(port, "after", ctx)
        self.assertEqual(c.stop(), 0)


class OutputFaultTest(FaultTest):
    def test_removed_output_file_is_recreated_and_nothing_else_lost(self):
        port, c = self.start_leef()
        self.send_tcp(port, 0, range(0, 100))
        wait_for(lambda: len(read_lines(self.path("out.leef"))) >= 100, what="100 lines")
        before = read_lines(self.path("out.leef"))
        os.remove(self.path("out.leef"))
        self.send_tcp(port, 0, range(100, 200))
        wait_for(lambda: len(read_lines(self.path("out.leef"))) >= 100,
                 what="the file to come back")
        after = read_lines(self.path("out.leef"))
        self.assertEqual(c.stop(), 0)
        self.assertEqual(decode_marks(before), [(0, i) for i in range(100)])
        self.assertEqual(decode_marks(after), [(0, i) for i in range(100, 200)])
        self.assertEqual(metrics(c.log())["errors"], 0)

    def test_unwritable_output_directory_counts_errors_and_keeps_running(self):
        # Root writes through any permission bits, so the directory is made
        # unusable another way: it is replaced by a plain file, and opening
        # "<file>/out.cef" fails with ENOTDIR for every user.
        #
        # The LEEF witness tells when lines are through. A batch writes its
        # formats in name order (cef before leef), so once a line's LEEF is
        # in the witness its CEF write has already been tried; with the roles
        # the other way round the test could restore the directory between
        # the two writes and see the "failed" lines arrive after all.
        os.mkdir(self.path("out"))
        port = free_port()
        c = self.start(["-no-ui", "-tcp", f"127.0.0.1:{port}",
                        "-out-cef", self.path("out/out.cef"),
                        "-out-leef", self.path("witness.leef"), "-formats", "leef,cef",
                        "-dlq", ""], wait_tcp=port)
        self.send_tcp(port, 0, range(0, 10))
        wait_for(lambda: len(read_lines(self.path("out/out.cef"))) >= 10, what="10 lines")

        shutil.rmtree(self.path("out"))
        with open(self.path("out"), "w") as f:
            f.write("not a directory\n")
        self.send_tcp(port, 0, range(10, 17))
        wait_for(lambda: len(read_lines(self.path("witness.leef"))) >= 17, what="LEEF lines")
        self.assertIsNone(c.proc.poll())

        os.remove(self.path("out"))
        os.mkdir(self.path("out"))
        self.send_tcp(port, 0, range(17, 20))
        wait_for(lambda: len(read_lines(self.path("out/out.cef"))) >= 3,
                 what="CEF output to resume")
        self.assertEqual(c.stop(), 0)
        self.assertEqual(decode_marks(read_lines(self.path("out/out.cef"))),
                         [(0, i) for i in range(17, 20)])
        self.assertEqual(decode_marks(read_lines(self.path("witness.leef"))),
                         [(0, i) for i in range(20)])
        m = metrics(c.log())
        self.assertEqual(m["errors"], 7)
        self.assertEqual(m["parsed"], 20)

if __name__ == "__main__":
    unittest.main(verbosity=2)
