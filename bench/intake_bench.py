#!/usr/bin/env python3
"""One intake session filled to its byte limit, then finalized.

    intake_bench.py --binary build-release/quillmarsh [--lines 200000]
                    [--limit-mib 100] [--connections 4]

Generates the mixed corpus (corpus_gen.py 2 N), starts the headless API on a
free loopback port with a free block of intake ports, opens one session
and sends it corpus lines (cycled) over --connections TCP connections until
the session's byte limit (INTAKE_MAX_SESSION_BYTES, 100 MiB by default) is
exactly used up. Reports:
  - lines/s in: lines sent over the time until the session had handled them
    all (its connection count drops only after a connection's last line);
  - the finalize time with "formats": ["leef", "ecs"] and the answer's size;
  - peak RSS (VmHWM) of the process against the payload bytes the session held.
"""

import argparse
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from api_harness import free_port_block  # noqa: E402
from harness import free_port, tcp_accepting  # noqa: E402

TOKEN = "bench-token"
MIB = 1024 * 1024


def call(port, method, target, body=None, timeout=600):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Authorization": f"Bearer {TOKEN}"}
        data = json.dumps(body).encode() if body is not None else None
        c.request(method, target, body=data, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--lines", type=int, default=200000, help="corpus lines generated")
    ap.add_argument("--limit-mib", type=int, default=100)
    ap.add_argument("--connections", type=int, default=4)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)  # the program runs in a scratch directory

    here = os.path.dirname(os.path.abspath(__file__))
    corpus = subprocess.run([sys.executable, os.path.join(here, "corpus_gen.py"), "2",
                             str(args.lines)], check=True, capture_output=True).stdout
    lines = [l for l in corpus.split(b"\n") if l]
    limit = args.limit_mib * MIB

    # The lines to send: the corpus cycled until the next line would not fit.
    chosen, held = [], 0
    i = 0
    while True:
        l = lines[i % len(lines)]
        if held + len(l) > limit:
            break
        chosen.append(l)
        held += len(l)
        i += 1
    parts = [b"".join(l + b"\n" for l in chosen[k::args.connections])
             for k in range(args.connections)]

    first = free_port_block(2)
    api_port = free_port()
    tmp = tempfile.mkdtemp(prefix="qm-intake-bench-")
    env = dict(os.environ)
    env.update({"QUILLMARSH_AUTH_TOKEN": TOKEN, "XDG_CONFIG_HOME": tmp, "HOME": tmp,
                "TCP_INTAKE_PORT_MIN": str(first), "TCP_INTAKE_PORT_MAX": str(first + 1),
                "INTAKE_MAX_SESSION_BYTES": str(limit)})
    log = open(os.path.join(tmp, "stderr.log"), "wb")
    proc = subprocess.Popen([args.binary, "-no-ui", "-http", f"127.0.0.1:{api_port}",
                             "-dlq", os.path.join(tmp, "dlq.jsonl")],
                            cwd=tmp, env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        wait_for(lambda: proc.poll() is None and tcp_accepting(api_port), 30, "the API")
        status, body = call(api_port, "POST", "/api/v1/intake/listeners", {"ttl_seconds": 3600})
        if status != 200:
            raise RuntimeError(f"create: {status} {body!r}")
        view = json.loads(body)
        sid, port = view["id"], view["port"]
        rss_idle = status_kib(proc.pid, "VmRSS")

        def send(data):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(data)

        t0 = time.monotonic()
        threads = [threading.Thread(target=send, args=(p,)) for p in parts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        def done():
            st, b = call(api_port, "GET", f"/api/v1/intake/listeners/{sid}")
            v = json.loads(b)
            return v if v["connection_count"] == 0 and v["bytes"] == held else None

        v = wait_for(done, 3600, "the session to take every line")
        t_in = time.monotonic() - t0
        rss_full = status_kib(proc.pid, "VmRSS")

        t1 = time.monotonic()
        status, body = call(api_port, "POST", f"/api/v1/intake/listeners/{sid}/finalize",
                            {"formats": ["leef", "ecs"]})
        t_fin = time.monotonic() - t1
        if status != 200:
            raise RuntimeError(f"finalize: {status} {body[:200]!r}")
        out = json.loads(body)
        peak = status_kib(proc.pid, "VmHWM")

        print(f"lines sent        {len(chosen)} ({held / MIB:.1f} MiB payload, "
              f"{args.connections} connections)")
        print(f"lines captured    {v['line_count']}")
        print(f"lines/s in        {len(chosen) / t_in:,.0f}  ({held / MIB / t_in:.1f} MiB/s, "
              f"{t_in:.2f} s)")
        print(f"finalize          {t_fin:.2f} s, answer {len(body) / MIB:.1f} MiB, "
              f"line_count {out['line_count']}, detected {out['detected_format']}")
        print(f"RSS idle/full     {rss_idle / 1024:.0f} MiB / {rss_full / 1024:.0f} MiB")
        print(f"peak RSS          {peak / 1024:.0f} MiB = {peak * 1024 / held:.1f} x the "
              f"{held / MIB:.0f} MiB held")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()


if __name__ == "__main__":
    main()
