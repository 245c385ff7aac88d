#!/usr/bin/env python3
"""Speed of a capture push to Splunk and to Elasticsearch.

    siem_bench.py --binary build-release/quillmarsh [--events 10000] [--runs 3]

Starts quillmarsh in its browser mode on a free loopback port (settings in a
scratch XDG_CONFIG_HOME), points both destinations at fake services on free
loopback ports (a HEC that takes every event, a cluster that takes the setup
and every bulk item), captures --events syslog lines sent over one TCP
connection, stops the listener and pushes the capture to each destination
alone, --runs times. Reports lines/s per destination (lines accepted over
the wall time of the push request; medians with the min-max spread) and the
TCP connections each fake service accepted per push, which stays at one
when connections are kept alive.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import free_port, tcp_accepting  # noqa: E402
from siem_fakes import FakeElastic, FakeHEC  # noqa: E402

TOKEN = "bench-hec-token-0001"
API_KEY = "YmVuY2gtYXBpLWtleQ=="
USERS = ["root", "admin", "oracle", "deploy", "backup"]


def call(port, method, target, body=None, timeout=600):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = json.dumps(body).encode() if body is not None else None
        conn.request(method, target, body=data)
        resp = conn.getresponse()
        text = resp.read()
        return resp.status, (json.loads(text) if text.startswith((b"{", b"[")) else text)
    finally:
        conn.close()


def wait(pred, what, timeout=120.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def capture(port, listen_port, events):
    status, doc = call(port, "POST", "/api/v1/listener/start", {"tcp": f"127.0.0.1:{listen_port}"})
    if status != 200:
        raise RuntimeError(f"listener start: {status} {doc}")
    lines = []
    for i in range(events):
        user = USERS[i % len(USERS)]
        lines.append(f"<38>Feb  5 17:{i // 60 % 60:02d}:{i % 60:02d} gw{i % 7} sshd[{1000 + i}]: "
                     f"Failed password for {user} from 203.0.113.{i % 250 + 1} port {20000 + i % 40000} ssh2\n")
    with socket.create_connection(("127.0.0.1", listen_port)) as s:
        s.sendall("".join(lines).encode())
    wait(lambda: call(port, "GET", "/api/v1/capture/events?limit=1")[1]["stats"]["count"] >= events,
         f"{events} captured events")
    call(port, "POST", "/api/v1/listener/stop")


def med_spread(values):
    return statistics.median(values), min(values), max(values)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--events", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)  # the program runs in a scratch directory

    scratch = tempfile.mkdtemp(prefix="qm-siem-bench-")
    hec = FakeHEC(TOKEN, record=False)
    es = FakeElastic(API_KEY, record=False)
    port = free_port()
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["XDG_CONFIG_HOME"] = os.path.join(scratch, "config")
    env["HOME"] = scratch
    proc = subprocess.Popen([args.binary, "-ui", f"127.0.0.1:{port}", "-dlq", os.path.join(scratch, "dlq.jsonl")],
                            cwd=scratch, env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(scratch, "stderr.log"), "wb"))
    try:
        wait(lambda: call(port, "GET", "/api/v1/health", timeout=1)[0] == 200 if tcp_accepting(port) else False,
             "the HTTP server", timeout=30)
        status, doc = call(port, "PUT", "/api/v1/siem/settings", {
            "splunk": {"enabled": True, "url": hec.url, "token": TOKEN},
            "elastic": {"enabled": True, "url": es.url, "api_key": API_KEY, "index": "logs-bench"}})
        if status != 200:
            raise RuntimeError(f"settings: {status} {doc}")
        capture(port, free_port(), args.events)

        results = {"splunk": [], "elastic": []}
        conns = {"splunk": [], "elastic": []}
        for _ in range(args.runs):
            for dest, fake in (("splunk", hec), ("elastic", es)):
                before = fake.connections
                t0 = time.perf_counter()
                status, doc = call(port, "POST", "/api/v1/capture/push", {"targets": [dest]})
                took = time.perf_counter() - t0
                if status != 200 or doc[dest].get("error") or doc[dest]["sent"] != args.events:
                    raise RuntimeError(f"{dest} push: {status} {doc}")
                results[dest].append(doc[dest]["sent"] / took)
                conns[dest].append(fake.connections - before)

        print(f"push of {args.events} captured events, {args.runs} runs")
        for dest in ("splunk", "elastic"):
            med, lo, hi = med_spread(results[dest])
            print(f"  {dest:8s} {med:12,.0f} lines/s  (min {lo:,.0f}, max {hi:,.0f});"
                  f"  TCP connections per push: {conns[dest]}")
        print(f"  fake HEC saw {hec.events} events, fake cluster {es.documents} documents")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
        hec.close()
        es.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
