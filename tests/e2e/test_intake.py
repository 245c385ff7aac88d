"""Black-box tests of the intake sessions of the headless API: the real
binary started with `-no-ui -http` and small limits set through its
environment, fed over loopback by plain TCP clients and `logger --tcp`."""

import datetime
import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from api_harness import TOKEN, ApiTest, free_port_block, rss_kib
from harness import free_port, tcp_accepting, wait_for

SSH_LINE = ("<38>Feb  5 17:32:18 gw sshd[1]: Failed password for root from 203.0.113.5 "
            "port 22 ssh2")
ECS_LINE = '{"@timestamp":"2024-03-01T08:15:00Z","event":{"kind":"event"},"message":"m%d"}'
LISTENERS = "/api/v1/intake/listeners"
MIB = 1024 * 1024


def hold_port(port):
    """A listening socket of this test process on 127.0.0.1:port."""
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen(4)
    return s


def line_of(size, fill="x"):
    """An RFC 3164 line of exactly size bytes."""
    head = "<38>Feb  5 17:32:18 gw sshd[1]: note "
    assert size >= len(head)
    return head + fill * (size - len(head))


def parse_time(text):
    # Python before 3.11 reads at most six fraction digits.
    if "." in text:
        head, frac = text[:-1].split(".")
        text = f"{head}.{frac[:6]}Z"
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


class IntakeTest(ApiTest):
    def start_intake(self, ports=3, **limits):
        """Headless API mode on a fresh block of intake ports; limits are
        intake variables such as INTAKE_MAX_SESSION_BYTES=100."""
        self.first = free_port_block(ports)
        self.last = self.first + ports - 1
        env = self.env(TOKEN)
        env["TCP_INTAKE_PORT_MIN"] = str(self.first)
        env["TCP_INTAKE_PORT_MAX"] = str(self.last)
        for k, v in limits.items():
            env[k] = str(v)
        port = free_port()
        args = ["-no-ui", "-http", f"127.0.0.1:{port}", "-dlq", self.path("dlq.jsonl"),
                "-taxonomy", self.path("no-catalog")]
        return self._launch(args, env, port)

    def api(self, method, target, body=None, headers=None):
        return self.call(method, target, body, headers, token=TOKEN, timeout=30)

    def create(self, body=None):
        r = self.api("POST", LISTENERS, body)
        self.assertEqual(r.status, 200, r)
        return r.json()

    def view(self, sid):
        r = self.api("GET", f"{LISTENERS}/{sid}")
        self.assertEqual(r.status, 200, r)
        return r.json()

    def wait_view(self, sid, what, pred, timeout=20):
        return wait_for(lambda: (lambda v: v if pred(v) else None)(self.view(sid)),
                        timeout=timeout, what=what)

    def finalize(self, sid, body=None):
        return self.api("POST", f"{LISTENERS}/{sid}/finalize", body)

    def send_and_close(self, sid, port, data, others=0):
        """Sends data on a connection of its own and closes it; returns once
        the session has handled every line of it (the connection count drops
        only after the connection's last line). others: connections of the
        caller that stay open meanwhile."""
        with connect(port) as s:
            self.wait_view(sid, "the connection to count",
                           lambda v: v["connection_count"] == others + 1)
            s.sendall(data)
        self.wait_view(sid, "the connection to end", lambda v: v["connection_count"] == others)

    def assert_gone(self, sid):
        self.assert_json_error(self.api("GET", f"{LISTENERS}/{sid}"), 404,
                               "intake session not found")


class IntakeExchangeTest(IntakeTest):
    def test_full_exchange_with_tcp_clients_and_logger(self):
        self.start_intake()
        t0 = datetime.datetime.now(datetime.timezone.utc)
        v = self.create()
        self.assertEqual(list(v), ["id", "host", "port", "state", "bytes", "line_count",
                                   "connection_count", "expires_at"])
        self.assertEqual((v["host"], v["port"], v["state"], v["bytes"], v["line_count"],
                          v["connection_count"]), ("127.0.0.1", self.first, "listening", 0, 0, 0))
        self.assertRegex(v["id"], r"^[A-Za-z0-9_-]{22}$")
        ttl = (parse_time(v["expires_at"]) - t0).total_seconds()
        self.assertTrue(899 <= ttl <= 905, ttl)
        sid, port = v["id"], v["port"]

        clients = [connect(port) for _ in range(3)]
        self.wait_view(sid, "three connections", lambda x: x["connection_count"] == 3)
        sent = 0
        for i, c in enumerate(clients):
            line = SSH_LINE.replace("root", f"user{i}")
            c.sendall(line.encode() + b"\n")
            sent += len(line)
        mid = self.wait_view(sid, "three lines", lambda x: x["line_count"] == 3)
        self.assertEqual(mid["bytes"], sent)
        self.assertEqual(mid["connection_count"], 3)
        self.assertGreaterEqual(parse_time(mid["last_received_at"]), t0 - datetime.timedelta(seconds=1))
        for c in clients:
            c.close()
        self.wait_view(sid, "the clients to leave", lambda x: x["connection_count"] == 0)

        for user in ("alice", "bob"):
            subprocess.run(["logger", "--tcp", "-n", "127.0.0.1", "-P", str(port), "--rfc3164",
                            "-t", "sshd", f"Failed password for {user} from 203.0.113.9 port 22 ssh2"],
                           check=True, timeout=10)
        after = self.wait_view(sid, "the logger lines", lambda x: x["line_count"] == 5)
        self.assertGreater(after["bytes"], sent)
        self.assertGreaterEqual(after["last_received_at"], mid["last_received_at"])

        r = self.finalize(sid, {"formats": ["leef", "ecs"]})
        self.assertEqual(r.status, 200, r)
        out = r.json()
        self.assertEqual(list(out), ["ok", "leef_text", "ecs_text", "line_count", "detected_format"])
        self.assertEqual((out["ok"], out["line_count"], out["detected_format"]), (True, 5, "LEEF"))
        leef = out["leef_text"].split("\n")
        ecs = [json.loads(d) for d in out["ecs_text"].split("\n")]
        self.assertEqual(len(leef), 5)
        self.assertEqual(len(ecs), 5)
        self.assertTrue(all(x.startswith("LEEF:2.0|") for x in leef), leef)
        users = {d.get("user", {}).get("name") for d in ecs}
        self.assertTrue({"user0", "user1", "user2", "alice", "bob"} <= users, users)
        self.assert_gone(sid)
        wait_for(lambda: not tcp_accepting(port), what="the intake port to close")
        # Nothing of the session reached the program's shared counters.
        m = self.api("GET", "/api/v1/metrics").json()
        self.assertEqual(m, {"dropped": 0, "emitted": 0, "errors": 0, "parsed": 0, "unknown": 0})

    def test_finalize_formats_and_legacy_modes(self):
        self.start_intake()
        raws = [SSH_LINE.replace("root", u) for u in ("ann", "ben", "cat")]
        ecs_raws = [ECS_LINE % i for i in range(2)]
        # (name, lines sent, finalize body or None, status, expected answer or error)
        cases = [
            ("both", raws, {"formats": ["leef", "ecs"]}, 200, ("LEEF", 3, True, True)),
            ("ECS in capitals", raws, {"formats": [" ECS "]}, 200, ("ECS", 3, False, True)),
            ("legacy, no body", raws, None, 200, ("LEEF", 3, True, False)),
            ("legacy, empty object", raws, {}, 200, ("LEEF", 3, True, False)),
            ("legacy, raw", raws, {"convert_to_leef": False, "bucket": "b", "filename": "f"},
             200, ("unknown", 3, "raw", False)),
            ("ECS documents, LEEF asked for", ecs_raws, {"formats": ["leef"]}, 200,
             ("unknown", 2, "raw", False)),
            ("bad format", raws, {"formats": ["leef", "cef"]}, 400, "invalid formats"),
            ("nothing received", [], {"formats": ["leef"]}, 400, "capture session empty"),
            ("nothing received, legacy", [], None, 400, "capture session empty"),
            ("formats not a list", raws, {"formats": "leef"}, 400, "invalid json"),
        ]
        for name, lines, body, status, want in cases:
            with self.subTest(name):
                v = self.create()
                if lines:
                    self.send_and_close(v["id"], v["port"],
                                        "".join(l + "\n" for l in lines).encode())
                r = self.finalize(v["id"], body)
                if status != 200:
                    self.assert_json_error(r, status, want)
                    if want != "invalid json":
                        self.assert_gone(v["id"])
                    else:
                        self.assertEqual(self.api("POST", f"{LISTENERS}/{v['id']}/cancel").status, 200)
                    continue
                self.assertEqual(r.status, 200, r)
                out = r.json()
                fmt, count, leef, ecs = want
                self.assertEqual((out["detected_format"], out["line_count"]), (fmt, count), out)
                if leef == "raw":
                    self.assertEqual(out["leef_text"], "\n".join(lines))
                elif leef:
                    self.assertEqual(len(out["leef_text"].split("\n")), count)
                    self.assertTrue(out["leef_text"].startswith("LEEF:2.0|"))
                else:
                    self.assertNotIn("leef_text", out)
                if ecs:
                    self.assertEqual(len(out["ecs_text"].split("\n")), count)
                else:
                    self.assertNotIn("ecs_text", out)
                self.assert_gone(v["id"])

    def test_create_bodies(self):
        self.start_intake()
        cases = [
            ({"ttl_seconds": 0}, 400, "invalid ttl_seconds"),
            ({"ttl_seconds": -3}, 400, "invalid ttl_seconds"),
            ({"ttl_seconds": "60"}, 400, "invalid json"),
            (b"{", 400, "invalid json"),
            (b"[]", 400, "invalid json"),
        ]
        for body, status, text in cases:
            with self.subTest(body=body):
                self.assert_json_error(self.api("POST", LISTENERS, body), status, text)
        t0 = datetime.datetime.now(datetime.timezone.utc)
        v = self.create({"ttl_seconds": 60})
        ttl = (parse_time(v["expires_at"]) - t0).total_seconds()
        self.assertTrue(59 <= ttl <= 65, ttl)

    def test_cancel_twice_then_finalize(self):
        self.start_intake()
        v = self.create()
        self.send_and_close(v["id"], v["port"], (SSH_LINE + "\n").encode())
        r = self.api("POST", f"{LISTENERS}/{v['id']}/cancel")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json()["state"], "cancelled")
        self.assert_json_error(self.api("POST", f"{LISTENERS}/{v['id']}/cancel"), 404,
                               "intake session not found")
        self.assert_json_error(self.finalize(v["id"], {"formats": ["leef"]}), 404,
                               "intake session not found")
        self.assertFalse(tcp_accepting(v["port"]))

    def test_cancel_racing_finalize(self):
        self.start_intake()
        for round_ in range(8):
            with self.subTest(round=round_):
                v = self.create()
                self.send_and_close(v["id"], v["port"], (SSH_LINE + "\n").encode())
                results = {}
                go = threading.Barrier(2)

                def run(kind, target):
                    go.wait()
                    results[kind] = self.api("POST", target)

                threads = [threading.Thread(target=run, args=("cancel", f"{LISTENERS}/{v['id']}/cancel")),
                           threading.Thread(target=run, args=("finalize", f"{LISTENERS}/{v['id']}/finalize"))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(timeout=30)
                statuses = sorted(r.status for r in results.values())
                self.assertIn(statuses, ([200, 400], [200, 404]), results)
                loser = next(r for r in results.values() if r.status != 200)
                self.assertIn(loser.json()["error"], ("invalid session state for operation",
                                                      "intake session not found"))
                winner = next(k for k, r in results.items() if r.status == 200)
                if winner == "finalize":
                    self.assertEqual(results["finalize"].json()["line_count"], 1)
                else:
                    self.assertEqual(results["cancel"].json()["state"], "cancelled")
                self.assert_gone(v["id"])

    def test_invalid_ids_and_methods(self):
        self.start_intake()
        for sid, text in [("abc", "invalid session id"), ("a" * 7, "invalid session id"),
                          ("a" * 129, "invalid session id"), ("abc.defgh", "invalid session id"),
                          ("x%2F..%2Fhealth", "invalid session id"),
                          ("A" * 22, "intake session not found")]:
            with self.subTest(sid=sid[:20]):
                for method, suffix in (("GET", ""), ("POST", "/cancel"), ("POST", "/finalize")):
                    self.assert_json_error(self.api(method, f"{LISTENERS}/{sid}{suffix}"), 404, text)
        r = self.api("DELETE", f"{LISTENERS}/{'A' * 22}")
        self.assertEqual(r.status, 405, r)
        self.assertIn("GET", [m.strip() for m in r.header("Allow").split(",")])
        r = self.api("GET", LISTENERS)
        self.assertEqual((r.status, r.header("Allow")), (405, "POST"), r)


class IntakeLimitsTest(IntakeTest):
    def test_eleventh_session_is_refused(self):
        self.start_intake(ports=12)
        made = [self.create() for _ in range(10)]
        self.assertEqual(sorted(v["port"] for v in made), list(range(self.first, self.first + 10)))
        self.assertEqual(len({v["id"] for v in made}), 10)
        self.assert_json_error(self.api("POST", LISTENERS), 429,
                               "too many concurrent intake sessions")
        # One ending makes room again, on the port it freed.
        self.assertEqual(self.api("POST", f"{LISTENERS}/{made[4]['id']}/cancel").status, 200)
        self.assertEqual(self.create()["port"], made[4]["port"])

    def test_every_port_taken_is_503(self):
        self.start_intake(ports=3)
        held = [hold_port(p) for p in range(self.first, self.last + 1)]
        try:
            self.assert_json_error(self.api("POST", LISTENERS), 503, "no intake ports available")
        finally:
            for s in held:
                s.close()
        self.assertEqual(self.create()["port"], self.first)

    def test_port_held_elsewhere_is_skipped_and_ports_reused(self):
        self.start_intake(ports=3)
        held = hold_port(self.first)
        try:
            a = self.create()
            self.assertEqual(a["port"], self.first + 1)
            self.assertEqual(self.api("POST", f"{LISTENERS}/{a['id']}/cancel").status, 200)
            b = self.create()
            self.assertEqual(b["port"], self.first + 1)
        finally:
            held.close()
        self.assertEqual(self.create()["port"], self.first)

    def test_byte_limit_drops_later_lines_that_would_fit(self):
        self.start_intake(INTAKE_MAX_SESSION_BYTES=100)
        v = self.create()
        self.send_and_close(v["id"], v["port"], (line_of(60, "a") + "\n" + line_of(60, "b") + "\n").encode())
        self.send_and_close(v["id"], v["port"], b"<38>short\n")
        after = self.view(v["id"])
        self.assertEqual((after["bytes"], after["line_count"]), (60, 1))
        out = self.finalize(v["id"], {"convert_to_leef": False}).json()
        self.assertEqual(out["leef_text"], line_of(60, "a"))

    def test_over_long_line_is_dropped_whole(self):
        self.start_intake(INTAKE_MAX_LINE_BYTES=100)
        v = self.create()
        data = "".join(l + "\n" for l in [line_of(100, "a"), line_of(101, "b"), line_of(5000, "c"),
                                          line_of(99, "d")]) + line_of(102, "e") + "\r\n"
        self.send_and_close(v["id"], v["port"], data.encode())
        after = self.view(v["id"])
        self.assertEqual((after["bytes"], after["line_count"]), (199, 2))
        out = self.finalize(v["id"], {"convert_to_leef": False}).json()
        self.assertEqual(out["leef_text"], line_of(100, "a") + "\n" + line_of(99, "d"))

    def test_one_second_session_is_gone_within_six_seconds(self):
        self.start_intake()
        t0 = time.monotonic()
        v = self.create({"ttl_seconds": 1})
        self.assertEqual(v["state"], "listening")
        wait_for(lambda: self.api("GET", f"{LISTENERS}/{v['id']}").status == 404, timeout=10,
                 interval=0.1, what="the session to expire")
        elapsed = time.monotonic() - t0
        self.assertLess(elapsed, 6.5)
        self.assert_gone(v["id"])
        self.assertFalse(tcp_accepting(v["port"]))

    def test_sigterm_with_live_sessions(self):
        self.start_intake(ports=4)
        sessions = [self.create() for _ in range(3)]
        busy = connect(sessions[0]["port"])
        busy.sendall(b"<38>Feb  5 17:32:18 gw sshd[1]: no line end yet")
        self.send_and_close(sessions[1]["id"], sessions[1]["port"], (SSH_LINE + "\n").encode())
        code = self.stop_timed(15)
        busy.close()
        self.assertEqual(code, 0, self.srv.log())
        for v in sessions:
            self.assertFalse(tcp_accepting(v["port"]), v["port"])


class IntakeRobustnessTest(IntakeTest):
    def test_client_sending_after_the_byte_limit(self):
        self.start_intake(INTAKE_MAX_SESSION_BYTES=64 * 1024)
        flood = self.create()
        other = self.create()
        line = (line_of(200, "f") + "\n").encode()
        chunk = line * 512
        stop = threading.Event()
        sent = [0]

        def pour():
            with connect(flood["port"]) as s:
                while not stop.is_set() and sent[0] < 200 * MIB:
                    s.sendall(chunk)
                    sent[0] += len(chunk)

        rss0 = rss_kib(self.srv.proc.pid)
        t = threading.Thread(target=pour, daemon=True)
        t.start()
        try:
            wait_for(lambda: sent[0] >= 64 * MIB, timeout=120, what="64 MiB poured in")
            # The API and the other session keep answering meanwhile.
            self.send_and_close(other["id"], other["port"], (SSH_LINE + "\n").encode())
            self.assertEqual(self.view(other["id"])["line_count"], 1)
            v = self.view(flood["id"])
            self.assertLessEqual(v["bytes"], 64 * 1024)
            self.assertGreater(v["bytes"], 64 * 1024 - 200)
            # AddressSanitizer keeps freed memory in quarantine (256 MiB by
            # default), so resident size says nothing about leaks there.
            if "ASAN_OPTIONS" not in os.environ:
                grown = rss_kib(self.srv.proc.pid) - rss0
                self.assertLess(grown, 32 * 1024, f"RSS grew by {grown} KiB")
        finally:
            stop.set()
            t.join(timeout=30)

    def test_client_never_sending_a_line_end(self):
        self.start_intake(INTAKE_MAX_LINE_BYTES=64 * 1024)
        v = self.create()
        rss0 = rss_kib(self.srv.proc.pid)
        with connect(v["port"]) as s:
            blob = b"y" * MIB
            for _ in range(48):
                s.sendall(blob)
            # A line from another client still gets through meanwhile.
            self.send_and_close(v["id"], v["port"], (SSH_LINE + "\n").encode(), others=1)
            mid = self.view(v["id"])
            self.assertEqual((mid["bytes"], mid["line_count"], mid["connection_count"]),
                             (len(SSH_LINE), 1, 1))
            if "ASAN_OPTIONS" not in os.environ:  # see the test above
                grown = rss_kib(self.srv.proc.pid) - rss0
                self.assertLess(grown, 16 * 1024, f"RSS grew by {grown} KiB")
        self.wait_view(v["id"], "the connection to end", lambda x: x["connection_count"] == 0)
        # The unterminated 48 MiB came in at the close as one over-long line.
        self.assertEqual(self.view(v["id"])["bytes"], len(SSH_LINE))

    def test_two_hundred_connections_to_one_session(self):
        self.start_intake()
        v = self.create()
        socks = []
        try:
            for _ in range(200):
                socks.append(connect(v["port"]))
            self.wait_view(v["id"], "200 connections", lambda x: x["connection_count"] == 200,
                           timeout=60)
            self.assertEqual(self.api("GET", "/api/v1/health").status, 200)
            for i, s in enumerate(socks):
                s.sendall((SSH_LINE.replace("root", f"u{i}") + "\n").encode())
            self.wait_view(v["id"], "200 lines", lambda x: x["line_count"] == 200, timeout=60)
        finally:
            for s in socks:
                s.close()
        self.wait_view(v["id"], "every connection to end", lambda x: x["connection_count"] == 0,
                       timeout=60)
        out = self.finalize(v["id"], {"formats": ["ecs"]}).json()
        self.assertEqual((out["line_count"], out["detected_format"]), (200, "ECS"))


if __name__ == "__main__":
    unittest.main()
