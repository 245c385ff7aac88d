#!/usr/bin/env python3
"""The receiver at scale, beside syslog-ng in the same run:

    receiver_bench.py --binary build-release/quillmarsh --corpus corpus.txt \
                      [--conns 10000] [--udp-rates 50000,100000,200000] [--udp-seconds 5]

(a) connections: RSS and threads of the receiver holding --conns idle TCP
    connections, then the peak while every connection sends one line per
    round for --rounds rounds (every line checked delivered);
(b) UDP: the share of the mixed corpus delivered when it is offered at each
    rate of --udp-rates for --udp-seconds, from four sending processes on
    four loopback source addresses (four devices), each paced in 10 ms
    slices. syslog-ng runs with its defaults (no buffer or fetch tuning).

syslog-ng runs in the foreground with a private configuration, persist file
and control socket in a scratch directory, never as the system logger; every
process is stopped by its pid. Medians of --runs.
"""

import argparse
import multiprocessing
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_bench import (count_lines, free_port, med_spread, status_kib, stop,  # noqa: E402
                       wait_tcp)

SYSLOG_NG_TCP = """@version: 3.38
options {{ chain-hostnames(no); keep-hostname(yes); use-dns(no); stats-freq(0); }};
source s {{ network(transport("tcp") ip("127.0.0.1") port({port}) max-connections({conns})); }};
destination d {{ file("{out}"); }};
log {{ source(s); destination(d); }};
"""

SYSLOG_NG_UDP = """@version: 3.38
options {{ chain-hostnames(no); keep-hostname(yes); use-dns(no); stats-freq(0); }};
source s {{ network(transport("udp") ip("127.0.0.1") port({port})); }};
destination d {{ file("{out}"); }};
log {{ source(s); destination(d); }};
"""


def client(port):
    """A connection from 127.0.0.2 whose port is taken at connect, not at
    bind, so thousands of them leave 127.0.0.1's ephemeral ports alone."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
    s.bind(("127.0.0.2", 0))
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    return s


def threads_of(pid):
    return status_kib(pid, "Threads")  # the same "Key: value" form


def start_receiver(kind, args, work, proto, conns=0):
    port = free_port()
    log = open(os.path.join(work, "stderr.log"), "wb")
    if kind == "quillmarsh":
        out = os.path.join(work, "out.leef")
        listen = ["-tcp", f"127.0.0.1:{port}"] if proto == "tcp" else ["-udp", f"127.0.0.1:{port}"]
        cmd = [args.binary, "-no-ui", *listen, "-out-leef", out, "-formats", "leef",
               "-dlq", os.path.join(work, "dlq.jsonl"), "-taxonomy", os.path.join(work, "none")]
    else:
        out = os.path.join(work, "out.log")
        conf = os.path.join(work, "syslog-ng.conf")
        with open(conf, "w") as f:
            f.write((SYSLOG_NG_TCP if proto == "tcp" else SYSLOG_NG_UDP).format(
                port=port, out=out, conns=max(conns, 10)))
        cmd = [args.syslog_ng, "-F", "--no-caps", "-f", conf, "-R", os.path.join(work, "persist"),
               "-p", os.path.join(work, "pid"), "-c", os.path.join(work, "ctl")]
    proc = subprocess.Popen(cmd, cwd=work, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    log.close()
    if proto == "tcp":
        wait_tcp(port, proc)
    else:
        time.sleep(0.5)
    return proc, port, out


def wait_lines(path, want, proc, timeout=120):
    deadline = time.monotonic() + timeout
    last, last_change = -1, time.monotonic()
    while time.monotonic() < deadline:
        n = count_lines(path)
        if n >= want:
            return n
        if n != last:
            last, last_change = n, time.monotonic()
        elif time.monotonic() - last_change > 5:
            return n
        if proc.poll() is not None:
            raise RuntimeError("receiver exited")
        time.sleep(0.1)
    return count_lines(path)


def connections(kind, args):
    work = tempfile.mkdtemp(prefix=f"conns-{kind}-", dir=args.scratch)
    proc, port, out = start_receiver(kind, args, work, "tcp", args.conns)
    socks = []
    try:
        time.sleep(0.3)
        base_rss = status_kib(proc.pid, "VmRSS")
        for _ in range(args.conns):
            socks.append(client(port))
        time.sleep(2.0)  # every connection taken in
        idle = (status_kib(proc.pid, "VmRSS"), threads_of(proc.pid))
        for r in range(args.rounds):
            for i, s in enumerate(socks):
                s.sendall(f"<13>Jan  4 08:00:00 h app: c{i} r{r}\n".encode())
        want = args.conns * args.rounds
        got = wait_lines(out, want, proc)
        active = (status_kib(proc.pid, "VmHWM"), threads_of(proc.pid))
    finally:
        for s in socks:
            s.close()
        stop(proc)
        shutil.rmtree(work, ignore_errors=True)
    return {"base_mib": base_rss / 1024, "idle_mib": idle[0] / 1024, "idle_threads": idle[1],
            "active_peak_mib": active[0] / 1024, "active_threads": active[1],
            "delivered": got / want}


def udp_sender(port, source, lines, rate, seconds, out_q):
    sent = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        start = time.monotonic()
        total = int(rate * seconds)
        n = len(lines)
        while sent < total:
            try:
                s.send(lines[sent % n])
            except (ConnectionRefusedError, BlockingIOError):
                pass
            sent += 1
            if sent % 64 == 0:
                ahead = sent / rate - (time.monotonic() - start)
                if ahead > 0.01:
                    time.sleep(ahead)
    out_q.put(sent)


def udp(kind, args, lines, rate):
    work = tempfile.mkdtemp(prefix=f"udp-{kind}-", dir=args.scratch)
    proc, port, out = start_receiver(kind, args, work, "udp")
    try:
        q = multiprocessing.Queue()
        senders = 4
        share = [lines[i::senders] for i in range(senders)]
        procs = [multiprocessing.Process(target=udp_sender,
                                         args=(port, f"127.0.0.{2 + i}", share[i], rate / senders,
                                               args.udp_seconds, q))
                 for i in range(senders)]
        t0 = time.monotonic()
        for p in procs:
            p.start()
        sent = sum(q.get() for _ in procs)
        for p in procs:
            p.join()
        offered_s = time.monotonic() - t0
        got = wait_lines(out, sent, proc, timeout=60)
        hwm = status_kib(proc.pid, "VmHWM")
        log = open(os.path.join(work, "stderr.log"), "rb").read().decode("utf-8", "replace")
    finally:
        stop(proc)
        shutil.rmtree(work, ignore_errors=True)
    buf = [l for l in log.splitlines() if "receive buffer" in l]
    return {"sent": sent, "delivered": got, "share": got / sent if sent else 0,
            "offered_rate": sent / offered_s, "rss_mib": hwm / 1024,
            "buffer_log": buf[0] if buf else ""}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--syslog-ng", default=shutil.which("syslog-ng") or "/usr/sbin/syslog-ng")
    ap.add_argument("--conns", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--udp-rates", default="50000,100000,200000")
    ap.add_argument("--udp-seconds", type=float, default=5.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="conns,udp")
    ap.add_argument("--scratch", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.conns + 1000
    if hard != resource.RLIM_INFINITY and hard < need:
        sys.exit(f"receiver_bench: descriptor hard limit {hard} below {need}")
    # Inherited by the receivers this script starts.
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    kinds = ["quillmarsh"] + (["syslog-ng"] if os.path.exists(args.syslog_ng) else [])
    only = args.only.split(",")

    if "conns" in only:
        res = {k: [] for k in kinds}
        for run in range(args.runs):
            for k in kinds:
                r = connections(k, args)
                res[k].append(r)
                print(f"conns run {run + 1} {k}: {r}", file=sys.stderr, flush=True)
        print(f"\n| {args.conns:,} TCP connections | RSS idle MiB | threads idle "
              f"| peak RSS active MiB | threads active | delivered |")
        print("|---|---:|---:|---:|---:|---:|")
        for k in kinds:
            rs = res[k]
            print(f"| {k} | {med_spread([r['idle_mib'] for r in rs], '{:,.1f}')} "
                  f"| {med_spread([r['idle_threads'] for r in rs], '{:.0f}')} "
                  f"| {med_spread([r['active_peak_mib'] for r in rs], '{:,.1f}')} "
                  f"| {med_spread([r['active_threads'] for r in rs], '{:.0f}')} "
                  f"| {med_spread([100 * r['delivered'] for r in rs], '{:.1f}')}% |")
        if "syslog-ng" in res:
            for key, label in (("idle_mib", "idle"), ("active_peak_mib", "active peak")):
                ratios = [a[key] / b[key] for a, b in zip(res["quillmarsh"], res["syslog-ng"])]
                ok = "met" if statistics.median(ratios) <= 2.0 else "NOT met"
                print(f"RSS {label} quillmarsh / syslog-ng: {med_spread(ratios, '{:.2f}')} "
                      f"(target <= 2.0: {ok})")

    if "udp" in only:
        with open(args.corpus, "rb") as f:
            lines = [l for l in f.read().split(b"\n") if l]
        rates = [float(r) for r in args.udp_rates.split(",")]
        res = {(k, r): [] for k in kinds for r in rates}
        for run in range(args.runs):
            for rate in rates:
                for k in kinds:
                    r = udp(k, args, lines, rate)
                    res[(k, rate)].append(r)
                    print(f"udp run {run + 1} {k} {rate:,.0f}/s: {r}", file=sys.stderr, flush=True)
        print(f"\n| UDP, {args.udp_seconds:g} s of the mixed corpus | " +
              " | ".join(f"{r / 1000:,.0f}k lines/s offered" for r in rates) + " |")
        print("|---|" + "---:|" * len(rates))
        for k in kinds:
            cells = [med_spread([100 * x["share"] for x in res[(k, r)]], "{:.1f}") + "%" for r in rates]
            print(f"| {k} delivered | " + " | ".join(cells) + " |")
        for k in kinds:
            cells = [med_spread([x["offered_rate"] for x in res[(k, r)]], "{:,.0f}") for r in rates]
            print(f"| {k} offered (measured lines/s) | " + " | ".join(cells) + " |")
        first = res[("quillmarsh", rates[0])]
        if first and first[0]["buffer_log"]:
            print(f"\nquillmarsh log: {first[0]['buffer_log']}")


if __name__ == "__main__":
    main()
