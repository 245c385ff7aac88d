"""Black-box tests of the headless collector: real syslog clients over UDP,
TCP and TLS, and the files, datagrams and exit statuses the binary produces."""

import json
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

from harness import (BINARY, CollectorTest, free_port, read_lines, tcp_accepting,
                     wait_for)

SSH_FAIL = "Failed password for root from 203.0.113.5 port 4711 ssh2"


def ssh_fail(user):
    """An sshd failure whose user name marks the line. The message itself
    mentions a password, so the collector redacts it in every output."""
    return f"<38>Feb  5 17:32:18 gw sshd[1]: Failed password for {user} from 203.0.113.5 port 22 ssh2"


def letters(n):
    """A number written with letters, so that no digit run of the marker can
    look like a Windows event id to the classifier."""
    return "".join(chr(ord("a") + int(d)) for d in str(n))


def logger(port, *args, message):
    subprocess.run(["logger", "--server", "127.0.0.1", "--port", str(port), *args, message],
                   check=True, timeout=10)


class OutputsTest(CollectorTest):
    def start_outputs(self, extra=()):
        port = free_port()
        args = ["-no-ui", "-udp", f"127.0.0.1:{port}", "-tcp", f"127.0.0.1:{port}",
                "-out-leef", self.path("out.leef"), "-out-cef", self.path("out.cef"),
                "-out-ecs", self.path("out.ecs"), "-formats", "leef,cef,ecs",
                "-dlq", self.path("dlq.jsonl"), "-taxonomy", self.path("no-catalog"), *extra]
        return port, self.start(args, wait_tcp=port)

    def test_logger_lines_over_udp_and_tcp_reach_every_format(self):
        port, c = self.start_outputs()
        sends = [
            ("--udp", "--rfc3164"),
            ("--udp", "--rfc5424=notq"),
            ("--tcp", "--rfc3164"),
            ("--tcp", "--rfc5424=notq"),
        ]
        for transport, form in sends:
            logger(port, transport, form, "-t", "sshd", message=SSH_FAIL)
        wait_for(lambda: len(read_lines(self.path("out.ecs"))) >= 4, what="four ECS lines")
        self.assertEqual(c.stop(), 0)

        leef = read_lines(self.path("out.leef"))
        cef = read_lines(self.path("out.cef"))
        ecs = read_lines(self.path("out.ecs"))
        self.assertEqual((len(leef), len(cef), len(ecs)), (4, 4, 4))
        for line in leef:
            self.assertTrue(line.startswith(b"LEEF:2.0|"), line)
            self.assertIn(b"src=203.0.113.5", line)
            self.assertIn(b"usrName=root", line)
        for line in cef:
            self.assertTrue(line.startswith(b"CEF:0|"), line)
            self.assertIn(b"src=203.0.113.5", line)
            self.assertIn(b"suser=root", line)
        for line in ecs:
            doc = json.loads(line)
            self.assertEqual(doc["event"]["code"], "iam.authentication.failed")
            self.assertEqual(doc["source"]["ip"], "203.0.113.5")
            self.assertEqual(doc["user"]["name"], "root")
            self.assertTrue(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",
                                         doc["@timestamp"]), doc["@timestamp"])

    def test_sigterm_logs_counters_and_exits_zero(self):
        port, c = self.start_outputs(["-formats", "leef,ecs"])
        with socket.create_connection(("127.0.0.1", port)) as s:
            for i in range(6):
                s.sendall(f"<38>Feb  5 17:32:18 gw sshd[{i + 1}]: {SSH_FAIL}\n".encode())
            s.sendall(b"   \n")  # a line of white space fails
        wait_for(lambda: len(read_lines(self.path("out.ecs"))) >= 6, what="six ECS lines")
        self.assertEqual(c.stop(), 0)
        self.assertRegex(c.log(), r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d metrics: "
                                  r"map\[dropped:0 emitted:12 errors:1 parsed:6 unknown:0\]$")
        self.assertIn("QuillMarsh collector starting (formats=leef,ecs)", c.log())
        # The failed line went to the dead-letter file (the 1st of every 10).
        dlq = read_lines(self.path("dlq.jsonl"))
        self.assertEqual(len(dlq), 1)
        entry = json.loads(dlq[0])
        self.assertEqual(entry["reason"], "empty line")
        self.assertEqual(entry["raw"], "   ")

    def test_forward_syslog_sends_prefixed_datagrams(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
            sink.bind(("127.0.0.1", 0))
            sink.settimeout(10)
            fport = sink.getsockname()[1]
            port, c = self.start_outputs(["-forward-syslog", f"127.0.0.1:{fport}",
                                          "-formats", "leef"])
            logger(port, "--tcp", "--rfc3164", "-t", "sshd", message=SSH_FAIL)
            data, _ = sink.recvfrom(65536)
            self.assertTrue(data.startswith(b"<134>LEEF:2.0|"), data)
            self.assertTrue(data.endswith(b"\n"), data)
            self.assertEqual(data.count(b"\n"), 1)
            self.assertEqual(c.stop(), 0)

    def test_allowlist_drops_other_senders(self):
        port, c = self.start_outputs(["-allowlist", "127.0.0.2"])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(ssh_fail("denied").encode(),
                     ("127.0.0.1", port))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.2", 0))
            u.sendto(ssh_fail("allowed").encode(),
                     ("127.0.0.1", port))
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", port))
        s.sendall((ssh_fail("allowedtcp") + "\n").encode())
        s.close()
        with socket.create_connection(("127.0.0.1", port)) as t:
            t.sendall((ssh_fail("deniedtcp") + "\n").encode())
        wait_for(lambda: len(read_lines(self.path("out.leef"))) >= 2, what="allowed lines")
        self.assertEqual(c.stop(), 0)
        out = b"\n".join(read_lines(self.path("out.leef")))
        self.assertIn(b"usrName=allowed\t", out)
        self.assertIn(b"usrName=allowedtcp\t", out)
        self.assertNotIn(b"denied", out)


class FailureTableTest(CollectorTest):
    def run_binary(self, args):
        p = subprocess.run([BINARY, *args], cwd=self.dir, capture_output=True, timeout=30)
        return p.returncode, p.stderr.decode("utf-8", "replace")

    def test_exit_statuses_and_messages(self):
        port = free_port()
        busy = socket.socket()
        busy.bind(("127.0.0.1", port))
        busy.listen()
        self.addCleanup(busy.close)
        cases = [
            (["-nope"], 2, "flag provided but not defined: -nope"),
            (["-h"], 0, "Usage of "),
            (["-ui", "127.0.0.1:1", "-http", "127.0.0.1:2"], 1, "cannot use -ui with -http"),
            (["-no-ui", "-ui", "127.0.0.1:1"], 1, "cannot use -ui with -no-ui"),
            (["-http", "127.0.0.1:2"], 1, "-http requires -no-ui"),
            (["-no-ui"], 1, "headless collector requires at least one of -udp, -tcp, or -tls "
                            "(or use -http for API-only mode)"),
            (["-no-ui", "-tcp", f"127.0.0.1:{port}"], 1, "server: tcp: "),
            (["-no-ui", "-udp", "127.0.0.1:0", "-forward-syslog", "no-such-host.invalid:514"], 1,
             "bootstrap: "),
            # A port beyond 16 bits is refused, not cut (86072 used to reach 20536).
            (["-no-ui", "-udp", "127.0.0.1:0", "-forward-syslog", "127.0.0.1:86072"], 1,
             "bootstrap: address 127.0.0.1:86072: invalid port"),
            (["-no-ui", "-tcp", "127.0.0.1:70000"], 1,
             "bootstrap: address 127.0.0.1:70000: invalid port"),
            (["-no-ui", "-udp", "127.0.0.1:0", "-assets", self.path("bad.yaml")], 1,
             "bootstrap: "),
            (["-no-ui", "-udp", "127.0.0.1:0", "-shadow", self.path("missing/dir/shadow")], 1,
             "bootstrap: "),
        ]
        with open(self.path("bad.yaml"), "w") as f:
            f.write("ip: [unclosed\n")
        for args, status, text in cases:
            with self.subTest(args=args):
                code, err = self.run_binary(args)
                self.assertEqual(code, status, err)
                self.assertIn(text, err)
                if status == 1:
                    self.assertRegex(err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
                    self.assertNotIn("metrics:", err)


class TLSTest(CollectorTest):
    def make_certs(self):
        d = self.dir
        def ossl(*a):
            subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True, timeout=60)
        ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
             "ca.pem", "-days", "2", "-subj", "/CN=qm test ca")
        for name, cn in (("server", "127.0.0.1"), ("client", "qm client")):
            ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
                 f"{name}.csr", "-subj", f"/CN={cn}")
            with open(os.path.join(d, f"{name}.ext"), "w") as f:
                f.write("subjectAltName=IP:127.0.0.1\n" if name == "server" else
                        "extendedKeyUsage=clientAuth\n")
            ossl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")

    def tls_client(self, port, cert=None):
        ctx = ssl.create_default_context(cafile=self.path("ca.pem"))
        if cert:
            ctx.load_cert_chain(self.path(cert + ".pem"), self.path(cert + ".key"))
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        return ctx.wrap_socket(raw, server_hostname="127.0.0.1")

    def test_tls_with_and_without_client_certificate(self):
        self.make_certs()
        port = free_port()
        c = self.start(["-no-ui", "-tls", f"127.0.0.1:{port}", "-tls-cert",
                        self.path("server.pem"), "-tls-key", self.path("server.key"),
                        "-tls-ca", self.path("ca.pem"), "-out-leef", self.path("out.leef"),
                        "-formats", "leef", "-dlq", ""], wait_tcp=port)
        with self.tls_client(port, cert="client") as s:
            s.sendall((ssh_fail("viatls") + "\r\n").encode())
        wait_for(lambda: read_lines(self.path("out.leef")), what="TLS line")
        self.assertIn(b"usrName=viatls\t", read_lines(self.path("out.leef"))[0])
        self.assertFalse(read_lines(self.path("out.leef"))[0].endswith(b"\r"))

        # Without a client certificate the handshake, or the first read, fails.
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            with self.tls_client(port) as s:
                s.sendall((ssh_fail("nocert") + "\n").encode())
                s.recv(1)  # the server's alert arrives here with TLS 1.3
        self.assertEqual(c.stop(), 0)
        self.assertEqual(len(read_lines(self.path("out.leef"))), 1)


class LoadTest(CollectorTest):
    CONNS = 4
    PER_CONN = 25000

    def test_every_line_over_concurrent_tcp_arrives(self):
        port = free_port()
        c = self.start(["-no-ui", "-tcp", f"127.0.0.1:{port}", "-out-leef", self.path("out.leef"),
                        "-shadow", self.path("shadow"), "-formats", "leef", "-dlq",
                        self.path("dlq.jsonl")], wait_tcp=port)

        def send(conn):
            with socket.create_connection(("127.0.0.1", port)) as s:
                batch = []
                for i in range(self.PER_CONN):
                    batch.append(ssh_fail(f"u{letters(conn)}x{letters(i)}") + "\n")
                    if len(batch) == 500:
                        s.sendall("".join(batch).encode())
                        batch = []
                s.sendall("".join(batch).encode())

        threads = [threading.Thread(target=send, args=(n,)) for n in range(self.CONNS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        total = self.CONNS * self.PER_CONN
        wait_for(lambda: len(read_lines(self.path("out.leef"))) >= total, timeout=240,
                 interval=0.5, what=f"{total} LEEF lines")
        self.assertEqual(c.stop(), 0)
        lines = read_lines(self.path("out.leef"))
        self.assertEqual(len(lines), total)
        seen = {}
        for line in lines:
            m = re.search(rb"usrName=u([a-j]+)x([a-j]+)\t", line)
            self.assertIsNotNone(m, line)
            conn, i = (int(bytes(ord("0") + c - ord("a") for c in g)) for g in m.groups())
            # Lines of one connection keep their order.
            self.assertEqual(seen.get(conn, -1) + 1, i)
            seen[conn] = i
        self.assertEqual(len(seen), self.CONNS)
        shadow = read_lines(self.path("shadow"))
        self.assertEqual(len(shadow), total)
        self.assertTrue(all(l.startswith(b"LEEF:2.0|") for l in shadow))


class HostileInputTest(CollectorTest):
    def test_garbage_never_stalls_other_clients(self):
        port = free_port()
        c = self.start(["-no-ui", "-tcp", f"127.0.0.1:{port}", "-udp", f"127.0.0.1:{port}",
                        "-out-leef", self.path("out.leef"), "-formats", "leef",
                        "-dlq", self.path("dlq.jsonl")], wait_tcp=port)
        # A client that sends 10 MiB without a newline and stays connected.
        hog = socket.create_connection(("127.0.0.1", port))
        hog.sendall(b"x" * (10 << 20))
        # Binary garbage with NULs, then a disconnect in the middle of a line.
        with socket.create_connection(("127.0.0.1", port)) as g:
            g.sendall(bytes(range(256)) * 64 + b"\x00\x00\n<13>half a li")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(b"\x00\xff\xfe garbage", ("127.0.0.1", port))
        # A TLS-speaking client on the plain port, never finishing anything.
        idle = socket.create_connection(("127.0.0.1", port))
        idle.sendall(b"\x16\x03\x01\x00\xa5\x01\x00\x00")
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall((ssh_fail("good") + "\n").encode())
        wait_for(lambda: any(b"usrName=good" in l for l in read_lines(self.path("out.leef"))),
                 what="the good line")
        hog.sendall(("\n" + ssh_fail("afterlong") + "\n").encode())
        wait_for(lambda: any(b"usrName=afterlong" in l
                             for l in read_lines(self.path("out.leef"))),
                 what="the line after the long one")
        hog.close()
        idle.close()
        self.assertIsNone(c.proc.poll())
        self.assertEqual(c.stop(), 0)
        for line in read_lines(self.path("dlq.jsonl")):
            json.loads(line)  # never a torn entry


if __name__ == "__main__":
    unittest.main(verbosity=2)
