#!/usr/bin/env python3
"""Relay benchmark: throughput of one and of 64 flows directly, through vrx
(with dovsim handing the flows over) and through haproxy in TCP mode; new
flows per second through dovsim and vrx, with the busiest threads named; and
resident memory per idle relayed flow. Every figure of one run comes from the
same machine in the same minute, so the ratios compare. Started by run.sh."""

import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
from benchlib import (bench_args, can_connect, dovsim_ports, reserved_port, rss_kib, start_vrx,  # noqa: E402
                      run_bench, thread_ticks, user_sys_ticks, vrx_workdir, wait_for)

TICKS = os.sysconf("SC_CLK_TCK")


def tcp_mem_pages():
    m = re.search(r"^TCP:.* mem (\d+)", open("/proc/net/sockstat").read(), re.M)
    return int(m.group(1)) if m else 0


def dovsim_summary(proc, log_path):
    """Asks dovsim for its counts (SIGUSR2) and reads them from its log."""
    before = open(log_path).read().count('"event":"summary"')
    proc.send_signal(signal.SIGUSR2)
    wait_for(lambda: open(log_path).read().count('"event":"summary"') > before, 5, "dovsim summary")
    line = [l for l in open(log_path).read().splitlines() if '"event":"summary"' in l][-1]
    return json.loads(line[line.index("{"):])


def main():
    ap = bench_args()
    ap.add_argument("--flowgen", required=True)
    ap.add_argument("--idle-flows", type=int, default=10000)
    ap.add_argument("--churn-only", action="store_true", help="new flows per second alone")
    run_bench(ap.parse_args(), "relay", run)


def run(a, work, procs, results):
    vrx = os.path.join(a.build_dir, "platform", "vrx")
    dovsim = os.path.join(a.build_dir, "tools", "dovsim", "dovsim")
    fg = a.flowgen
    ports = {k: reserved_port() for k in ("source", "reply", "echo", "hp_source", "hp_reply", "prom")}
    cmsg_port = reserved_port()

    # Origins.
    procs.start("origin-source", [fg, "serve", "--port", ports["source"], "--mode", "source", "--threads", "4"])
    procs.start("origin-reply", [fg, "serve", "--port", ports["reply"], "--mode", "reply:1024", "--threads", "4"])
    procs.start("origin-echo", [fg, "serve", "--port", ports["echo"], "--mode", "echo", "--threads", "2"])

    # haproxy, with as many threads as vrx has workers.
    hcfg = os.path.join(work, "haproxy.cfg")
    with open(hcfg, "w") as f:
        f.write(f"""global
    nbthread {a.workers}
    maxconn 8000
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend source
    bind 127.0.0.1:{ports['hp_source']}
    default_backend source
backend source
    server o 127.0.0.1:{ports['source']}
frontend reply
    bind 127.0.0.1:{ports['hp_reply']}
    default_backend reply
backend reply
    server o 127.0.0.1:{ports['reply']}
""")
    procs.start("haproxy", ["haproxy", "-db", "-f", hcfg])

    # vrx, in its own working directory.
    vrx_workdir(work, {
        ("system", "nr_worker_threads"): a.workers,
        ("STAT", "statsd_set_prometheus_port"): ports["prom"],
        ("dov", "scm_socket_file"): "./run/scm.sock",
        ("dov", "ip"): "127.0.0.1",
        ("dov", "send_switch"): 1,
        ("dov", "cmsg_port"): cmsg_port,
        ("dov", "watchdog_switch"): 0,
        # Plain flows take no leaf key: no pool filling itself on the CPUs
        # the figures are taken on.
        ("key_keeper", "key_pool_threads"): 0,
    }, gen_ca_args=["-k", "ec"])
    vrx_proc = start_vrx(procs, "vrx", vrx, work, 30, os.path.join(work, "vrx.log"))

    dovsim_proc = procs.start("dovsim", [
        dovsim, "--scm-socket", "./run/scm.sock", "--cmsg-port", str(cmsg_port), "--protocol", "plain",
        "--output", "/dev/null", "--count-only",
        "--listen", f"127.0.0.1:0=127.0.0.1:{ports['source']}",
        "--listen", f"127.0.0.1:0=127.0.0.1:{ports['reply']}",
        "--listen", f"127.0.0.1:0=127.0.0.1:{ports['echo']}"])
    # A second DOV that asks for passthrough relaying in every control message.
    procs.start("dovsim-pt", [
        dovsim, "--scm-socket", "./run/scm.sock", "--no-cmsg", "--protocol", "plain", "--output", "/dev/null",
        "--tlv", "42=i32:1", "--listen", f"127.0.0.1:0=127.0.0.1:{ports['source']}"])
    dov, dov_pt = dovsim_ports(os.path.join(work, "dovsim.log"), ports), dovsim_ports(
        os.path.join(work, "dovsim-pt.log"), ports)

    for p in ("source", "reply", "echo", "hp_source", "hp_reply"):
        wait_for(lambda: can_connect(ports[p]), 10, f"{p} port")

    secs = a.seconds
    print(f"bench: {os.cpu_count()} CPUs, vrx with {a.workers} workers, haproxy with {a.workers} threads, "
          f"{secs:g} s per figure", flush=True)

    per_flow, tp = None, {}
    if not a.churn_only:
        # Memory per idle relayed flow, first: later runs leave memory the
        # allocator keeps for reuse, which would hide what idle flows cost.
        hard = __import__("resource").getrlimit(__import__("resource").RLIMIT_NOFILE)[1]
        # vrx holds two descriptors per flow; keep room for its own.
        n = min(a.idle_flows, (min(hard, os.sysconf("SC_OPEN_MAX")) - 256) // 2)
        time.sleep(1)
        rss0, kmem0 = rss_kib(vrx_proc.pid), tcp_mem_pages()
        hold = subprocess.Popen([fg, "hold", "--port", str(dov["echo"]), "--flows", str(n), "--source-ips", "16"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        procs.procs.append(hold)
        line = hold.stdout.readline().decode()
        got = json.loads(line) if line.strip() else {"held": 0, "error": hold.stderr.read().decode()}
        if got.get("held") != n:
            raise SystemExit(f"bench: idle flows: {got}")
        time.sleep(2)
        rss1, kmem1 = rss_kib(vrx_proc.pid), tcp_mem_pages()
        per_flow = (rss1 - rss0) / n
        kernel_per_flow = (kmem1 - kmem0) * os.sysconf("SC_PAGE_SIZE") / 1024 / n
        hold.stdin.close()
        hold.wait(timeout=60)
        results["idle"] = {"flows": n, "vrx_rss_kib_before": rss0, "vrx_rss_kib_after": rss1,
                           "vrx_kib_per_flow": round(per_flow, 2),
                           "kernel_tcp_kib_per_flow_all_sockets": round(kernel_per_flow, 2)}
        print(f"  idle flows {n}: vrx resident {rss0} KiB -> {rss1} KiB = {per_flow:.2f} KiB per flow "
              f"(kernel TCP memory of all four sockets of a flow: {kernel_per_flow:.2f} KiB)", flush=True)

        # Throughput.
        tp = {}
        for flows in (1, 64):
            threads = 1 if flows == 1 else 4
            for path, port in (("direct", ports["source"]), ("vrx", dov["source"]),
                               ("vrx-passthrough", dov_pt["source"]), ("haproxy", ports["hp_source"])):
                client = subprocess.Popen([fg, "stream", "--port", str(port), "--flows", str(flows), "--seconds",
                                           str(secs), "--threads", str(threads)],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                procs.procs.append(client)
                note = ""
                if path.startswith("vrx"):
                    # How busy the workers are inside the measured window.
                    time.sleep(1.2)
                    before, t0 = thread_ticks(vrx_proc.pid), time.monotonic()
                    time.sleep(max(secs - 0.6, 0.5))
                    after, elapsed = thread_ticks(vrx_proc.pid), time.monotonic() - t0
                    busy = [100.0 * (ticks - before.get(tid, (comm, ticks))[1]) / TICKS / elapsed
                            for tid, (comm, ticks) in after.items() if comm.startswith("vrx:worker")]
                    note = "   workers " + ", ".join(f"{b:.0f}%" for b in busy)
                    results.setdefault("worker_busy_pct", {})[f"{flows}x{path}"] = [round(b) for b in busy]
                out, err = client.communicate(timeout=secs + 60)
                if client.returncode != 0:
                    raise SystemExit(f"bench: stream through {path} failed: {err.decode()}")
                r = json.loads(out.decode().strip().splitlines()[-1])
                tp[(flows, path)] = r["gbit_per_s"]
                print(f"  throughput {flows:>2} flow(s) {path:<16} {r['gbit_per_s']:8.2f} Gbit/s{note}", flush=True)
        results["throughput_gbit_per_s"] = {f"{f}x{p}": v for (f, p), v in tp.items()}

    # New flows per second, with the CPU time of every process on the path
    # (user and kernel apart) and of the threads of dovsim and vrx.
    churn, cpu_per_flow = {}, {}
    busiest = []
    conc = int(os.environ.get("BENCH_CHURN_CONCURRENCY", "64"))
    reply_origin = next(p for p in procs.procs if "reply:1024" in p.args)
    haproxy_proc = next(p for p in procs.procs if p.args[0] == "haproxy")
    for path, port in (("direct", ports["reply"]), ("haproxy", ports["hp_reply"]), ("vrx", dov["reply"])):
        client = subprocess.Popen([fg, "churn", "--port", str(port), "--concurrency", str(conc), "--seconds",
                                   str(secs), "--threads", "4", "--warmup", "1", "--source-ips", "16"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        procs.procs.append(client)
        # CPU time inside the measured window only (after flowgen's warm-up).
        watched = {"flowgen-client": client.pid, "origin": reply_origin.pid}
        if path == "haproxy":
            watched["haproxy"] = haproxy_proc.pid
        if path == "vrx":
            watched.update({"vrx": vrx_proc.pid, "dovsim": dovsim_proc.pid})
        time.sleep(1.2)
        before = {name: thread_ticks(pid) for name, pid in watched.items()}
        split0 = {name: user_sys_ticks(pid) for name, pid in watched.items()}
        sum0 = dovsim_summary(dovsim_proc, os.path.join(work, "dovsim.log")) if path == "vrx" else None
        t0 = time.monotonic()
        time.sleep(max(secs - 0.6, 0.5))
        after = {name: thread_ticks(pid) for name, pid in watched.items()}
        split1 = {name: user_sys_ticks(pid) for name, pid in watched.items()}
        sum1 = dovsim_summary(dovsim_proc, os.path.join(work, "dovsim.log")) if path == "vrx" else None
        elapsed = time.monotonic() - t0
        out, err = client.communicate(timeout=secs + 60)
        if client.returncode != 0:
            raise SystemExit(f"bench: churn through {path} failed: {err.decode()}")
        r = json.loads(out.decode().strip().splitlines()[-1])
        churn[path] = r["per_second"]
        print(f"  new flows/s {path:<8} {r['per_second']:10.0f}  ({r['errors']} errors)", flush=True)
        # CPU microseconds per flow of each process, user + kernel.
        flows = max(r["per_second"] * elapsed, 1)
        us = 1e6 / TICKS / flows
        cpu_per_flow[path] = {name: [round((split1[name][0] - split0[name][0]) * us),
                                     round((split1[name][1] - split0[name][1]) * us)] for name in watched}
        print("    CPU us per flow (user + kernel): " + ", ".join(
            f"{name} {u} + {k}" for name, (u, k) in cpu_per_flow[path].items()) +
              f"; all {sum(u + k for u, k in cpu_per_flow[path].values())}", flush=True)
        if path == "vrx":
            handed = sum1["handed_over"] - sum0["handed_over"]
            full = sum1["queue_full"] - sum0["queue_full"]
            results["intake_queue_full_per_handover"] = round(full / max(handed, 1), 3)
            print(f"  dovsim found the engine's intake queue full {full} times for {handed} hand-overs", flush=True)
            for name in watched:
                per_proc = 0.0
                for tid, (comm, ticks) in after[name].items():
                    prev = before[name].get(tid, (comm, ticks))[1]
                    pct = 100.0 * (ticks - prev) / TICKS / elapsed
                    per_proc += pct
                    if name in ("vrx", "dovsim"):
                        busiest.append((pct, f"{name}/{comm}"))
                if name not in ("vrx", "dovsim"):
                    busiest.append((per_proc, f"{name} (all threads)"))
    busiest.sort(reverse=True)
    results["new_flows_per_s"] = churn
    results["new_flow_cpu_us_user_kernel"] = cpu_per_flow
    results["busiest_threads_pct"] = {n: round(p, 1) for p, n in busiest[:6]}
    print("  busiest threads while flows went through vrx (% of one CPU, measured window):")
    for p, n in busiest[:6]:
        print(f"    {n:<28} {p:6.1f}%")

    print("\nratios measured in this run:")
    for flows in (1, 64) if tp else ():
        d, v, h = tp[(flows, "direct")], tp[(flows, "vrx")], tp[(flows, "haproxy")]
        p = tp[(flows, "vrx-passthrough")]
        print(f"  {flows:>2} flow(s): vrx/direct {v / d:5.2f}   vrx/haproxy {v / h:5.2f}   "
              f"vrx-passthrough/direct {p / d:5.2f}   haproxy/direct {h / d:5.2f}")
    print(f"  new flows/s: vrx/direct {churn['vrx'] / churn['direct']:5.2f}   "
          f"vrx/haproxy {churn['vrx'] / churn['haproxy']:5.2f}")
    cpu = {p: sum(u + k for u, k in v.values()) for p, v in cpu_per_flow.items()}
    kernel = {p: sum(k for _, k in v.values()) for p, v in cpu_per_flow.items()}
    print(f"  CPU per new flow, all processes: direct {cpu['direct']} us ({kernel['direct']} in the kernel), "
          f"haproxy {cpu['haproxy']} us ({kernel['haproxy']}), vrx {cpu['vrx']} us ({kernel['vrx']}): "
          f"direct/vrx {cpu['direct'] / max(cpu['vrx'], 1):5.2f}, direct/haproxy "
          f"{cpu['direct'] / max(cpu['haproxy'], 1):5.2f}")
    if per_flow is not None:
        print(f"  memory: {per_flow:.2f} KiB per idle flow in vrx (target at most 10)")
    assert vrx_proc.poll() is None, "vrx died during the run"


if __name__ == "__main__":
    main()
