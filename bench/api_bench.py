#!/usr/bin/env python3
"""Throughput of the HTTP API, in the same run as the micro benchmarks.

    api_bench.py --binary build-release/quillmarsh --corpus tagged.txt \
                 [--micro micro.json] [--runs 3] [--seconds 10] [--clients 2] \
                 [--client wrk|python]

Starts the headless API on a free loopback port and, from --clients
connections kept alive (wrk with bench/api_parse.lua when installed, else
as many Python processes), posts the corpus in batches of
--batch lines to /api/v1/parse?response=ndjson with all three formats, the
same work ProcessLine/mix/all measures on one core. Reports lines/s (lines
whose results came back, over the wall time), medians of --runs with the
min-max spread, and the ratio to ProcessLine/mix/all from --micro. Then
/api/v1/health under wrk (when installed): requests/s over --seconds.
"""

import argparse
import http.client
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from e2e_bench import med_spread

TOKEN = "bench-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(port, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("quillmarsh exited early")
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/api/v1/health")
            if c.getresponse().status == 200:
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("API did not come up")


def read_lines(path):
    lines = []
    with open(path, "rb") as f:
        for raw in f:
            line = raw.rstrip(b"\n")
            # The tagged corpus puts "family<TAB>" in front of each line.
            if b"\t" in line[:40]:
                line = line.split(b"\t", 1)[1]
            if line:
                lines.append(line.decode("utf-8", "replace"))
    return lines


def batches_of(lines, size):
    out = []
    for i in range(0, len(lines) - size + 1, size):
        body = {"lines": lines[i:i + size], "formats": ["leef", "cef", "ecs"]}
        out.append(json.dumps(body).encode())
    return out


def client(port, bodies, deadline, counts, idx, batch):
    # Runs in a process of its own: threads of one interpreter share its lock,
    # and reading 5 MB answers would make the clients, not the server, the
    # limit.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    hdrs = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}
    i = idx
    done = 0
    while time.monotonic() < deadline:
        conn.request("POST", "/api/v1/parse?response=ndjson", body=bodies[i % len(bodies)],
                     headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        if resp.status != 200:
            raise RuntimeError(f"parse answered {resp.status}: {data[:200]!r}")
        # The lab splits what it is sent into records (multi-line XML, texts
        # holding line breaks), so results need not match lines one to one;
        # the input lines are what the rate counts.
        if data.count(b"\n") == 0:
            raise RuntimeError(f"batch of {batch} lines came back without results")
        done += batch
        i += 2
    counts[idx] = done


def python_parse(args, port, bodies):
    counts = multiprocessing.Array("q", args.clients)
    start = time.monotonic()
    deadline = start + args.seconds
    procs = [multiprocessing.Process(target=client,
                                     args=(port, bodies, deadline, counts, i, args.batch))
             for i in range(args.clients)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
        if p.exitcode != 0:
            raise RuntimeError(f"client exited with {p.exitcode}")
    return sum(counts) / (time.monotonic() - start)


def wrk_parse(args, port, scratch, bodies):
    # One answer checked by hand first: wrk only counts statuses.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("POST", "/api/v1/parse?response=ndjson", body=bodies[0],
                 headers={"Authorization": "Bearer " + TOKEN})
    resp = conn.getresponse()
    data = resp.read()
    if resp.status != 200 or data.count(b"\n") < args.batch // 2:
        raise RuntimeError(f"parse answered {resp.status}: {data[:200]!r}")
    conn.close()
    files = []
    for i, body in enumerate(bodies):
        path = os.path.join(scratch, f"batch-{i}.json")
        with open(path, "wb") as f:
            f.write(body)
        files.append(path)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "api_parse.lua")
    out = subprocess.run(["wrk", f"-t{args.clients}", f"-c{args.clients}", f"-d{int(args.seconds)}s",
                          "--timeout", "60s", "-s", script, f"http://127.0.0.1:{port}", "--", TOKEN,
                          *files], capture_output=True, text=True,
                         timeout=int(args.seconds) + 60).stdout
    if "Non-2xx" in out:
        raise RuntimeError("parse answered errors under load:\n" + out)
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m:
        raise RuntimeError("no figure from wrk:\n" + out)
    return float(m.group(1)) * args.batch


def one_run(args, bodies):
    port = free_port()
    scratch = tempfile.mkdtemp(prefix="qm-api-bench-")
    env = dict(os.environ, QUILLMARSH_AUTH_TOKEN=TOKEN, XDG_CONFIG_HOME=scratch)
    proc = subprocess.Popen([args.binary, "-no-ui", "-http", f"127.0.0.1:{port}",
                             "-dlq", os.path.join(scratch, "dlq.jsonl")],
                            cwd=scratch, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_http(port, proc)
        if args.client == "wrk":
            lines_per_s = wrk_parse(args, port, scratch, bodies)
        else:
            lines_per_s = python_parse(args, port, bodies)

        health = float("nan")
        if shutil.which("wrk"):
            out = subprocess.run(["wrk", "-t2", "-c32", f"-d{int(args.seconds)}s",
                                  f"http://127.0.0.1:{port}/api/v1/health"],
                                 capture_output=True, text=True, timeout=int(args.seconds) + 30).stdout
            m = re.search(r"Requests/sec:\s+([\d.]+)", out)
            if m:
                health = float(m.group(1))
        return lines_per_s, health
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(scratch, ignore_errors=True)


def micro_processline(path):
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return []
    return [b.get("lines_per_second", 0.0) for b in doc.get("benchmarks", [])
            if b.get("run_type") == "iteration" and b.get("run_name", b["name"]) ==
            "ProcessLine/mix/all"]


def main():
    ap = argparse.ArgumentParser(description="HTTP API throughput")
    ap.add_argument("--binary", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--micro")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--clients", type=int, default=2)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--client", choices=["wrk", "python"],
                    default="wrk" if shutil.which("wrk") else "python",
                    help="load generator for the parse run (wrk when installed)")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)

    bodies = batches_of(read_lines(args.corpus), args.batch)
    if not bodies:
        sys.exit("api: corpus shorter than one batch")
    parse, health = [], []
    for run in range(args.runs):
        p, h = one_run(args, bodies)
        parse.append(p)
        health.append(h)
        print(f"api run {run + 1}/{args.runs}: parse {p:,.0f} lines/s, health {h:,.0f} req/s",
              file=sys.stderr, flush=True)

    micro = micro_processline(args.micro) if args.micro else []
    print()
    print("| HTTP API (headless, token) | figure |")
    print("|---|---:|")
    print(f"| /api/v1/parse?response=ndjson, {args.clients} clients, batches of {args.batch}, "
          f"lines/s | {med_spread(parse)} |")
    print(f"| /api/v1/health under wrk (2 threads, 32 connections), requests/s | "
          f"{med_spread(health)} |")
    if micro:
        ratio = statistics.median(parse) / statistics.median(micro)
        print(f"| parse API / ProcessLine/mix/all (one core, same run; target >= 0.70) | "
              f"{ratio:.2f} |")


if __name__ == "__main__":
    main()
