#!/usr/bin/env python3
"""End-to-end throughput of the collector beside syslog-ng, and one table.

    e2e_bench.py --binary build-release/quillmarsh --corpus corpus.txt \
                 [--micro micro.json] [--runs 3] [--reps 5] [--rss-lines 10000000]

Every measurement starts a receiver on loopback, replays the corpus through
the sender below and counts the lines *delivered* in the receiver's output
files. Receivers, in the same round so that ratios pair up run by run:

  quillmarsh TCP   -tcp, 4 connections, LEEF + ECS files (full normalisation)
  quillmarsh UDP   -udp, 4 sending sockets on 4 loopback source addresses
                   (4 devices) paced to 0.8 x the round's TCP figure (UDP has
                   no back-pressure; loss is reported)
  syslog-ng plain  network() TCP source, 4 connections, plain file
  syslog-ng json   the same with the $(format-json) template

syslog-ng runs in the foreground with a private configuration, persist file
and control socket in a scratch directory, never as the system logger; every
process is stopped by its pid. The sender pushes each connection's share of
the corpus with large sendall() calls, which loopback takes far faster than
either receiver writes it, so the receivers are what is measured.

Per measurement: lines/s and MB/s written (delivered lines, output bytes,
from the first byte sent to the last growth of the output files), CPU seconds
of the receiver per million delivered lines (utime + stime from /proc), and
peak RSS (VmHWM). Medians of --runs with the min-max spread; ratios are taken
run by run and their median shown.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---- helpers -----------------------------------------------------------------

def free_port():
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def wait_tcp(port, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"receiver exited early with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("receiver did not accept TCP in time")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def count_lines(path):
    n = 0
    try:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 22)
                if not chunk:
                    break
                n += chunk.count(b"\n")
    except FileNotFoundError:
        pass
    return n


def size_of(paths):
    total = 0
    for p in paths:
        try:
            total += os.stat(p).st_size
        except FileNotFoundError:
            pass
    return total


def stop(proc, timeout=20):
    """Stops one process this script started, by its pid."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


# ---- senders -----------------------------------------------------------------

def split_corpus(data, parts):
    """Cuts the corpus into parts of whole lines."""
    out, start = [], 0
    for i in range(1, parts + 1):
        end = len(data) if i == parts else data.index(b"\n", len(data) * i // parts) + 1
        out.append(data[start:end])
        start = end
    return out


def send_tcp(port, chunks, reps):
    errors = []

    def run(chunk):
        try:
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
                for _ in range(reps):
                    s.sendall(chunk)
                s.shutdown(socket.SHUT_WR)
        except OSError as e:
            errors.append(e)

    threads = [threading.Thread(target=run, args=(c,)) for c in chunks]
    for t in threads:
        t.start()
    return threads, errors


def send_udp(port, line_lists, reps, rate):
    """UDP has no back-pressure: a sender faster than the receiver only
    measures how much a flood loses. Each of the sockets is paced to its
    share of `rate` lines/s (0: unpaced), in 10 ms slices."""
    errors = []
    per_socket = rate / len(line_lists) if rate else 0

    def run(lines, source):
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
                # One device per socket: the collector keeps each sender
                # host's datagrams in order and spreads hosts over threads.
                s.bind((source, 0))
                s.connect(("127.0.0.1", port))
                send = s.send
                start, sent = time.monotonic(), 0
                for _ in range(reps):
                    for line in lines:
                        try:
                            send(line)
                        except (ConnectionRefusedError, BlockingIOError):
                            pass
                        sent += 1
                        if per_socket and sent % 64 == 0:
                            ahead = sent / per_socket - (time.monotonic() - start)
                            if ahead > 0.01:
                                time.sleep(ahead)
        except OSError as e:
            errors.append(e)

    threads = [threading.Thread(target=run, args=(ls, f"127.0.0.{2 + i}"))
               for i, ls in enumerate(line_lists)]
    for t in threads:
        t.start()
    return threads, errors


# ---- receivers ---------------------------------------------------------------

SYSLOG_NG_CONF = """@version: 3.38
options {{
  chain-hostnames(no); keep-hostname(yes); use-dns(no); use-fqdn(no);
  stats-freq(0); log-msg-size(65536); log-fifo-size(100000);
}};
source s_bench {{
  network(transport("tcp") ip("127.0.0.1") port({port}) max-connections(16)
          log-iw-size(160000) log-fetch-limit(1000));
}};
destination d_bench {{ file("{out}" {template} flush-lines(1000)); }};
# flow-control: the source waits for the file instead of dropping lines, so
# every accepted line is delivered, as the collector delivers every line.
log {{ source(s_bench); destination(d_bench); flags(flow-control); }};
"""

JSON_TEMPLATE = 'template("$(format-json --scope rfc5424 --scope nv-pairs --key ISODATE)\\n")'


class Receiver:
    def __init__(self, kind, args, work):
        self.kind, self.args, self.work = kind, args, work
        self.port = free_port()
        self.proc = None
        self.outputs = []

    def start(self):
        os.makedirs(self.work, exist_ok=True)
        log = open(os.path.join(self.work, "stderr.log"), "wb")
        if self.kind.startswith("quillmarsh"):
            self.outputs = [os.path.join(self.work, "out.ecs"), os.path.join(self.work, "out.leef")]
            cmd = [self.args.binary, "-no-ui", "-tcp", f"127.0.0.1:{self.port}",
                   "-udp", f"127.0.0.1:{self.port}", "-out-leef", self.outputs[1],
                   "-out-ecs", self.outputs[0], "-formats", "leef,ecs",
                   "-dlq", os.path.join(self.work, "dlq.jsonl"),
                   "-taxonomy", os.path.join(self.work, "no-catalog")]
        else:
            self.outputs = [os.path.join(self.work, "out.log")]
            conf = os.path.join(self.work, "syslog-ng.conf")
            with open(conf, "w") as f:
                f.write(SYSLOG_NG_CONF.format(
                    port=self.port, out=self.outputs[0],
                    template=JSON_TEMPLATE if self.kind.endswith("json") else ""))
            cmd = [self.args.syslog_ng, "-F", "--no-caps", "-f", conf,
                   "-R", os.path.join(self.work, "persist"),
                   "-p", os.path.join(self.work, "pid"),
                   "-c", os.path.join(self.work, "ctl")]
        self.proc = subprocess.Popen(cmd, cwd=self.work, stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL)
        log.close()
        wait_tcp(self.port, self.proc)

    def delivered(self):
        """Input lines delivered: the first output file holds one line per input line."""
        return count_lines(self.outputs[0])


def measure(kind, args, corpus_chunks, udp_lines, reps, total_lines, scratch, udp_rate=0):
    work = tempfile.mkdtemp(prefix=kind.replace(" ", "-") + "-", dir=scratch)
    r = Receiver(kind, args, work)
    try:
        r.start()
        time.sleep(0.3)  # let start-up work finish before the CPU baseline
        cpu0 = cpu_seconds(r.proc.pid)
        t0 = time.monotonic()
        if kind.endswith("udp"):
            threads, errors = send_udp(r.port, udp_lines, reps, udp_rate)
        else:
            threads, errors = send_tcp(r.port, corpus_chunks, reps)
        # Watch the output size only (cheap); the line count is taken once at the end.
        last_size, last_growth = -1, t0
        quiet = 2.0 if kind.endswith("udp") else 3.0
        while True:
            time.sleep(0.02)
            now = time.monotonic()
            size = size_of(r.outputs)
            if size != last_size:
                last_size, last_growth = size, now
            senders_done = not any(t.is_alive() for t in threads)
            if senders_done and now - last_growth > quiet:
                break
            if r.proc.poll() is not None:
                raise RuntimeError(f"{kind} exited during the run")
        for t in threads:
            t.join()
        if errors:
            raise RuntimeError(f"{kind}: sender failed: {errors[0]}")
        elapsed = last_growth - t0
        cpu = cpu_seconds(r.proc.pid) - cpu0
        hwm = status_kib(r.proc.pid, "VmHWM")
        stop(r.proc)
        lines = r.delivered()
        out_bytes = size_of(r.outputs)
        return {
            "lines": lines, "sent": total_lines, "seconds": elapsed,
            "lines_per_s": lines / elapsed if elapsed > 0 else 0.0,
            "mb_per_s": out_bytes / elapsed / 1e6 if elapsed > 0 else 0.0,
            "cpu_s_per_mline": cpu / lines * 1e6 if lines else float("nan"),
            "rss_mib": hwm / 1024.0,
        }
    finally:
        if r.proc is not None:
            stop(r.proc)
        shutil.rmtree(work, ignore_errors=True)


def rss_flat(args, corpus_chunks, corpus_lines, scratch):
    """Sends --rss-lines lines over TCP and compares RSS after 1M and at the end.

    The output files are moved away and counted while the collector runs, so
    the run also exercises the sink recreating a moved file on the next line.
    """
    work = tempfile.mkdtemp(prefix="rss-", dir=scratch)
    r = Receiver("quillmarsh tcp", args, work)
    reps = max(1, round(args.rss_lines / corpus_lines))
    total = reps * corpus_lines
    try:
        r.start()
        threads, errors = send_tcp(r.port, corpus_chunks, reps)
        counted, rotated, rss_1m, seq = 0, [], None, 0
        # The 1M figure is taken under load; the comparison that shows growth
        # is with the last figure under the same load (every sender still
        # running), not with the idle collector afterwards, whose allocator
        # has handed memory back. The table says how many lines that last
        # figure had seen: a fast collector can take the last tenth of the
        # run between two looks.
        rss_late, late_at = None, 0
        last_size, last_growth = -1, time.monotonic()
        while True:
            time.sleep(0.5)
            ecs = r.outputs[0]
            if size_of([ecs]) > (256 << 20):
                seq += 1
                for p in r.outputs:
                    if os.path.exists(p):
                        os.rename(p, f"{p}.{seq}")
                rotated.append(seq)
            # Count moved files a little later, once no write can still land in them.
            while len(rotated) > 1:
                s = rotated.pop(0)
                counted += count_lines(f"{r.outputs[0]}.{s}")
                for p in r.outputs:
                    try:
                        os.remove(f"{p}.{s}")
                    except FileNotFoundError:
                        pass
            approx = counted + (count_lines(f"{r.outputs[0]}.{rotated[0]}") if rotated else 0)
            through = approx + count_lines(ecs)
            if rss_1m is None and through >= 1_000_000:
                rss_1m = status_kib(r.proc.pid, "VmRSS")
            # Every connection still open: a finished sender's connection
            # ends its thread in the collector, which frees that memory.
            if rss_1m is not None and all(t.is_alive() for t in threads):
                rss_late, late_at = status_kib(r.proc.pid, "VmRSS"), through
            size = size_of(r.outputs)
            now = time.monotonic()
            if size != last_size:
                last_size, last_growth = size, now
            if not any(t.is_alive() for t in threads) and now - last_growth > 3.0:
                break
            if r.proc.poll() is not None:
                raise RuntimeError("collector exited during the RSS run")
        if errors:
            raise RuntimeError(f"rss run: sender failed: {errors[0]}")
        rss_end = status_kib(r.proc.pid, "VmRSS")
        hwm = status_kib(r.proc.pid, "VmHWM")
        stop(r.proc)
        for s in rotated:
            counted += count_lines(f"{r.outputs[0]}.{s}")
        counted += count_lines(r.outputs[0])
        return {"sent": total, "delivered": counted, "rss_1m_mib": (rss_1m or 0) / 1024.0,
                "rss_late_mib": (rss_late or 0) / 1024.0, "late_at": late_at,
                "rss_end_mib": rss_end / 1024.0, "hwm_mib": hwm / 1024.0}
    finally:
        if r.proc is not None:
            stop(r.proc)
        shutil.rmtree(work, ignore_errors=True)


# ---- report ------------------------------------------------------------------

def med_spread(values, fmt="{:,.0f}"):
    values = [v for v in values if v == v]
    if not values:
        return "n/a"
    m = statistics.median(values)
    if len(values) == 1:
        return fmt.format(m)
    return f"{fmt.format(m)} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def micro_rows(path):
    with open(path) as f:
        doc = json.load(f)
    runs = {}
    for b in doc.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        # ProcessLine cases count lines; the encoder cases count events.
        rate = b.get("lines_per_second", b.get("items_per_second", 0.0))
        runs.setdefault(name, []).append(rate)
    return runs


def main():
    ap = argparse.ArgumentParser(description="end-to-end benchmark against syslog-ng")
    ap.add_argument("--binary", required=True)
    ap.add_argument("--corpus", required=True, help="plain corpus, one line per line")
    ap.add_argument("--micro", help="qm_bench JSON output to put in the same table")
    ap.add_argument("--syslog-ng", default=shutil.which("syslog-ng") or "/usr/sbin/syslog-ng")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--reps", type=int, default=5, help="times each connection replays its share")
    ap.add_argument("--udp-reps", type=int, default=1)
    ap.add_argument("--udp-rate", type=float, default=0,
                    help="UDP lines/s offered (default: 0.8 x this round's TCP figure)")
    ap.add_argument("--rss-lines", type=int, default=10_000_000, help="0 skips the RSS run")
    ap.add_argument("--only", default="", help="comma list of receivers to run")
    ap.add_argument("--scratch", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)

    with open(args.corpus, "rb") as f:
        data = f.read()
    if not data.endswith(b"\n"):
        data += b"\n"
    corpus_lines = data.count(b"\n")
    chunks = split_corpus(data, 4)
    udp_lines = [c.split(b"\n")[:-1] for c in chunks]

    kinds = ["quillmarsh tcp", "syslog-ng plain", "syslog-ng json", "quillmarsh udp"]
    if args.only:
        kinds = [k for k in kinds if k in args.only.split(",")]
    if not os.path.exists(args.syslog_ng):
        print(f"e2e: {args.syslog_ng} missing; run scripts/install-deps.sh --bench", file=sys.stderr)
        kinds = [k for k in kinds if not k.startswith("syslog-ng")]

    results = {k: [] for k in kinds}
    for run in range(args.runs):
        for k in kinds:
            reps = args.udp_reps if k.endswith("udp") else args.reps
            # UDP is offered a little below what TCP reached in this round.
            tcp = results.get("quillmarsh tcp")
            udp_rate = args.udp_rate or (0.8 * tcp[-1]["lines_per_s"] if tcp else 0)
            res = measure(k, args, chunks, udp_lines, reps, corpus_lines * reps, args.scratch,
                          udp_rate)
            results[k].append(res)
            print(f"e2e run {run + 1}/{args.runs} {k}: {res['lines']:,} of {res['sent']:,} lines "
                  f"in {res['seconds']:.2f}s = {res['lines_per_s']:,.0f} lines/s, "
                  f"{res['cpu_s_per_mline']:.2f} CPU s/M, {res['rss_mib']:.0f} MiB",
                  file=sys.stderr, flush=True)

    rss = None
    if args.rss_lines and "quillmarsh tcp" in kinds:
        rss = rss_flat(args, chunks, corpus_lines, args.scratch)

    # ---- the table
    print()
    print(f"corpus: {corpus_lines:,} lines, {len(data) / corpus_lines:.0f} B/line average; "
          f"medians of {args.runs} runs (min-max)")
    print()
    if args.micro and os.path.exists(args.micro):
        runs = micro_rows(args.micro)
        print("| micro benchmark (one core) | lines/s |")
        print("|---|---:|")
        for name, vals in runs.items():
            print(f"| {name} | {med_spread(vals)} |")
        print()
    print("| end to end | lines/s | MB/s written | CPU s / M lines | peak RSS MiB | delivered |")
    print("|---|---:|---:|---:|---:|---:|")
    for k in kinds:
        rs = results[k]
        delivered = sum(r["lines"] for r in rs) / max(1, sum(r["sent"] for r in rs))
        print(f"| {k} | {med_spread([r['lines_per_s'] for r in rs])} "
              f"| {med_spread([r['mb_per_s'] for r in rs], '{:,.1f}')} "
              f"| {med_spread([r['cpu_s_per_mline'] for r in rs], '{:.2f}')} "
              f"| {med_spread([r['rss_mib'] for r in rs])} | {delivered:.1%} |")
    print()
    if "quillmarsh tcp" in results:
        q = results["quillmarsh tcp"]
        for anchor, target in (("syslog-ng plain", 1.0), ("syslog-ng json", 3.0)):
            if anchor not in results:
                continue
            ratios = [a["lines_per_s"] / b["lines_per_s"] for a, b in zip(q, results[anchor])
                      if b["lines_per_s"] > 0]
            ok = "met" if ratios and statistics.median(ratios) >= target else "NOT met"
            print(f"quillmarsh tcp / {anchor}: {med_spread(ratios, '{:.2f}')} "
                  f"(target >= {target:.1f}: {ok})")
        if "syslog-ng plain" in results:
            ratios = [a["lines_per_s"] / b["lines_per_s"] / 2.0
                      for a, b in zip(q, results["syslog-ng plain"]) if b["lines_per_s"] > 0]
            print(f"quillmarsh tcp / (2 x syslog-ng plain): {med_spread(ratios, '{:.2f}')}")
    if rss:
        late = rss["rss_late_mib"]
        growth = (late / rss["rss_1m_mib"] - 1.0) if rss["rss_1m_mib"] and late else float("nan")
        verdict = "met" if abs(growth) <= 0.10 else "NOT met"
        print(f"RSS over {rss['delivered']:,} delivered lines (of {rss['sent']:,} sent), under load: "
              f"{rss['rss_1m_mib']:.1f} MiB after 1M, {late:.1f} MiB after {rss['late_at']:,} "
              f"({growth:+.1%}; flat within 10%: {verdict}); idle at the end "
              f"{rss['rss_end_mib']:.1f} MiB; peak {rss['hwm_mib']:.1f} MiB")

if __name__ == "__main__":
    main()
