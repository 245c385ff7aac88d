"""Black-box tests of the HTTP API over real loopback HTTP: the browser
interface mode (-ui) and the token-protected headless API mode (-no-ui -http),
fed by real syslog from `logger` where a capture is needed."""

import http.client
import io
import json
import os
import re
import resource
import socket
import stat
import subprocess
import threading
import time
import unittest
import zipfile

from api_harness import NOT_FOUND, TOKEN, ZERO_TIME, ApiTest, exchange, multipart, rss_kib
from harness import BINARY, free_port, tcp_accepting, wait_for

SSH_LINE = ("<38>Feb  5 17:32:18 gw sshd[1]: Failed password for root from 203.0.113.5 "
            "port 22 ssh2")
MIB = 1024 * 1024
EMPTY_CAPTURE = {"active": False, "started_at": ZERO_TIME, "count": 0, "max_events": 0,
                 "full": False}


def metrics_line(parsed):
    """The counter line written at shutdown, with the parsed count given."""
    return (r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d metrics: "
            rf"map\[dropped:\d+ emitted:\d+ errors:\d+ parsed:{parsed} unknown:\d+\]$")


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def letters(n):
    """A number spelt with letters, so a marker never reads as an event id."""
    return "".join(chr(ord("a") + int(d)) for d in str(n))


def send_syslog(port, transport, user):
    subprocess.run(["logger", transport, "-n", "127.0.0.1", "-P", str(port), "--rfc3164",
                    "-t", "sshd", f"Failed password for {user} from 203.0.113.5 port 22 ssh2"],
                   check=True, timeout=10)


def yaml_pairs(text):
    """The two-level settings file as {"theme": ..., "splunk.index": ...}, in
    file order, with quotes taken off the values."""
    out, section = {}, None
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = re.fullmatch(r"( *)([A-Za-z_]+):\s*(.*?)\s*", line)
        if not m:
            raise AssertionError(f"unexpected settings line {line!r}")
        indent, key, value = m.groups()
        if not indent and not value:
            section = key  # a nested record follows
            continue
        if value[:1] in "\"'" and len(value) >= 2 and value[-1] == value[0]:
            value = value[1:-1]
        if indent:
            out[f"{section}.{key}"] = value
        else:
            out[key], section = value, None
    return out


class HeadlessApiTest(ApiTest):
    def test_token_is_required_to_start(self):
        port = free_port()
        for token in (None, ""):
            with self.subTest(token=token):
                p = subprocess.run([BINARY, "-no-ui", "-http", f"127.0.0.1:{port}"],
                                   cwd=self.dir, env=self.env(token), capture_output=True,
                                   timeout=30)
                err = p.stderr.decode("utf-8", "replace")
                self.assertEqual(p.returncode, 1, err)
                self.assertRegex(err, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d bootstrap: "
                                      r"QUILLMARSH_AUTH_TOKEN is required for headless API mode$")
                self.assertFalse(tcp_accepting(port))

    def test_descriptor_limit_at_start(self):
        # Stopping on a signal takes a pipe. A soft limit with no room for
        # it is raised before the pipe is made; a hard limit with none fails
        # start-up, rather than a server that stops at once and exits 0.
        if "ASAN_OPTIONS" in os.environ:
            # Under the sanitizers, asio's OpenSSL set-up trips a UBSan check
            # in a static initializer before main when only one descriptor is
            # free; the plain build runs this test.
            self.skipTest("needs a build without sanitizers")
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        srv = self.start_api(
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (4, hard)))
        self.assertEqual(self.call("GET", "/api/v1/health").status, 200)
        self.assertIsNone(srv.proc.poll(), srv.log())
        self.assertEqual(self.stop_timed(5), 0)

        p = subprocess.run([BINARY, "-no-ui", "-http", f"127.0.0.1:{free_port()}",
                            "-dlq", self.path("dlq.jsonl"), "-taxonomy", self.path("no-catalog")],
                           cwd=self.dir, env=self.env(TOKEN), capture_output=True, timeout=30,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4)))
        err = p.stderr.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 1, err)
        self.assertRegex(err, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stop signals: pipe: "
                              r"Too many open files$")
        self.assertNotIn("starting", err)

    def test_startup_line_and_open_health_and_metrics(self):
        srv = self.start_api()
        wait_for(lambda: f"QuillMarsh headless API starting on http://127.0.0.1:{self.port} "
                         "(formats=leef,cef,ecs)" in srv.log(), what="the start-up line")
        health = self.call("GET", "/api/v1/health")
        self.assertEqual(health.status, 200, health)
        self.assertEqual(health.header("Content-Type"), "application/json")
        # No receiver address was given, so nothing listens, and there is no capture.
        self.assertEqual(health.json(), {"listener": {"running": False, "started_at": ZERO_TIME,
                                                      "capture": EMPTY_CAPTURE},
                                         "status": "ok"})
        metrics = self.call("GET", "/api/v1/metrics")
        self.assertEqual(metrics.status, 200, metrics)
        self.assertEqual(metrics.json(), {"dropped": 0, "emitted": 0, "errors": 0, "parsed": 0,
                                          "unknown": 0})

    def test_route_table_with_and_without_token(self):
        self.start_api()
        # (method, target, body, status without token, status with token);
        # "skip": not sent with the token, as it would open an intake session.
        cases = [
            ("GET", "/api/v1/health", None, 200, 200),
            ("GET", "/api/v1/metrics", None, 200, 200),
            ("POST", "/api/v1/parse", {"lines": []}, 401, 200),
            ("POST", "/api/v1/parse/file", b"", 401, 400),
            ("GET", "/api/v1/listener/status", None, 401, 200),
            ("POST", "/api/v1/listener/stop", b"", 401, 200),
            ("POST", "/api/v1/listener/start", b"", 401, 400),
            ("GET", "/api/v1/siem/settings", None, 401, "skip"),
            ("POST", "/api/v1/intake/listeners", b"", 401, "skip"),
            ("GET", "/api/v1/events", None, 404, 404),
            ("GET", "/api/v1/config", None, 404, 404),
            ("PUT", "/api/v1/config", {}, 404, 404),
            ("GET", "/api/v1/samples", None, 404, 404),
            ("GET", "/api/v1/capture/events", None, 404, 404),
            ("GET", "/api/v1/capture/export", None, 404, 404),
            ("POST", "/api/v1/capture/push", b"", 404, 404),
            ("GET", "/", None, 404, 404),
            ("GET", "/static/", None, 404, 404),
            # Open on purpose: the bare intake prefix, and parse sub-paths
            # other than file and push.
            ("GET", "/api/v1/intake/", None, 404, 404),
            ("GET", "/api/v1/parse/other", None, 404, 404),
            ("POST", "/API/v1/parse", b"", 404, 404),
        ]
        for method, target, body, without, with_token in cases:
            with self.subTest(method=method, target=target):
                r = self.call(method, target, body)
                self.check_status(r, without)
                if with_token == "skip":
                    continue
                self.check_status(self.call(method, target, body, token=TOKEN), with_token)

    def check_status(self, r, status):
        if status == 401:
            self.assert_json_error(r, 401, "unauthorized")
        elif status == 404:
            self.assertEqual((r.status, r.body), (404, NOT_FOUND), r)
        else:
            self.assertEqual(r.status, status, r)

    def test_paths_are_cleaned_and_decoded_before_the_token_check(self):
        self.start_api()
        # (method, target, status without token, status with token, Location of a 301)
        cases = [
            ("POST", "/api/v1/parse/", 401, 301, "/api/v1/parse"),
            ("POST", "/api/v1/./parse", 401, 301, "/api/v1/parse"),
            ("POST", "/api/v1//parse?response=ndjson", 401, 301, "/api/v1/parse?response=ndjson"),
            ("POST", "/api/v1/p%61rse", 401, 200, None),
            ("POST", "/api/v1/parse/f%69le", 401, 400, None),
            ("GET", "/api/v1/siem/nope", 401, 404, None),
            ("GET", "/api/v1/siem/nope/", 401, 404, None),
            # The health route is open, whatever path leads there.
            ("GET", "/api/v1/listener/../health", 301, 301, "/api/v1/health"),
        ]
        for method, target, without, with_token, location in cases:
            with self.subTest(target=target):
                body = {"lines": [SSH_LINE]} if method == "POST" else None
                r = self.call(method, target, body)
                if without == 401:
                    self.assert_json_error(r, 401, "unauthorized")
                else:
                    self.assertEqual(r.status, without, r)
                r = self.call(method, target, body, token=TOKEN)
                self.assertEqual(r.status, with_token, r)
                if with_token == 301:
                    loc = r.header("Location")
                    self.assertIsNotNone(loc, r)
                    self.assertEqual(re.sub(r"^https?://[^/]+", "", loc), location)
                if with_token == 200:
                    self.assertEqual(r.json()["results"][0]["raw"], SSH_LINE)

        # An id whose encoded slashes and dot segments would spell another
        # path stays one segment: still protected.
        target = "/api/v1/intake/listeners/x%2F..%2Fhealth"
        self.assert_json_error(self.call("GET", target), 401, "unauthorized")

    def test_authorization_header_forms(self):
        self.start_api()
        cases = [
            ("Bearer secret", 200),
            ("Bearer secret  ", 200),
            ("Bearer  secret", 200),
            ("bearer secret", 401),
            ("BEARER secret", 401),
            ("Bearer", 401),
            ("Bearer    ", 401),
            ("Bearer\tsecret", 401),
            ("Bearer secre", 401),
            ("Bearer secrets", 401),
            ("Basic secret", 401),
            ("", 401),
        ]
        for value, status in cases:
            with self.subTest(authorization=value):
                r = self.call("POST", "/api/v1/parse", {"lines": [SSH_LINE]},
                              headers={"Authorization": value})
                if status == 401:
                    self.assert_json_error(r, 401, "unauthorized")
                else:
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual(len(r.json()["results"]), 1)

    def test_wrong_methods(self):
        self.start_api()
        for method, target in [("DELETE", "/api/v1/health"), ("POST", "/api/v1/health"),
                               ("PUT", "/api/v1/metrics"), ("GET", "/api/v1/parse"),
                               ("GET", "/api/v1/listener/start"),
                               ("POST", "/api/v1/listener/status")]:
            with self.subTest(method=method, target=target):
                self.assert_plain(self.call(method, target, token=TOKEN), 405, "method not allowed")
        r = self.call("HEAD", "/api/v1/health")
        self.assertEqual(r.status, 405, r)

    def test_json_layout_escaping_and_default_formats(self):
        self.start_api()
        amp = "<13>Feb  5 17:32:18 gw app: a & b > c"
        r = self.call("POST", "/api/v1/parse", {"lines": [SSH_LINE, amp]}, token=TOKEN)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertTrue(r.body.startswith(b'{\n  "results": [\n    {\n      "ok": true,\n'
                                          b'      "status": "parsed",\n'), r.body[:200])
        self.assertTrue(r.body.endswith(b"\n    }\n  ]\n}\n"), r.body[-100:])
        self.assertIn(b'"raw": "\\u003c38\\u003eFeb  5 17:32:18 gw sshd[1]', r.body)
        self.assertIn(b"a \\u0026 b \\u003e c", r.body)
        for ch in b"<>&":
            self.assertNotIn(bytes([ch]), r.body)

        first, second = r.json()["results"]
        # Record members keep their defined order; the API's defaults are
        # LEEF and ECS without CEF, and no "errors" when there are none.
        self.assertEqual(list(first), ["ok", "status", "raw", "syslog", "class", "event", "leef",
                                       "ecs"])
        self.assertEqual(first["raw"], SSH_LINE)
        self.assertEqual(first["syslog"]["pri"], 38)
        self.assertEqual(first["syslog"]["app_name"], "sshd")
        self.assertRegex(first["syslog"]["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:18Z$")
        self.assertEqual(first["event"]["event.code"], "iam.authentication.failed")
        # The lab redacts password messages in the event, not in raw.
        self.assertEqual(first["event"]["message"], "[REDACTED]")
        self.assertTrue(first["leef"].startswith("LEEF:2.0|"), first["leef"])
        self.assertIsInstance(first["ecs"], dict)
        self.assertEqual(first["ecs"]["event"]["code"], "iam.authentication.failed")
        self.assertEqual(second["raw"], amp)
        self.assertNotIn("cef", second)

        r = self.call("POST", "/api/v1/parse", {"lines": [SSH_LINE], "formats": ["cef"]},
                      token=TOKEN)
        only = r.json()["results"][0]
        self.assertTrue(only["cef"].startswith("CEF:0|"), only)
        self.assertNotIn("leef", only)
        self.assertNotIn("ecs", only)

    def test_parse_answer_forms_and_bad_bodies(self):
        self.start_api()
        lines = [SSH_LINE, "<13>Feb  5 17:32:18 gw app: second"]
        for target, body in [("/api/v1/parse?response=ndjson", {"lines": lines}),
                             ("/api/v1/parse?response=NdJson", {"lines": lines}),
                             ("/api/v1/parse", {"lines": lines, "response": "NDJSON"}),
                             ("/api/v1/parse?response=ndjson",
                              {"lines": lines, "response": "json"})]:
            with self.subTest(target=target, body=body):
                r = self.call("POST", target, body, token=TOKEN)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.header("Content-Type"), "application/x-ndjson")
                self.assertTrue(r.body.endswith(b"\n"))
                rows = r.body.split(b"\n")[:-1]
                self.assertEqual(len(rows), 2, r.body)
                self.assertTrue(rows[0].startswith(b'{"ok":true,"status":"parsed","raw":'),
                                rows[0][:80])
                for row, line in zip(rows, lines):
                    self.assertTrue(row.startswith(b'{"ok":'), row[:80])
                    self.assertNotIn(b"<", row)
                    self.assertEqual(json.loads(row)["raw"], line)

        # A "response" other than ndjson, in the body only, keeps the JSON answer.
        r = self.call("POST", "/api/v1/parse", {"lines": lines, "response": "json"}, token=TOKEN)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual([x["raw"] for x in r.json()["results"]], lines)

        # Nothing to parse: "results" is null, or an empty stream.
        for body in ({}, {"lines": []}, {"lines": ["", "  \r\n "]}):
            with self.subTest(body=body):
                r = self.call("POST", "/api/v1/parse", body, token=TOKEN)
                self.assertEqual((r.status, r.body), (200, b'{\n  "results": null\n}\n'))
        r = self.call("POST", "/api/v1/parse?response=ndjson", {"lines": []}, token=TOKEN)
        self.assertEqual((r.status, r.body), (200, b""))

        # Keys match without regard to case; an element holding line feeds
        # gives one record per non-blank line; what follows the value is ignored.
        r = self.call("POST", "/api/v1/parse",
                      b'{"Lines": ["a\\nb", "", "c"], "FORMATS": ["leef"]} trailing', token=TOKEN)
        self.assertEqual(r.status, 200, r)
        self.assertEqual([x["raw"] for x in r.json()["results"]], ["a", "b", "c"])

        for body in (b"", b'{"lines": [', b"not json", b'{"lines": "one line"}'):
            with self.subTest(bad=body):
                r = self.call("POST", "/api/v1/parse", body, token=TOKEN)
                self.assertEqual(r.status, 400, r)
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertTrue(r.body.endswith(b"\n") and len(r.body) > 1, r)

    def test_receivers_named_on_command_line_start_at_once(self):
        port = free_port()
        addr = f"127.0.0.1:{port}"
        self.start_api(["-udp", addr, "-tcp", addr])
        wait_for(lambda: tcp_accepting(port), what="the syslog listener")
        listener = self.call("GET", "/api/v1/health").json()["listener"]
        self.assertTrue(listener["running"], listener)
        self.assertEqual((listener["udp"], listener["tcp"]), (addr, addr))
        self.assertEqual(listener["capture"], EMPTY_CAPTURE)
        self.assert_json_error(self.call("POST", "/api/v1/listener/start", {"tcp": addr},
                                         token=TOKEN), 409, "listener already running")

        send_syslog(port, "--tcp", "root")
        wait_for(lambda: self.call("GET", "/api/v1/metrics").json()["parsed"] == 1,
                 what="the line to be parsed")
        self.assertEqual(self.stop_timed(5), 0)
        self.assertRegex(self.srv.log(), metrics_line(1))
        self.assertFalse(tcp_accepting(port))

    def test_listener_failure_at_startup_is_logged_and_serving_goes_on(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        self.addCleanup(busy.close)
        addr = f"127.0.0.1:{busy.getsockname()[1]}"
        srv = self.start_api(["-tcp", addr])
        wait_for(lambda: re.search(r"(?m) listener start: tcp: .+$", srv.log()),
                 what="the listener start failure")
        listener = self.call("GET", "/api/v1/health").json()["listener"]
        self.assertFalse(listener["running"])
        self.assertTrue(listener["last_error"].startswith("tcp: "), listener)
        self.assertIsNone(srv.proc.poll())
        self.assertEqual(self.stop_timed(5), 0)

    def test_unfinished_request_does_not_hold_shutdown(self):
        self.start_api()
        # Headers complete, body cut short: the server is still busy with it
        # when the signal comes. Shutdown may wait for it, but only briefly.
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(f"POST /api/v1/parse HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                  f"Authorization: Bearer {TOKEN}\r\nContent-Type: application/json\r\n"
                  "Content-Length: 1000\r\n\r\n{\"lines\": [".encode())
        self.assertEqual(self.call("GET", "/api/v1/health").status, 200)
        self.assertEqual(self.stop_timed(9), 0)
        self.assertRegex(self.srv.log(), metrics_line(0))

    def test_running_request_is_cut_off_after_the_grace_period(self):
        self.start_api()
        # Enough lines to keep the handler busy far longer than the grace
        # period on any machine this runs on.
        n = 400_000
        body = json.dumps({"lines": [SSH_LINE] * n, "response": "ndjson"}).encode()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(s.close)
        s.sendall(f"POST /api/v1/parse HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                  f"Authorization: Bearer {TOKEN}\r\nContent-Length: {len(body)}\r\n\r\n"
                  .encode() + body)
        # The handler is at work once the process has burnt a second of CPU
        # time since the body went out.
        start = cpu_seconds(self.srv.proc.pid)
        wait_for(lambda: cpu_seconds(self.srv.proc.pid) - start >= 1.0, timeout=30,
                 what="the parse to be under way")
        self.assertEqual(self.stop_timed(8), 0)
        self.assertRegex(self.srv.log(), metrics_line(0))
        # What the client got is not the full answer.
        resp = http.client.HTTPResponse(s)
        try:
            resp.begin()
            rows = resp.read().count(b"\n")
        except (http.client.HTTPException, OSError):
            rows = 0
        self.assertLess(rows, n)


class AddressFormsTest(ApiTest):
    def test_bare_port_and_colon_port_mean_loopback(self):
        cases = [
            (self.start_ui, lambda p: str(p), "Parser UI http://127.0.0.1:{p}"),
            (self.start_ui, lambda p: f":{p}", "Parser UI http://127.0.0.1:{p}"),
            (self.start_api, lambda p: f":{p}",
             "QuillMarsh headless API starting on http://127.0.0.1:{p} (formats=leef,cef,ecs)"),
        ]
        for start, addr, line in cases:
            with self.subTest(addr=addr(1234), start=start.__name__):
                srv = start(addr=addr)
                wait_for(lambda: line.format(p=self.port) in srv.log(), what=line)
                self.assertEqual(self.call("GET", "/api/v1/health").status, 200)
                # Only the loopback address 127.0.0.1, not every interface.
                with socket.socket() as other:
                    other.settimeout(2)
                    self.assertNotEqual(other.connect_ex(("127.0.0.2", self.port)), 0)
                self.assertEqual(self.stop_timed(5), 0)


    def test_ports_out_of_range_fail_start_up_in_every_form(self):
        # A bare port is served on 127.0.0.1 and held to the same range as
        # the spelled-out forms: no start-up line, no server left running.
        # The error names the address as it would be served.
        cases = [
            (["-ui", "99999"], "127.0.0.1:99999"),
            (["-ui", ":99999"], "127.0.0.1:99999"),
            (["-ui", "127.0.0.1:99999"], "127.0.0.1:99999"),
            (["-no-ui", "-http", "70000"], "127.0.0.1:70000"),
            (["-no-ui", "-http", "127.0.0.1:70000"], "127.0.0.1:70000"),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                p = subprocess.run([BINARY, *args, "-dlq", self.path("dlq.jsonl"),
                                    "-taxonomy", self.path("no-catalog")],
                                   cwd=self.dir, env=self.env(TOKEN), capture_output=True,
                                   timeout=30)
                err = p.stderr.decode("utf-8", "replace")
                self.assertEqual(p.returncode, 1, err)
                self.assertRegex(err, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d bootstrap: "
                                      rf"address {re.escape(shown)}: invalid port$")
                self.assertNotIn("starting", err)
                self.assertNotIn("Parser UI", err)


class BrowserModeTest(ApiTest):
    def capture(self, query=""):
        r = self.call("GET", "/api/v1/capture/events" + query)
        self.assertEqual(r.status, 200, r)
        return r.json()

    def test_startup_lines_settings_file_and_config(self):
        srv = self.start_ui()
        wait_for(lambda: f"Parser UI http://127.0.0.1:{self.port}" in srv.log(),
                 what="the UI line")
        self.assertRegex(srv.log(), r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
                                    r"QuillMarsh starting \(formats=leef,cef,ecs\)$")
        path = self.settings_path()
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            pairs = yaml_pairs(f.read())
        self.assertEqual(list(pairs.items()), [
            ("theme", "dark"), ("default_udp", "127.0.0.1:5514"),
            ("default_tcp", "127.0.0.1:5514"),
            ("splunk.enabled", "false"), ("splunk.url", ""), ("splunk.index", "main"),
            ("splunk.sourcetype", "quillmarsh:leef"), ("splunk.insecure_skip_tls", "false"),
            ("elastic.enabled", "false"), ("elastic.url", ""),
            ("elastic.index", "logs-quillmarsh"), ("elastic.insecure_skip_tls", "false"),
        ])
        r = self.call("GET", "/api/v1/config")
        self.assertEqual(r.status, 200, r)
        doc = r.json()
        self.assertEqual(list(doc), sorted(doc))
        self.assertEqual(doc, {"default_tcp": "127.0.0.1:5514", "default_tls": "",
                               "default_udp": "127.0.0.1:5514", "listener_enabled": True,
                               "max_capture_events": 10000, "settings_path": path,
                               "theme": "dark"})

    def test_every_route_is_open_and_unknown_paths_are_404(self):
        self.start_ui()
        for method, target, body, status in [
                ("GET", "/api/v1/listener/status", None, 200),
                ("POST", "/api/v1/parse", {"lines": [SSH_LINE]}, 200),
                ("GET", "/api/v1/events", None, 200),
                ("GET", "/api/v1/capture/events", None, 200),
                ("GET", "/api/v1/samples", None, 200),
                ("GET", "/api/v1/intake/listeners", None, 404),
                ("POST", "/api/v1/intake/listeners", b"", 404),
                ("GET", "/nope", None, 404),
                ("GET", "/api/v1/nope", None, 404),
                ("DELETE", "/nope", None, 404)]:
            with self.subTest(method=method, target=target):
                r = self.call(method, target, body)
                self.assertEqual(r.status, status, r)
                if status == 404:
                    self.assertEqual(r.body, NOT_FOUND)
        page = self.call("GET", "/")
        self.assertEqual(page.status, 200, page)
        self.assertEqual(page.header("Content-Type"), "text/html; charset=utf-8")
        self.assertIn(b"<html", page.body.lower())
        self.assertEqual(self.call("GET", "/static/").body, page.body)
        r = self.call("GET", "/static")
        self.assertEqual(r.status, 301, r)
        self.assertTrue(r.header("Location").endswith("/static/"), r)
        self.assertEqual(self.call("GET", "/static/no-such-file.js").status, 404)

        # The interactive modes default to all three formats.
        result = self.call("POST", "/api/v1/parse", {"lines": [SSH_LINE]}).json()["results"][0]
        self.assertEqual(list(result), ["ok", "status", "raw", "syslog", "class", "event", "leef",
                                        "cef", "ecs"])

    def test_config_changes_and_refusals(self):
        self.start_ui()
        path = self.settings_path()
        with open(path, "rb") as f:
            before = f.read()
        for body in ({"theme": "blue"}, {"theme": "Dark"}, {"theme": "", "default_udp": "x:1"}):
            with self.subTest(body=body):
                self.assert_plain(self.call("PUT", "/api/v1/config", body), 400,
                                  "theme must be dark, light, or system")
        for body in (b"", b"{", b'{"theme": 5}'):
            with self.subTest(bad=body):
                r = self.call("PUT", "/api/v1/config", body)
                self.assertEqual(r.status, 400, r)
        self.assert_plain(self.call("DELETE", "/api/v1/config"), 405, "method not allowed")
        self.assert_plain(self.call("POST", "/api/v1/config", {}), 405, "method not allowed")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(self.call("GET", "/api/v1/config").json()["theme"], "dark")

        r = self.call("PUT", "/api/v1/config", {"theme": "light", "default_udp": "127.0.0.1:6001"})
        self.assertEqual(r.status, 200, r)
        doc = r.json()
        self.assertEqual((doc["theme"], doc["default_udp"], doc["default_tcp"]),
                         ("light", "127.0.0.1:6001", "127.0.0.1:5514"))
        # An address may be emptied; an empty object changes nothing.
        r = self.call("PUT", "/api/v1/config", {"default_tcp": ""})
        self.assertEqual(r.json()["default_tcp"], "")
        r = self.call("PUT", "/api/v1/config", {})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json(), doc | {"default_tcp": ""})
        self.assertEqual(self.call("GET", "/api/v1/config").json(), r.json())
        with open(path) as f:
            pairs = yaml_pairs(f.read())
        self.assertEqual((pairs["theme"], pairs["default_udp"], pairs["default_tcp"]),
                         ("light", "127.0.0.1:6001", ""))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_listener_start_stop_and_status(self):
        self.start_ui()
        fresh = {"running": False, "started_at": ZERO_TIME,
                 "capture": EMPTY_CAPTURE | {"max_events": 10000}}
        self.assertEqual(self.call("GET", "/api/v1/listener/status").json(), fresh)
        r = self.call("POST", "/api/v1/listener/stop")
        self.assertEqual((r.status, r.json()), (200, fresh))

        port = free_port()
        addr = f"127.0.0.1:{port}"
        r = self.call("POST", "/api/v1/listener/start", {"udp": addr, "tcp": addr})
        self.assertEqual(r.status, 200, r)
        doc = r.json()
        self.assertEqual(list(doc), ["running", "udp", "tcp", "started_at", "capture"])
        self.assertTrue(doc["running"])
        self.assertEqual((doc["udp"], doc["tcp"]), (addr, addr))
        self.assertRegex(doc["started_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")
        self.assertNotEqual(doc["started_at"], ZERO_TIME)
        self.assertTrue(doc["capture"]["active"])
        self.assertTrue(tcp_accepting(port))

        self.assert_json_error(self.call("POST", "/api/v1/listener/start", {"tcp": addr}), 409,
                               "listener already running")
        r = self.call("POST", "/api/v1/listener/stop")
        self.assertEqual(r.status, 200, r)
        stopped = r.json()
        self.assertFalse(stopped["running"])
        self.assertFalse(stopped["capture"]["active"])
        # The last run's addresses and start time stay visible.
        self.assertEqual((stopped["udp"], stopped["tcp"], stopped["started_at"]),
                         (addr, addr, doc["started_at"]))
        wait_for(lambda: not tcp_accepting(port), what="the listener to close")
        r = self.call("POST", "/api/v1/listener/stop")
        self.assertEqual((r.status, r.json()), (200, stopped))
        self.assertEqual(self.call("GET", "/api/v1/listener/status").json(), stopped)

        for bad in (b"", b"{", b'{"udp": 5}'):
            with self.subTest(bad=bad):
                r = self.call("POST", "/api/v1/listener/start", bad)
                self.assertEqual(r.status, 400, r)
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertFalse(self.call("GET", "/api/v1/listener/status").json()["running"])

    def test_listener_on_a_taken_port_reports_the_bind_error(self):
        self.start_ui()
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        self.addCleanup(busy.close)
        taken = f"127.0.0.1:{busy.getsockname()[1]}"
        err = self.assert_json_error(self.call("POST", "/api/v1/listener/start", {"tcp": taken}),
                                     409)
        self.assertTrue(err.startswith("tcp: "), err)
        status = self.call("GET", "/api/v1/listener/status").json()
        self.assertFalse(status["running"])
        self.assertEqual((status["tcp"], status["last_error"]), (taken, err))
        self.assertFalse(status["capture"]["active"])

        # A good start afterwards clears the error.
        addr = f"127.0.0.1:{free_port()}"
        r = self.call("POST", "/api/v1/listener/start", {"tcp": addr})
        self.assertEqual(r.status, 200, r)
        self.assertNotIn("last_error", r.json())
        self.assertNotIn("udp", r.json())

    def test_listener_addresses_come_from_settings_when_none_given(self):
        self.start_ui()
        port = free_port()
        addr = f"127.0.0.1:{port}"
        self.assertEqual(self.call("PUT", "/api/v1/config",
                                   {"default_udp": addr, "default_tcp": addr}).status, 200)
        r = self.call("POST", "/api/v1/listener/start", {})
        self.assertEqual(r.status, 200, r)
        self.assertEqual((r.json()["udp"], r.json()["tcp"]), (addr, addr))
        self.assertTrue(tcp_accepting(port))
        self.assertEqual(self.call("POST", "/api/v1/listener/stop").status, 200)

        self.assertEqual(self.call("PUT", "/api/v1/config",
                                   {"default_udp": "", "default_tcp": ""}).status, 200)
        self.assert_json_error(self.call("POST", "/api/v1/listener/start", {}), 400,
                               "at least one of udp, tcp, or tls_addr is required")

    def test_capture_of_logger_lines_listed_and_exported(self):
        self.start_ui()
        self.assert_plain(self.call("GET", "/api/v1/capture/export"), 404, "capture session empty")
        port = free_port()
        addr = f"127.0.0.1:{port}"
        self.assertEqual(self.call("POST", "/api/v1/listener/start",
                                   {"udp": addr, "tcp": addr}).status, 200)
        users = [f"user{letters(i)}" for i in range(5)]
        for i, user in enumerate(users):
            send_syslog(port, "--udp" if i % 2 else "--tcp", user)
            wait_for(lambda: self.capture("?limit=1")["stats"]["count"] == i + 1,
                     what=f"capture of line {i + 1}")
        self.assert_plain(self.call("GET", "/api/v1/capture/export?format=ecs"), 409,
                          "stop listener before export")
        self.assertEqual(self.call("POST", "/api/v1/listener/stop").status, 200)

        doc = self.capture()
        stats = doc["stats"]
        self.assertEqual((stats["active"], stats["count"], stats["max_events"], stats["full"]),
                         (False, 5, 10000, False))
        events = doc["events"]
        self.assertEqual(len(events), 5)
        for event, user in zip(events, users):
            self.assertEqual(list(event), ["at", "peer_ip", "status", "event_code", "raw", "leef",
                                           "ecs"])
            self.assertEqual((event["peer_ip"], event["status"], event["event_code"]),
                             ("127.0.0.1", "parsed", "iam.authentication.failed"))
            self.assertIn(f"Failed password for {user} from", event["raw"])
            self.assertIn(f"usrName={user}\t", event["leef"])
            self.assertEqual(json.loads(event["ecs"])["user"]["name"], user)

        # The offset drops the oldest; the limit then keeps the newest.
        for query, want in [("?limit=2&offset=1", [3, 4]), ("?limit=3", [2, 3, 4]),
                            ("?offset=3", [3, 4]), ("?limit=0&offset=2", [2, 3, 4]),
                            ("?limit=abc&offset=xyz", [0, 1, 2, 3, 4]),
                            ("?limit=-1&offset=-4", [0, 1, 2, 3, 4])]:
            with self.subTest(query=query):
                got = self.capture(query)["events"]
                self.assertEqual([e["raw"] for e in got], [events[i]["raw"] for i in want])

        # The live ring saw the same lines, numbered from 1.
        live = self.call("GET", "/api/v1/events").json()["events"]
        self.assertEqual([e["id"] for e in live], [1, 2, 3, 4, 5])
        self.assertEqual({(e["peer_ip"], e["status"]) for e in live}, {("127.0.0.1", "parsed")})
        for query, ids in [("?limit=2", [4, 5]), ("?limit=abc", [1, 2, 3, 4, 5]),
                           ("?limit=0", [1, 2, 3, 4, 5])]:
            with self.subTest(query=query):
                got = self.call("GET", "/api/v1/events" + query).json()["events"]
                self.assertEqual([e["id"] for e in got], ids)
        metrics = self.call("GET", "/api/v1/metrics").json()
        self.assertEqual((metrics["parsed"], metrics["errors"]), (5, 0))

        leef = self.call("GET", "/api/v1/capture/export?format=leef")
        self.assertEqual(leef.status, 200, leef)
        self.assertEqual(leef.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(leef.header("Content-Disposition"),
                         'attachment; filename="capture.leef.txt"')
        self.assertEqual(leef.text, "\n".join(e["leef"] for e in events))
        for query in ("", "?format="):
            with self.subTest(query=query):
                self.assertEqual(self.call("GET", "/api/v1/capture/export" + query).body, leef.body)

        ecs = self.call("GET", "/api/v1/capture/export?format=ecs")
        self.assertEqual(ecs.status, 200, ecs)
        self.assertEqual(ecs.header("Content-Type"), "application/x-ndjson")
        self.assertEqual(ecs.header("Content-Disposition"),
                         'attachment; filename="capture.ecs.jsonl"')
        self.assertEqual(ecs.text, "\n".join(e["ecs"] for e in events))

        both = self.call("GET", "/api/v1/capture/export?format=both")
        self.assertEqual(both.status, 200, both)
        self.assertEqual(both.header("Content-Type"), "application/zip")
        self.assertEqual(both.header("Content-Disposition"), 'attachment; filename="capture.zip"')
        with zipfile.ZipFile(io.BytesIO(both.body)) as z:
            self.assertEqual(z.namelist(), ["capture.leef.txt", "capture.ecs.jsonl"])
            self.assertEqual(z.read("capture.leef.txt"), leef.body)
            self.assertEqual(z.read("capture.ecs.jsonl"), ecs.body)
            self.assertEqual({i.compress_type for i in z.infolist()}, {zipfile.ZIP_DEFLATED})

        for fmt in ("LEEF", "zip", "leef,ecs"):
            with self.subTest(format=fmt):
                self.assert_plain(self.call("GET", f"/api/v1/capture/export?format={fmt}"), 400,
                                  "format must be leef, ecs, or both")

        # A new start throws the old capture away.
        self.assertEqual(self.call("POST", "/api/v1/listener/start", {"tcp": addr}).status, 200)
        stats = self.capture()["stats"]
        self.assertEqual((stats["active"], stats["count"]), (True, 0))
        self.assertEqual(self.call("POST", "/api/v1/listener/stop").status, 200)
        for fmt in ("leef", "ecs", "both"):
            self.assert_plain(self.call("GET", f"/api/v1/capture/export?format={fmt}"), 404,
                              "capture session empty")

    def test_parse_file_uploads(self):
        self.start_ui()
        text = (SSH_LINE + "\r\n\r\n  <13>Feb  5 17:32:18 gw app: second  \n").encode()
        raws = [SSH_LINE, "<13>Feb  5 17:32:18 gw app: second"]

        def upload(fields=(), files=(("file", "in.log", text),), query=""):
            body, ctype = multipart(fields, files)
            return self.call("POST", "/api/v1/parse/file" + query, body,
                             headers={"Content-Type": ctype})

        r = upload()
        self.assertEqual(r.status, 200, r)
        results = r.json()["results"]
        self.assertEqual([x["raw"] for x in results], raws)
        self.assertTrue({"leef", "cef", "ecs"} <= set(results[0]), results[0])

        # Entries are split at commas and not trimmed, so " CEF" encodes nothing.
        r = upload(fields=[("formats", "leef, CEF")])
        first = r.json()["results"][0]
        self.assertIn("leef", first)
        self.assertNotIn("cef", first)
        self.assertNotIn("ecs", first)

        for fields, query in [([("response", "ndjson")], ""), ((), "?response=NDJSON")]:
            with self.subTest(fields=fields, query=query):
                r = upload(fields=fields, query=query)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.header("Content-Type"), "application/x-ndjson")
                self.assertEqual([json.loads(x)["raw"] for x in r.body.split(b"\n")[:-1]], raws)

        self.assert_plain(upload(fields=[("formats", "leef")], files=()), 400, "missing file")
        self.assert_plain(upload(files=[("other", "in.log", text)]), 400, "missing file")
        for body, ctype in [({"lines": [SSH_LINE]}, "application/json"),
                            (b"--x\r\nbroken", "multipart/form-data; boundary=x")]:
            with self.subTest(content_type=ctype):
                r = self.call("POST", "/api/v1/parse/file", body, headers={"Content-Type": ctype})
                self.assertEqual(r.status, 400, r)
        self.assert_plain(self.call("GET", "/api/v1/parse/file"), 405, "method not allowed")

    def test_upload_size_limit(self):
        self.start_ui()

        def upload(size):
            body, ctype = multipart(files=[("file", "big.log", b"a" * size)])
            head = (f"POST /api/v1/parse/file HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                    f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n"
                    "Connection: close\r\n\r\n").encode()
            return exchange(self.port, head, [body[i:i + MIB] for i in range(0, len(body), MIB)],
                            early=0.5)

        r = upload(10 * MIB + 1)
        self.assertIsNotNone(r, "connection closed without an answer")
        self.assertEqual(r.status, 400, r)
        # Just under the limit, framing included, is accepted.
        r = upload(10 * MIB - 4096)
        self.assertIsNotNone(r, "connection closed without an answer")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(len(r.json()["results"][0]["raw"]), 10 * MIB - 4096)

    def test_samples_listing_and_reading(self):
        self.start_ui()
        # Without the directory the list is empty; with nothing matching, null.
        self.assertEqual(self.call("GET", "/api/v1/samples").json(), {"samples": []})
        golden = self.path("testdata/golden")
        os.makedirs(golden)
        self.assertEqual(self.call("GET", "/api/v1/samples").json(), {"samples": None})
        with open(os.path.join(golden, "a.in.txt"), "w") as f:
            f.write("<13>Feb  5 17:32:18 gw app: sample a\n")
        with open(os.path.join(golden, "b.txt"), "w") as f:
            f.write("not a sample\n")
        os.mkdir(os.path.join(golden, "c.in.txt"))
        with open(self.path("testdata/outside.in.txt"), "w") as f:
            f.write("outside\n")

        r = self.call("GET", "/api/v1/samples")
        self.assertEqual((r.status, r.json()), (200, {"samples": [{"name": "a"}, {"name": "c"}]}))
        for name, query in [("a", "a"), ("a.in.txt", "a.in.txt"), ("../a", "../a"),
                            ("x/../../a", "x%2F..%2F..%2Fa")]:
            with self.subTest(name=name):
                r = self.call("GET", f"/api/v1/samples?name={query}")
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.json(), {"content": "<13>Feb  5 17:32:18 gw app: sample a\n",
                                            "name": name})
        # Only the last element counts: ../outside must not leave the directory.
        for query in ("../outside", "missing", "b", "c"):
            with self.subTest(missing=query):
                r = self.call("GET", f"/api/v1/samples?name={query}")
                self.assertEqual(r.status, 404, r)
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assert_plain(self.call("POST", "/api/v1/samples"), 405, "method not allowed")

    def test_sigterm_with_listener_running(self):
        self.start_ui()
        port = free_port()
        self.assertEqual(self.call("POST", "/api/v1/listener/start",
                                   {"udp": f"127.0.0.1:{port}"}).status, 200)
        send_syslog(port, "--udp", "root")
        wait_for(lambda: self.capture()["stats"]["count"] == 1, what="the captured line")
        self.assertEqual(self.stop_timed(5), 0)
        self.assertRegex(self.srv.log(), metrics_line(1))


class BrowserHardeningTest(ApiTest):
    def test_cross_origin_writes_are_refused(self):
        self.start_ui()
        port = free_port()
        evil = [{"Origin": "http://evil.example"},
                {"Origin": f"http://127.0.0.1:{free_port()}"}]
        for headers in evil:
            with self.subTest(headers=headers):
                r = self.call("POST", "/api/v1/parse", {"lines": [SSH_LINE]}, headers=headers)
                self.assertEqual(r.status, 403, r)
                r = self.call("PUT", "/api/v1/config", {"theme": "light"}, headers=headers)
                self.assertEqual(r.status, 403, r)
                r = self.call("POST", "/api/v1/listener/start", {"tcp": f"127.0.0.1:{port}"},
                              headers=headers)
                self.assertEqual(r.status, 403, r)
        self.assertEqual(self.call("GET", "/api/v1/config").json()["theme"], "dark")
        self.assertFalse(self.call("GET", "/api/v1/listener/status").json()["running"])
        self.assertFalse(tcp_accepting(port))

        for headers in ({"Origin": f"http://127.0.0.1:{self.port}"}, {}):
            with self.subTest(headers=headers):
                r = self.call("POST", "/api/v1/parse", {"lines": [SSH_LINE]}, headers=headers)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.json()["results"][0]["raw"], SSH_LINE)
        r = self.call("PUT", "/api/v1/config", {"theme": "light"},
                      headers={"Origin": f"http://127.0.0.1:{self.port}"})
        self.assertEqual((r.status, r.json()["theme"]), (200, "light"))

    def test_foreign_host_header_is_refused(self):
        self.start_ui()
        cases = [("evil.example:8080", 403), ("evil.example", 403),
                 (f"127.0.0.1.evil.example:{self.port}", 403),
                 (f"127.0.0.1:{self.port}", 200), (f"localhost:{self.port}", 200),
                 (f"[::1]:{self.port}", 200)]
        for host, status in cases:
            for target in ("/api/v1/health", "/"):
                with self.subTest(host=host, target=target):
                    r = self.call("GET", target, headers={"Host": host})
                    self.assertEqual(r.status, status, r)

    def test_parse_body_over_64_mib_is_refused(self):
        self.start_ui()
        # Large bodies below the bound are parsed.
        line = "<13>Feb  5 17:32:18 gw app: " + "x" * (2 * MIB)
        r = self.call("POST", "/api/v1/parse?response=ndjson", {"lines": [line]}, timeout=30)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(json.loads(r.body)["raw"], line)

        size = 64 * MIB + 1
        head = (f"POST /api/v1/parse HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n").encode()
        chunks = [b" " * MIB] * 64 + [b" "]
        r = exchange(self.port, head, chunks, timeout=60, early=0.5)
        self.assertIsNotNone(r, "connection closed without a status line")
        self.assertEqual(r.status, 413, r)
        self.assertEqual(self.call("GET", "/api/v1/health").status, 200)
        self.assertLess(rss_kib(self.srv.proc.pid), 300 * 1024)

    def test_huge_header_is_refused(self):
        self.start_ui()
        head = (f"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"X-Padding: {'a' * (100 * 1024)}\r\nConnection: close\r\n\r\n").encode()
        r = exchange(self.port, head, timeout=15)
        if r is not None:
            self.assertTrue(400 <= r.status < 500, r)
        self.assertEqual(self.call("GET", "/api/v1/health").status, 200)
        self.assertIsNone(self.srv.proc.poll())

    def test_thousand_idle_connections(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, 4096) if hard != resource.RLIM_INFINITY else 4096
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.start_ui()
        idle = []
        try:
            for _ in range(1000):
                idle.append(socket.create_connection(("127.0.0.1", self.port), timeout=5))
            for _ in range(3):
                r = self.call("GET", "/api/v1/health", timeout=5)
                self.assertEqual(r.status, 200, r)
            r = self.call("POST", "/api/v1/parse", {"lines": [SSH_LINE]}, timeout=5)
            self.assertEqual(r.status, 200, r)
            self.assertIsNone(self.srv.proc.poll())
            self.assertLess(rss_kib(self.srv.proc.pid), 300 * 1024)
        finally:
            for s in idle:
                s.close()
        self.assertEqual(self.call("GET", "/api/v1/health", timeout=5).status, 200)

    def test_slow_client_does_not_block_others(self):
        self.start_ui()
        stop = threading.Event()
        req = f"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode()
        socks = [socket.create_connection(("127.0.0.1", self.port), timeout=5) for _ in range(8)]

        def dribble(s):
            try:
                for i in range(len(req)):
                    s.send(req[i:i + 1])
                    if stop.wait(0.5):
                        return
            except OSError:
                return  # the server may give up on a slow client

        threads = [threading.Thread(target=dribble, args=(s,), daemon=True) for s in socks]
        for t in threads:
            t.start()
        try:
            answered = 0
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline and answered < 40:
                t0 = time.monotonic()
                r = self.call("GET", "/api/v1/health", timeout=2)
                self.assertEqual(r.status, 200, r)
                self.assertLess(time.monotonic() - t0, 2)
                answered += 1
                stop.wait(0.1)
            self.assertGreaterEqual(answered, 5)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=5)
            for s in socks:
                s.close()


if __name__ == "__main__":
    unittest.main()
