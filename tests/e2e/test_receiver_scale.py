"""Black-box tests of the receiver under the loads a production collector
meets: relays that frame by octet count, thousands of concurrent senders, a
process out of descriptors, and one sender flooding short lines."""

import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import time
import unittest

from harness import BINARY, CollectorTest, free_port, read_lines, tcp_accepting, wait_for

SYSLOG_NG = shutil.which("syslog-ng") or "/usr/sbin/syslog-ng"


def leef_desc(line):
    m = re.search(rb"\tdesc=([^\t]*)", line)
    return m.group(1).decode() if m else None


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class RelayFramingTest(CollectorTest):
    """A syslog-ng relay: its RFC 5424 syslog() destination sends
    octet-counted frames over TCP and TLS, its network() destination plain
    lines. The collector must read the same events from all three."""

    def make_certs(self):
        def ossl(*a):
            subprocess.run(["openssl", *a], cwd=self.dir, check=True, capture_output=True,
                           timeout=60)
        ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
             "ca.pem", "-days", "2", "-subj", "/CN=qm test ca")
        ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
             "server.csr", "-subj", "/CN=127.0.0.1")
        with open(self.path("server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")

    def start_relay(self, in_port, dests):
        conf = self.path("syslog-ng.conf")
        with open(conf, "w") as f:
            f.write("@version: 3.38\n"
                    "options { stats-freq(0); keep-hostname(yes); chain-hostnames(no);"
                    " use-dns(no); };\n"
                    f'source s_in {{ network(ip("127.0.0.1") port({in_port}) transport("tcp")); }};\n')
            for name, text in dests.items():
                f.write(f"destination {name} {{ {text} }};\n")
            f.write("log { source(s_in); " +
                    " ".join(f"destination({n});" for n in dests) + " };\n")
        with open(self.path("sng.log"), "wb") as log:
            relay = subprocess.Popen(
                [SYSLOG_NG, "-F", "--no-caps", "-f", conf, "-R", self.path("sng.persist"),
                 "-p", self.path("sng.pid"), "-c", self.path("sng.ctl")],
                stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(lambda: (relay.terminate(), relay.wait(timeout=10)))
        wait_for(lambda: tcp_accepting(in_port) or relay.poll() is not None,
                 what="syslog-ng to listen")
        if relay.poll() is not None:
            with open(self.path("sng.log"), "rb") as f:
                self.fail(f.read().decode("utf-8", "replace"))
        return relay

    def collector(self, name, listen):
        out = self.path(f"{name}.ecs")
        c = self.start(["-no-ui", *listen, "-out-ecs", out, "-formats", "ecs",
                        "-dlq", self.path(f"{name}.dlq"), "-tls-cert", self.path("server.pem"),
                        "-tls-key", self.path("server.key")])
        return c, out

    def test_syslog_destination_over_tcp_and_tls_matches_network(self):
        self.make_certs()
        ports = {k: free_port() for k in ("in", "tcp", "tls", "net")}
        c_tcp, out_tcp = self.collector("tcp", ["-tcp", f"127.0.0.1:{ports['tcp']}"])
        c_tls, out_tls = self.collector("tls", ["-tls", f"127.0.0.1:{ports['tls']}"])
        c_net, out_net = self.collector("net", ["-tcp", f"127.0.0.1:{ports['net']}"])
        for p in (ports["tcp"], ports["tls"], ports["net"]):
            wait_for(lambda p=p: tcp_accepting(p), what=f"collector on {p}")
        ca = self.path("ca.pem")
        self.start_relay(ports["in"], {
            "d_syslog_tcp": f'syslog("127.0.0.1" port({ports["tcp"]}) transport("tcp"));',
            "d_syslog_tls": f'syslog("127.0.0.1" port({ports["tls"]}) transport("tls") '
                            f'tls(ca-file("{ca}") peer-verify(required-trusted)));',
            "d_network": f'network("127.0.0.1" port({ports["net"]}) transport("tcp"));',
        })
        # A recent time, so that guessing the year of a BSD timestamp agrees
        # on both sides.
        stamp = time.strftime("%b %e %H:%M:%S", time.localtime(time.time() - 60))
        lines = [f"<38>{stamp} web01 sshd[4242]: Failed password for user{i} from "
                 f"203.0.113.{i} port 51000 ssh2" for i in range(1, 6)]
        lines.append(f"<86>{stamp} web01 sudo: alice : TTY=pts/0 ; PWD=/home/alice ; "
                     "USER=root ; COMMAND=/bin/ls")
        with socket.create_connection(("127.0.0.1", ports["in"])) as s:
            s.sendall("".join(l + "\n" for l in lines).encode())
        for out in (out_tcp, out_tls, out_net):
            wait_for(lambda out=out: len(read_lines(out)) >= len(lines), timeout=30,
                     what=f"{len(lines)} events in {os.path.basename(out)}")
        for c in (c_tcp, c_tls, c_net):
            self.assertEqual(c.stop(), 0, c.log())

        def events(path):
            got = []
            for raw in read_lines(path):
                doc = json.loads(raw)
                got.append((doc["@timestamp"], doc.get("host", {}).get("name"),
                            doc["event"]["code"], doc.get("user", {}).get("name"),
                            doc.get("source", {}).get("ip"), doc.get("message")))
            return sorted(got, key=str)

        via_network = events(out_net)
        self.assertEqual(len(via_network), len(lines))
        for ts, host, *_ in via_network:
            self.assertFalse(ts.startswith("0001-"), via_network)
            self.assertEqual(host, "web01")
        self.assertEqual(events(out_tcp), via_network)
        self.assertEqual(events(out_tls), via_network)


class MixedFramingTest(CollectorTest):
    def test_frames_and_lines_alternate_on_one_connection(self):
        port = free_port()
        out = self.path("out.leef")
        c = self.start(["-no-ui", "-tcp", f"127.0.0.1:{port}", "-out-leef", out,
                        "-formats", "leef", "-dlq", self.path("dlq.jsonl")], wait_tcp=port)

        def frame(msg):
            return f"{len(msg.encode())} {msg}".encode()

        m = [f"<13>Jan  4 08:00:00 h app: mixed{i}" for i in range(6)]
        stream = (frame(m[0]) + frame(m[1]) + (m[2] + "\n").encode() +
                  frame(m[3] + "\nwith a line feed inside") + (m[4] + "\r\n").encode() +
                  # Looks like a length but has a leading zero: read as a line.
                  b"012 <13>Jan  4 08:00:00 h app: zeroed\n" + frame(m[5]))
        with socket.create_connection(("127.0.0.1", port)) as s:
            # Byte by byte as well as whole: framing must not depend on reads.
            s.sendall(stream[:40])
            for b in stream[40:120]:
                s.send(bytes([b]))
            s.sendall(stream[120:])
        wait_for(lambda: len(read_lines(out)) >= 7, what="seven events")
        self.assertEqual(c.stop(), 0)
        descs = [leef_desc(l) for l in read_lines(out)]
        self.assertEqual(descs[:3], ["mixed0", "mixed1", "mixed2"])
        # The frame's line feed stayed inside its message.
        self.assertIn("mixed3", descs[3])
        self.assertIn("with a line feed inside", descs[3])
        self.assertEqual(descs[4], "mixed4")
        self.assertIn("zeroed", descs[5])
        self.assertEqual(descs[6], "mixed5")
        self.assertIn("1 malformed frame length(s) read as lines", c.log())


# Clients of the many-connection tests connect from a loopback address of
# their own, and take their port only when connecting (not when binding), so
# their thousands of connections leave the ephemeral ports of 127.0.0.1 to
# the tests that run beside them. The collector is stopped before they close:
# the side that closes first keeps TIME_WAIT, and the collector's side holds
# no ephemeral port.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def client(port, timeout=30):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind(("127.0.0.2", 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def raise_nofile(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    return True


class ManyConnectionsTest(CollectorTest):
    CONNS = 10000
    ROUNDS = 3

    def test_ten_thousand_connections_deliver_every_line_in_order(self):
        # This process and the collector (which inherits the limit) each hold
        # one descriptor per connection.
        if not raise_nofile(self.CONNS + 500):
            self.skipTest("descriptor hard limit below %d" % (self.CONNS + 500))
        port = free_port()
        out = self.path("out.leef")
        c = self.start(["-no-ui", "-tcp", f"127.0.0.1:{port}", "-out-leef", out,
                        "-formats", "leef", "-dlq", ""], wait_tcp=port)
        socks = []
        try:
            for i in range(self.CONNS):
                socks.append(client(port))
            for r in range(self.ROUNDS):
                for i, s in enumerate(socks):
                    s.sendall(f"<13>Jan  4 08:00:00 h app: c{i} r{r}\n".encode())
            want = self.CONNS * self.ROUNDS
            wait_for(lambda: len(read_lines(out)) >= want, timeout=120,
                     what=f"{want} lines")
            rss_active = peak_rss_kib(c.proc.pid)
            # An orderly stop with every connection still open.
            self.assertEqual(c.stop(), 0, c.log()[-2000:])
        finally:
            for s in socks:
                s.close()
        seen = {}
        for line in read_lines(out):
            conn, rnd = leef_desc(line).split()
            seen.setdefault(conn, []).append(int(rnd[1:]))
        self.assertEqual(len(seen), self.CONNS)
        for conn, rounds in seen.items():
            self.assertEqual(rounds, list(range(self.ROUNDS)), conn)
        # Thousands of connections cost megabytes, not a thread each (it
        # was about 270 KiB per connection with one thread per connection).
        # Resident size is no measure under AddressSanitizer (its quarantine
        # keeps freed memory, its shadow doubles the rest).
        if "ASAN_OPTIONS" not in os.environ:
            self.assertLess(rss_active, 400 * 1024, "peak RSS %d KiB" % rss_active)


class DescriptorLimitTest(CollectorTest):
    LIMIT = 64

    def test_out_of_descriptors_refuses_new_connections_only(self):
        port = free_port()
        out = self.path("out.leef")
        args = ["-no-ui", "-tcp", f"127.0.0.1:{port}", "-out-leef", out, "-formats", "leef",
                "-dlq", ""]
        c = self.start(args, wait_tcp=None)
        # The limit is set on the running collector, as an operator would
        # with prlimit, after it has opened what it needs to start.
        wait_for(lambda: tcp_accepting(port), what="collector to accept")
        subprocess.run(["prlimit", f"--pid={c.proc.pid}", f"--nofile={self.LIMIT}:{self.LIMIT}"],
                       check=True, timeout=10)

        def line(tag):
            return f"<13>Jan  4 08:00:00 h app: {tag}\n".encode()

        early = []
        for i in range(20):
            s = client(port, timeout=10)
            s.sendall(line(f"early{i} one"))
            early.append(s)
        wait_for(lambda: len(read_lines(out)) >= 20, what="the early lines")

        # Far more clients than descriptors are left.
        late = []
        for i in range(3 * self.LIMIT):
            try:
                late.append(client(port, timeout=10))
            except OSError:
                pass
        # A refused client reads the end of its stream at once; one taken in
        # stays open and silent.
        refused = 0
        pending = list(late)
        deadline = time.monotonic() + 5
        while pending and time.monotonic() < deadline:
            readable, _, _ = select.select(pending, [], [], 0.2)
            for s in readable:
                pending.remove(s)
                try:
                    if s.recv(1) == b"":
                        refused += 1
                except ConnectionResetError:
                    refused += 1
        self.assertGreater(refused, 0)
        wait_for(lambda: "refused" in c.log(), what="the refusal log line")

        # The early connections keep delivering; the collector stays up.
        for i, s in enumerate(early):
            s.sendall(line(f"early{i} two"))
        wait_for(lambda: sum(1 for l in read_lines(out) if b" two" in l) >= 20,
                 what="the early connections' second lines")
        self.assertIsNone(c.proc.poll())
        self.assertEqual(c.stop(), 0, c.log())
        for s in early + late:
            s.close()
        log = c.log()
        self.assertRegex(log, r"tcp: refused \d+ connection\(s\): ")
        # At most one refusal line a second.
        stamps = re.findall(r"^(\S+ \S+) tcp: refused", log, re.M)
        self.assertEqual(len(stamps), len(set(stamps)), log)


class ShortLinesMemoryTest(CollectorTest):
    # Peak resident size of the collector while one connection floods it
    # with two-byte lines, every format written to its file and to the
    # shadow file. When one read became one batch, 64 KiB of such lines held
    # 32,768 results and their outputs at once: about 90 MiB here; bounded
    # batches keep it near 35 MiB.
    BOUND_KIB = 64 * 1024

    def test_flood_of_short_lines_keeps_memory_bounded(self):
        port = free_port()
        out = self.path("out.leef")
        c = self.start(["-no-ui", "-tcp", f"127.0.0.1:{port}", "-out-leef", out,
                        "-out-cef", self.path("out.cef"), "-out-ecs", self.path("out.ecs"),
                        "-formats", "leef,cef,ecs", "-shadow", self.path("shadow"), "-dlq", ""],
                       wait_tcp=port)
        # 64k lines written as fast as the socket takes them.
        chunk = b"x\n" * 32768
        sent = 0
        with socket.create_connection(("127.0.0.1", port)) as s:
            for _ in range(2):
                s.sendall(chunk)
                sent += 32768
        wait_for(lambda: len(read_lines(out)) >= sent, timeout=120, what=f"{sent} lines")
        peak = peak_rss_kib(c.proc.pid)
        self.assertEqual(c.stop(), 0)
        if "ASAN_OPTIONS" not in os.environ:  # see the test above
            self.assertLess(peak, self.BOUND_KIB, f"peak RSS {peak} KiB after {sent} lines")


if __name__ == "__main__":
    unittest.main()
