#!/usr/bin/env python3
"""User-space instructions per kept-alive intercepted request through one
vrx worker, counted by valgrind's callgrind: the repeatable figure on
machines whose kernel gives no hardware counters and whose load moves the
times. Not part of scripts/test.sh.

For each plugin set of vrx_http_bench (none, readonly, rewrite) or the
engine as shipped (shipped: build/platform/vrx with its own profile, whose
plugins are the HTTP, HTTP2, DoH and policy ones), the engine runs under
callgrind with instrumentation off. After its first interception
and a warm-up run, instrumentation goes on, the counts are zeroed, h2load
makes N1 requests over C new kept-alive connections and the counts are
dumped; then again with N2 requests. (I2 - I1) / (N2 - N1) is the cost of a
request: the handshakes of both runs cancel out. The dumps stay in --out for
callgrind_annotate.

    bench/http1/request_instructions.py [--build-dir build] [--kinds none,readonly]
                                        [--n1 200] [--n2 1200] [--conns 8] [--out DIR]
                                        [--protocol h1|h2] [--syscalls]

With --protocol h2 the requests go over h2 (one stream at a time on each
connection) through the HTTP2 plugin instead.

With --syscalls the engine runs natively instead, and the system calls of
its event loops (read, write, sendto, epoll_ctl, epoll_wait...) are counted
by `perf stat` on the kernel's tracepoints around the same two runs: the
difference per request, handshakes cancelled out the same way.

Everything runs on loopback; every process started is stopped by its pid."""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tls"))
import tls_bench as tb  # noqa: E402
from benchlib import Procs, SyscallCount, per_unit, pinned, reserved_port  # noqa: E402

# Forged keys are made under callgrind too: a small pool is filled in time.
POOL_SIZE = 4


def ctl(*args):
    subprocess.run(["callgrind_control", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def dumped_total(prefix, pid):
    files = sorted(glob.glob(f"{prefix}.{pid}.*"), key=os.path.getmtime)
    text = open(files[-1], errors="replace").read()
    # Counts zeroed while the program runs leave a wrong "summary" line;
    # "totals" is right.
    m = re.search(r"^totals: (\d+)", text, re.M) or re.search(r"^summary: (\d+)", text, re.M)
    return int(m.group(1)), files[-1]


def requests(a, port, n, cpus):
    proto = ["--h1"] if a.protocol == "h1" else ["-m", "1"]
    out = subprocess.run(pinned(["h2load", *proto, "-c", str(a.conns), "-n", str(n), "-t", "1",
                                 f"https://127.0.0.1:{port}/index.html"], cpus),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900).stdout.decode()
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
    if not m or int(m.group(1)) != n:
        raise SystemExit(f"bench: h2load through port {port}:\n{out}")


def intercepted(v):
    # The first flow waits for a forged certificate made under callgrind.
    for _ in range(8):
        try:
            tb.check_interception(v.port, v.ca, "Velkagate Trusted CA")
            return
        except SystemExit as e:
            last = e
    raise last


def measure(a, procs, work, pki, origin, plan, rest, kind):
    if kind == "shipped":
        binary, env = os.path.join(a.build_dir, "platform", "vrx"), None
    else:
        binary, env = os.path.join(a.build_dir, "bench", "http1", "vrx_http_bench"), {"VRX_BENCH_HTTP": kind}
    prefix = os.path.join(a.out, f"callgrind.{a.protocol}.{kind}")
    if not a.syscalls:
        for old in glob.glob(prefix + ".*"):
            os.unlink(old)
        wrapper = os.path.join(work, f"vrx-callgrind-{kind}.sh")
        open(wrapper, "w").write(f"#!/bin/sh\nexec valgrind --tool=callgrind --instr-atstart=no --dump-instr=no "
                                 f"--callgrind-out-file={prefix}.%p {binary} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        binary = wrapper
    v = tb.Vrx(a, procs, work, pki, origin, 1, [0] if plan else None, plan["dov"] if plan else None, kind,
               binary, env, keys={("key_keeper", "key_pool_size"): POOL_SIZE}, ready_timeout=600)
    intercepted(v)
    tb.wait_key_pool(v.pid, 600)
    requests(a, v.port, a.n1, rest)  # warm: upstream sessions, caches
    if a.syscalls:
        counts = []
        for n in (a.n1, a.n2):
            with SyscallCount(v.pid) as c:
                requests(a, v.port, n, rest)
            counts.append(c.counts)
        diff = {k: counts[1].get(k, 0) - counts[0].get(k, 0) for k in counts[1]}
        print(f"{kind:<10} system calls per request: {per_unit(diff, a.n2 - a.n1)}", flush=True)
    else:
        ctl("-i", "on", str(v.pid))
        totals = []
        for n in (a.n1, a.n2):
            ctl("-z", str(v.pid))
            requests(a, v.port, n, rest)
            ctl("-d", str(v.pid))
            totals.append(dumped_total(prefix, v.pid))
        per = (totals[1][0] - totals[0][0]) / (a.n2 - a.n1)
        print(f"{kind:<10} {per:10,.0f} instructions per request   (profile: {totals[1][1]})", flush=True)
    v.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    ap.add_argument("--kinds", default="none,readonly")
    ap.add_argument("--n1", type=int, default=200)
    ap.add_argument("--n2", type=int, default=1200)
    ap.add_argument("--conns", type=int, default=8)
    ap.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "vrx-request-instructions"))
    ap.add_argument("--protocol", default="h1", choices=["h1", "h2"])
    ap.add_argument("--syscalls", action="store_true")
    a = ap.parse_args()
    for tool in ("perf", "h2load") if a.syscalls else ("valgrind", "callgrind_control", "h2load"):
        if not shutil.which(tool):
            raise SystemExit(f"bench: {tool} is not installed")
    os.makedirs(a.out, exist_ok=True)
    plan = tb.cpu_plan(os.cpu_count(), [1])
    rest = plan["rest"] if plan else None
    work = tempfile.mkdtemp(prefix="vrx-bench-reqins-")
    os.chmod(work, 0o755)
    procs = Procs(work, stop_timeout=30)
    binary = os.path.join(a.build_dir, "bench", "http1", "vrx_http_bench")
    try:
        pki = tb.make_pki(os.path.join(work, "pki"))
        origin = reserved_port()
        tb.start_nginx(procs, work, pki, origin, 1, rest, listen_extra=" http2")
        for kind in a.kinds.split(","):
            measure(a, procs, work, pki, origin, plan, rest, kind)
    finally:
        procs.stop_all(one_by_one=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
