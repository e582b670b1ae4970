#!/usr/bin/env python3
"""Intake benchmark: new flows per second, 64 at a time (connect, 16-byte
request, 1 KiB reply, end of file both ways), through each DOV intake of the
engine against the direct path measured in the same run, with how busy the
intake thread is.

- v1 and v2 on loopback: dovsim hands each flow over (v2 datagrams, v1 the
  stream socket); direct is flowgen straight to the origin.
- v3 in a gateway of three network namespaces (tests/e2e/nfqlib.py): the
  client in one, the origin in another, the engine in the gateway. dovplay_v3
  plays DOV from queue 2 (it turns each SYN-ACK into the control-block packet
  and sends it back into the hook with DOV's mark, which queues it to the
  engine's queue 1); direct is the same gateway forwarding without the
  queues. Started by run.sh."""

import json
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "e2e"))
from benchlib import bench_args, can_connect, reserved_port, run_bench, start_vrx, thread_ticks, vrx_workdir, wait_for  # noqa: E402
import nfqlib  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
DOV_MARK = nfqlib.DOV_MARK


def busy(pid_threads_before, pid_threads_after, elapsed, prefix=""):
    """% of one CPU per thread whose name starts with prefix."""
    out = {}
    for tid, (comm, ticks) in pid_threads_after.items():
        if comm.startswith(prefix):
            prev = pid_threads_before.get(tid, (comm, ticks))[1]
            out[f"{comm}/{tid}"] = 100.0 * (ticks - prev) / TICKS / elapsed
    return out


def churn(procs, fg, port, a, ns=None, addr=None, watch=()):
    """Runs flowgen churn; returns (flows per second, errors, {name: %CPU}) with
    the CPU use of the watched (name, pid, thread name prefix) measured inside
    flowgen's measured window."""
    args = [fg, "churn", "--port", str(port), "--concurrency", str(a.concurrency), "--seconds", str(a.seconds),
            "--threads", "4", "--warmup", "1"]
    if addr:
        args += ["--addr", addr]
    else:
        args += ["--source-ips", "16"]
    if ns:
        args = ["ip", "netns", "exec", ns, *args]
    client = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    procs.procs.append(client)
    cpu = {}
    if watch:
        time.sleep(1.2)
        before = {name: thread_ticks(pid) for name, pid, _ in watch}
        t0 = time.monotonic()
        time.sleep(max(a.seconds - 0.6, 0.5))
        elapsed = time.monotonic() - t0
        for name, pid, prefix in watch:
            per = busy(before[name], thread_ticks(pid), elapsed, prefix)
            cpu[name] = round(max(per.values()) if prefix else sum(per.values()), 1) if per else 0.0
    out, err = client.communicate(timeout=a.seconds + 60)
    if client.returncode != 0:
        raise SystemExit(f"bench: churn failed: {err.decode()}")
    r = json.loads(out.decode().strip().splitlines()[-1])
    return r["per_second"], r["errors"], cpu


def engine_keys(intake, prom):
    keys = {
        ("system", "nr_worker_threads"): 2,
        ("system", "enable_dov_v1"): int(intake == "v1"),
        ("system", "enable_dov_v2"): int(intake == "v2"),
        ("system", "enable_dov_v3"): int(intake == "v3"),
        ("STAT", "statsd_set_prometheus_port"): prom,
        ("dov", "scm_socket_file"): "./run/scm.sock",
        ("dov", "uxdomain"): "./run/dov.sock",
        ("dov", "nfq_dov_mark"): DOV_MARK,
        ("dov", "send_switch"): 0,
        ("dov", "watchdog_switch"): 0,
    }
    return keys


def run_local(a, procs, work, vrx, dovsim, fg, results):
    port = reserved_port()
    procs.start("origin", [fg, "serve", "--port", port, "--mode", "reply:1024", "--threads", "4"])
    wait_for(lambda: can_connect(port), 10, "origin")
    rate, errors, _ = churn(procs, fg, port, a)
    results["loopback"] = {"direct": rate}
    print(f"  loopback direct           {rate:10.0f} flows/s  ({errors} errors)", flush=True)
    for intake in ("v2", "v1"):
        d = os.path.join(work, intake)
        os.makedirs(d)
        vrx_workdir(d, engine_keys(intake, reserved_port()), gen_ca_args=["-k", "ec"])
        engine = start_vrx(procs, f"vrx-{intake}", vrx, d, 30, os.path.join(d, "log"))
        extra = ["--dov-v1", "./run/dov.sock"] if intake == "v1" else []
        dov = procs.start(f"dovsim-{intake}", [dovsim, "--scm-socket", "./run/scm.sock", "--no-cmsg", "--protocol",
                                              "plain", "--output", "/dev/null", "--listen",
                                              f"127.0.0.1:0=127.0.0.1:{port}", *extra], cwd=d)
        log = os.path.join(work, f"dovsim-{intake}.log")
        wait_for(lambda: "dovsim: ready" in open(log).read(), 10, "dovsim")
        dport = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", open(log).read()).group(1))
        rate, errors, cpu = churn(procs, fg, dport, a, watch=(("intake", engine.pid, "vrx:acceptor"),
                                                              ("workers", engine.pid, "vrx:worker"),
                                                              ("dovsim", dov.pid, "")))
        results["loopback"][intake] = {"per_second": rate, "errors": errors, "cpu_pct": cpu}
        print(f"  loopback through {intake}      {rate:10.0f} flows/s  ({errors} errors)  intake thread "
              f"{cpu['intake']:.0f}%, busiest worker {cpu['workers']:.0f}%, dovsim {cpu['dovsim']:.0f}%", flush=True)
        procs.stop(dov)
        procs.stop(engine)


def run_gateway(a, procs, work, vrx, fg, player, results):
    g = nfqlib.Gateway()
    try:
        g.setup(test_rules=False)
        for ns in (g.client_ns, g.server_ns):
            nfqlib.run("sysctl", "-qw", "net.ipv4.tcp_tw_reuse=1", ns=ns)
            nfqlib.run("sysctl", "-qw", "net.ipv4.ip_local_port_range=1024 65000", ns=ns)
        server = g.addr(4, "server")
        port = nfqlib.SERVER_PORT
        procs.start("origin-ns", ["ip", "netns", "exec", g.server_ns, fg, "serve", "--addr", server, "--port",
                                  str(port), "--mode", "reply:1024", "--threads", "4"])
        wait_for(lambda: nfqlib.in_netns(g.client_ns, lambda: _can_connect(server, port)), 10, "origin in netns")
        rate, errors, _ = churn(procs, fg, port, a, ns=g.client_ns, addr=server)
        results["gateway"] = {"direct": rate}
        print(f"  gateway direct (forwarded) {rate:9.0f} flows/s  ({errors} errors)", flush=True)

        d = os.path.join(work, "v3")
        os.makedirs(d)
        vrx_workdir(d, engine_keys("v3", 9001), gen_ca_args=["-k", "ec"])
        engine = start_vrx(procs, "vrx-v3", vrx, d, 30, os.path.join(d, "log"), prefix=("ip", "netns", "exec",
                                                                                         g.gw_ns))
        play = procs.start("dovplay", ["ip", "netns", "exec", g.gw_ns, player, "--queue", "2", "--mark",
                                       str(DOV_MARK), "--protocol", "plain"])
        wait_for(lambda: "dovplay: ready" in open(os.path.join(work, "dovplay.log")).read(), 10, "dovplay")
        for rule in (["-m", "mark", "--mark", str(DOV_MARK), "-j", "NFQUEUE", "--queue-num", "1"],
                     ["-p", "tcp", "--dport", str(port), "--tcp-flags", "SYN,ACK", "SYN", "-j", "NFQUEUE",
                      "--queue-num", "2"],
                     ["-p", "tcp", "--sport", str(port), "--tcp-flags", "SYN,ACK", "SYN,ACK", "-j", "NFQUEUE",
                      "--queue-num", "2"]):
            nfqlib.run("iptables", "-t", "mangle", "-A", "FORWARD", *rule, ns=g.gw_ns)
        rate, errors, cpu = churn(procs, fg, port, a, ns=g.client_ns, addr=server,
                                  watch=(("intake", engine.pid, "vrx:acceptor"), ("workers", engine.pid, "vrx:worker"),
                                         ("dovplay", play.pid, "")))
        results["gateway"]["v3"] = {"per_second": rate, "errors": errors, "cpu_pct": cpu}
        print(f"  gateway through v3         {rate:9.0f} flows/s  ({errors} errors)  intake thread "
              f"{cpu['intake']:.0f}%, busiest worker {cpu['workers']:.0f}%, dovplay {cpu['dovplay']:.0f}%",
              flush=True)
        procs.stop(play)
        procs.stop(engine)
    finally:
        procs.stop_all(one_by_one=True)
        g.teardown()


def _can_connect(addr, port):
    try:
        socket.create_connection((addr, port), timeout=1).close()
        return True
    except OSError:
        return False


def run(a, work, procs, results):
    vrx = os.path.join(a.build_dir, "platform", "vrx")
    dovsim = os.path.join(a.build_dir, "tools", "dovsim", "dovsim")
    results["concurrency"] = a.concurrency
    print(f"bench: {os.cpu_count()} CPUs, vrx with 2 workers, {a.concurrency} flows at a time, {a.seconds:g} s "
          f"per figure", flush=True)
    run_local(a, procs, work, vrx, dovsim, a.flowgen, results)
    run_gateway(a, procs, work, vrx, a.flowgen, a.dovplay, results)


def main():
    ap = bench_args(workers=False)
    ap.add_argument("--flowgen", required=True)
    ap.add_argument("--dovplay", required=True)
    ap.add_argument("--concurrency", type=int, default=64)
    results = run_bench(ap.parse_args(), "intake", run)
    lo, gw = results["loopback"], results["gateway"]
    print("\nratios measured in this run:")
    for intake in ("v1", "v2"):
        print(f"  {intake}/direct (loopback)  {lo[intake]['per_second'] / lo['direct']:5.2f}")
    print(f"  v3/direct (gateway)   {gw['v3']['per_second'] / gw['direct']:5.2f}")


if __name__ == "__main__":
    main()
