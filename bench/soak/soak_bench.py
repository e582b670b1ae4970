#!/usr/bin/env python3
"""Soak: vrx under --flows concurrent flows for --minutes (default one hour,
1,000 flows), mixing plain relay, intercepted TLS with HTTP/1.1 keep-alive
transactions through the HTTP plugin, intercepted HTTP/2 through the
HTTP/2 plugin, passthrough, session resumption, and
clients and origins that fail at random points (see soak_load.py). Every
completed transfer is checksummed at the receiving end.

Watched every 10 s: the engine's descriptors, resident memory and threads.
Verdicts printed at the end:
- no checksum error and the engine alive;
- resident memory growing less than 2 % over the last five sixths of the
  run (the last 50 minutes of an hour), first minute of that window against
  its last minute;
- descriptors flat: the same comparison within 5 % (descriptors follow the
  number of open flows), and the engine's sockets back to what it held
  before the load once the load has stopped.
Started by run.sh; every process it starts is stopped by its pid."""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tls"))
import tls_bench as tb  # noqa: E402
from benchlib import Procs, dovsim_ports, reserved_port, rss_kib, start_vrx, vrx_workdir, wait_for  # noqa: E402

sys.path.insert(0, HERE)
from soak_common import pattern  # noqa: E402

SAMPLE_SECONDS = 10
LOAD_PROCESSES = 8


def nginx_files(www):
    """Files of several sizes cut from the shared pattern, and their digests."""
    os.makedirs(www, exist_ok=True)
    for i, size in enumerate((0, 512, 4096, 65536, 300_000, 1 << 20, 3 << 20)):
        with open(os.path.join(www, f"f{i}.bin"), "wb") as f:
            f.write(pattern(1000 + i, size))
    return {f"/{n}": [os.path.getsize(os.path.join(www, n)),
                      hashlib.sha256(open(os.path.join(www, n), "rb").read()).hexdigest()]
            for n in sorted(os.listdir(www)) if n.endswith(".bin")}


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def socket_count(pid):
    """Sockets alone: the spliced relay keeps a bounded pool of idle pipes per
    worker, which stays after the flows that used it."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def last_reports(paths):
    """The newest counters of every load process, summed."""
    total, errors, done = {}, {}, 0
    for p in paths:
        try:
            lines = open(p).read().splitlines()
        except OSError:
            continue
        if not lines:
            continue
        r = json.loads(lines[-1])
        done += bool(r.get("done"))
        for k, v in r["counters"].items():
            total[k] = total.get(k, 0) + v
        for k, v in r["errors"].items():
            errors[k] = errors.get(k, 0) + v
    return total, errors, done


def window_mean(samples, key, t0, t1):
    vals = [s[key] for s in samples if t0 <= s["t"] < t1]
    return statistics.mean(vals) if vals else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--flows", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--idle", type=float, default=2.0, help="longest pause inside a flow, seconds")
    ap.add_argument("--kinds", default="plain,https,h2,passthrough,flaky",
                    help="kinds of flow to mix (see soak_load.py)")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vrx-soak-")
    os.chmod(work, 0o755)
    procs = Procs(work, stop_timeout=15)
    results = {"machine": {"cpus": os.cpu_count(), "kernel": os.uname().release},
               "minutes": a.minutes, "flows": a.flows, "workers": a.workers}
    ok = False
    try:
        ok = run(a, work, procs, results)
    finally:
        procs.stop_all(one_by_one=True)
        if a.keep or not ok:
            print(f"soak: working directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
        path = os.path.join(tempfile.gettempdir(), "vrx-bench-soak-last.json")
        json.dump(results, open(path, "w"), indent=1)
        print(f"soak: figures also in {path}")
    return 0 if ok else 1


def run(a, work, procs, results):
    pki = tb.make_pki(os.path.join(work, "pki"))
    manifest = nginx_files(os.path.join(work, "nginx", "www"))
    json.dump(manifest, open(os.path.join(work, "manifest.json"), "w"))
    ports = {k: reserved_port() for k in ("nginx", "plain", "flaky")}
    cmsg_port = reserved_port()
    tb.start_nginx(procs, work, pki, ports["nginx"], 1, None, listen_extra=" http2")
    origin = procs.start("origin", [sys.executable, os.path.join(HERE, "soak_origin.py"),
                                    "--plain-port", ports["plain"], "--tls-port", ports["flaky"],
                                    "--cert", pki["origin_cert"], "--key", pki["origin_key"]])
    wait_for(lambda: "ready" in open(os.path.join(work, "origin.log")).read(), 30, "soak origin")

    d = os.path.join(work, "vrx")
    vrx_workdir(d, {
        ("system", "nr_worker_threads"): a.workers,
        ("STAT", "statsd_set_prometheus_port"): 0,
        ("dov", "scm_socket_file"): "./run/scm.sock",
        ("dov", "ip"): "127.0.0.1",
        ("dov", "send_switch"): 1,
        ("dov", "cmsg_port"): cmsg_port,
        ("dov", "watchdog_switch"): 0,
        ("ssl", "trusted_cert_file"): pki["origin_ca"],
        # Cached sessions live 5 minutes instead of 30, so that the caches
        # reach their steady size inside the first sixth of the run and what
        # grows after that is not a cache filling up.
        ("ssl", "session_cache_expire_seconds"): 300,
    })
    gateway_ca = os.path.join(d, "gateway-ca.crt")
    tb.sh(["openssl", "x509", "-in", os.path.join(d, "resource", "vrx", "vexolab-ca.pem"), "-out", gateway_ca])
    cafile = os.path.join(work, "trusted.pem")
    # Clients trust the gateway and the origin: a flow the engine decides to
    # pass through (its service memory of failing servers) stays valid.
    open(cafile, "w").write(open(gateway_ca).read() + open(pki["origin_ca"]).read())
    vrx = start_vrx(procs, "vrx", os.path.join(a.build_dir, "platform", "vrx"), d, 60, os.path.join(work, "vrx.log"))
    dovsim = os.path.join(a.build_dir, "tools", "dovsim", "dovsim")
    procs.start("dovsim", [dovsim, "--scm-socket", "./run/scm.sock", "--cmsg-port", cmsg_port, "--protocol", "auto",
                           "--output", "/dev/null",
                           *[x for p in ports.values() for x in ("--listen", f"127.0.0.1:0=127.0.0.1:{p}")]], cwd=d)
    procs.start("dovsim-pt", [dovsim, "--scm-socket", "./run/scm.sock", "--no-cmsg", "--protocol", "tls",
                              "--tlv", "42=i32:1", "--output", "/dev/null",
                              "--listen", f"127.0.0.1:0=127.0.0.1:{ports['nginx']}"], cwd=d)
    dov = dovsim_ports(os.path.join(work, "dovsim.log"), ports)
    dov_pt = dovsim_ports(os.path.join(work, "dovsim-pt.log"), {"nginx": ports["nginx"]})
    tb.check_interception(dov["nginx"], gateway_ca, "Velkagate Trusted CA")
    time.sleep(2)

    base_fds, base_sockets, base_rss = fd_count(vrx.pid), socket_count(vrx.pid), rss_kib(vrx.pid)
    seconds = a.minutes * 60
    print(f"soak: {a.flows} flows for {a.minutes:g} min, vrx with {a.workers} workers; "
          f"before the load: {base_fds} descriptors, {base_rss} KiB resident", flush=True)
    reports = []
    per = [a.flows // LOAD_PROCESSES + (i < a.flows % LOAD_PROCESSES) for i in range(LOAD_PROCESSES)]
    loads = []
    for i, n in enumerate(per):
        out = os.path.join(work, f"load-{i}.jsonl")
        reports.append(out)
        loads.append(procs.start(f"load-{i}", [
            sys.executable, os.path.join(HERE, "soak_load.py"), "--plain-port", dov["plain"],
            "--https-port", dov["nginx"], "--pt-port", dov_pt["nginx"], "--flaky-port", dov["flaky"],
            "--cafile", cafile, "--manifest", os.path.join(work, "manifest.json"), "--flows", n,
            "--seconds", seconds, "--idle", a.idle, "--seed", i + 1, "--kinds", a.kinds, "--out", out]))

    samples = []
    t_start = time.monotonic()
    next_print = t_start + 60
    while any(p.poll() is None for p in loads):
        if vrx.poll() is not None:
            print("soak: vrx died", flush=True)
            break
        t = time.monotonic() - t_start
        samples.append({"t": t, "fds": fd_count(vrx.pid), "rss": rss_kib(vrx.pid), "threads": thread_count(vrx.pid)})
        if time.monotonic() >= next_print:
            total, _, _ = last_reports(reports)
            s = samples[-1]
            print(f"  {t / 60:5.1f} min: {s['fds']} descriptors, {s['rss']} KiB, "
                  f"{total.get('transfers_checked', 0)} transfers checked, "
                  f"{total.get('unexpected_failures', 0)} unexpected failures, "
                  f"{total.get('checksum_errors', 0)} checksum errors", flush=True)
            next_print += 60
        time.sleep(SAMPLE_SECONDS)
    for p in loads:
        p.wait(timeout=300)
    alive = vrx.poll() is None

    # Once every flow has ended, the engine must hold what it held before.
    after_sockets = None
    if alive:
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            after_sockets = socket_count(vrx.pid)
            if after_sockets <= base_sockets:
                break
            time.sleep(1)
    total, errors, done = last_reports(reports)
    if alive and after_sockets is not None and after_sockets > base_sockets:
        # What the engine still holds, by kind, state and peer port: tells a
        # stuck flow from a connection or a unix/UDP socket of its own.
        ss = subprocess.run(["ss", "-anpH"], capture_output=True, text=True).stdout
        held = [ln for ln in ss.splitlines() if f"pid={vrx.pid}," in ln]
        open(os.path.join(work, "held-sockets.txt"), "w").write("\n".join(held) + "\n")
        states = {}
        for ln in held:
            f = ln.split()
            key = f"{f[0]} {f[1]} {f[5].rsplit(':', 1)[-1]}"
            states[key] = states.get(key, 0) + 1
        results["held_sockets"] = states
        print(f"soak: sockets still held once the load had stopped (kind, state, peer port): {states}", flush=True)

    w0 = seconds / 6
    rss_first = window_mean(samples, "rss", w0, w0 + 60)
    rss_last = window_mean(samples, "rss", seconds - 60, seconds + 1)
    fds_first = window_mean(samples, "fds", w0, w0 + 60)
    fds_last = window_mean(samples, "fds", seconds - 60, seconds + 1)
    rss_growth = (rss_last / rss_first - 1) if rss_first and rss_last else None
    fd_change = (fds_last / fds_first - 1) if fds_first and fds_last else None
    open_flows = statistics.mean((s["fds"] - base_fds) / 2 for s in samples if s["t"] >= w0) if samples else 0
    results.update({"counters": total, "errors": errors, "load_processes_done": done, "vrx_alive": alive,
                    "fds_before": base_fds, "sockets_before": base_sockets,
                    "sockets_after": after_sockets, "rss_before_kib": base_rss,
                    "window_start_min": w0 / 60, "rss_window_first_kib": rss_first, "rss_window_last_kib": rss_last,
                    "rss_growth": rss_growth, "fds_window_first": fds_first, "fds_window_last": fds_last,
                    "fd_change": fd_change, "mean_open_flows_in_vrx": open_flows,
                    "rss_max_kib": max((s["rss"] for s in samples), default=None),
                    "threads": sorted({s["threads"] for s in samples})})
    json.dump(samples, open(os.path.join(work, "samples.json"), "w"))

    print("\nsoak figures:")
    for k in sorted(total):
        print(f"  {k:<32} {total[k]:>14,}")
    if errors:
        print("  unexpected failures, most frequent first:")
        for k, v in errors.items():
            print(f"    {v:>8,}  {k}")
    print(f"  mean flows open in vrx (from its descriptors, last {(seconds - w0) / 60:g} min): {open_flows:,.0f}")
    print(f"  vrx resident: {base_rss} KiB before the load, {rss_first:,.0f} KiB at {w0 / 60:g} min, "
          f"{rss_last:,.0f} KiB at the end: growth {100 * rss_growth:+.2f} %" if rss_growth is not None else
          "  vrx resident: not enough samples")
    print(f"  vrx descriptors: {base_fds} before, {fds_first:,.0f} at {w0 / 60:g} min, {fds_last:,.0f} at the end "
          f"({100 * fd_change:+.2f} %); sockets {base_sockets} before the load, {after_sockets} once it had stopped" if fd_change is not None else
          "  vrx descriptors: not enough samples")

    checks = [
        ("vrx alive at the end", alive),
        ("every completed transfer checksummed without error", total.get("checksum_errors", 0) == 0
         and total.get("transfers_checked", 0) > 0),
        ("resident memory growth < 2 % over the window", rss_growth is not None and rss_growth < 0.02),
        ("descriptors flat over the window (within 5 %)", fd_change is not None and abs(fd_change) < 0.05),
        ("sockets back to the count before the load", after_sockets is not None and after_sockets <= base_sockets),
    ]
    print("\nverdicts:")
    for name, good in checks:
        print(f"  {'met   ' if good else 'FAILED'} {name}")
    results["checks"] = {name: good for name, good in checks}
    return all(good for _, good in checks)


if __name__ == "__main__":
    sys.exit(main())
