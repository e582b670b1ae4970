#!/usr/bin/env python3
"""HTTP/2 inspection benchmark: one nginx origin speaking h2 over TLS,
reached directly, through vrx with the HTTP2 plugin and a read-only business
plugin (every header and body piece read), and through mitmproxy (h2 on both
sides). Figures of one run, side by side, with their ratios:

- requests per second with 1 and with 100 concurrent streams per connection
  (h2load, 16 connections);
- one intercepted h2 flow downloading a large file (curl --http2, median of
  --repeat downloads each right after a direct one);
- resident memory per idle intercepted h2 connection after one request.

Started by run.sh; every process it starts is stopped by its pid. The set-up
(PKI, origin, proxies) is bench/tls's."""

import os
import shutil
import socket
import ssl
import statistics
import sys
import time

import h2.config
import h2.connection
import h2.events

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tls"))
import tls_bench as tb  # noqa: E402
from benchlib import bench_args, run_bench, pinned, reserved_port, rss_kib  # noqa: E402

STREAMS = (1, 100)


def h2_rps(a, port, cpus, streams):
    return tb.h2load_rps(a, port, cpus, ["-c", "16", "-m", str(streams)], "h2")


def download(a, port, ca, cpus):
    args = ["curl", "-sS", "--noproxy", "*", "--max-time", "600", "--cacert", ca, "--http2", "--resolve",
            f"localhost:{port}:127.0.0.1", "-o", "/dev/null", "-w", "%{speed_download} %{size_download} %{http_version}",
            f"https://localhost:{port}/big.bin"]
    speed, size, version = tb.sh(pinned(args, cpus), timeout=700).stdout.decode().split()
    if int(size) != a.big_mb << 20 or version != "2":
        raise SystemExit(f"bench: h2 download through port {port}: {size} bytes over HTTP/{version}")
    return float(speed) * 8 / 1e9


def idle_memory(a, port, ca, pid):
    """Resident growth of vrx per idle intercepted h2 connection that made one
    request and stays open."""
    time.sleep(1)
    rss0 = rss_kib(pid, descendants=True)
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["h2"])
    held = []
    try:
        for _ in range(a.idle_flows):
            s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30), server_hostname="localhost")
            c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            c.initiate_connection()
            c.send_headers(1, [(":method", "GET"), (":path", "/index.html"), (":scheme", "https"),
                               (":authority", "localhost")], end_stream=True)
            s.sendall(c.data_to_send())
            done = False
            while not done:
                data = s.recv(65536)
                if not data:
                    raise SystemExit(f"bench: idle h2 connection through port {port} closed")
                for ev in c.receive_data(data):
                    done = done or isinstance(ev, h2.events.StreamEnded)
                out = c.data_to_send()
                if out:
                    s.sendall(out)
            held.append(s)
        time.sleep(2)
        rss1 = rss_kib(pid, descendants=True)
    finally:
        for s in held:
            s.close()
    return {"flows": len(held), "rss_kib_before": rss0, "rss_kib_after": rss1,
            "kib_per_flow": round((rss1 - rss0) / len(held), 2)}


def main():
    ap = bench_args()
    ap.add_argument("--idle-flows", type=int, default=500)
    ap.add_argument("--big-mb", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-mitmproxy", action="store_true")
    a = ap.parse_args()
    run_bench(a, "http2", run)


def run(a, work, procs, results):
    plan = tb.cpu_plan(os.cpu_count(), [a.workers])
    rest = plan["rest"] if plan else None
    cpus = list(range(a.workers)) if plan else None
    pki = tb.make_pki(os.path.join(work, "pki"))
    origin = reserved_port()
    tb.start_nginx(procs, work, pki, origin, a.big_mb, rest, listen_extra=" http2")
    binary = os.path.join(a.build_dir, "bench", "http1", "vrx_http_bench")
    print(f"bench: {os.cpu_count()} CPUs; proxies with {a.workers} workers/CPUs; {a.seconds:g} s per figure",
          flush=True)

    rps = {m: {} for m in STREAMS}
    for m in STREAMS:
        rps[m]["direct"] = h2_rps(a, origin, rest, m)
    direct_runs = []

    readonly = {"binary": binary, "env": {"VRX_BENCH_HTTP": "readonly"}}
    v = tb.ready_vrx(a, procs, work, pki, origin, plan, a.workers, "h2-mem", **readonly)
    mem = idle_memory(a, v.port, v.ca, v.pid)
    v.stop()
    v = tb.ready_vrx(a, procs, work, pki, origin, plan, a.workers, "h2", **readonly)
    for m in STREAMS:
        rps[m]["vrx"] = h2_rps(a, v.port, rest, m)
    tput = {"vrx": tb_paired(a, v, rest, origin, pki, direct_runs)}
    v.stop()
    if not a.no_mitmproxy and shutil.which("mitmdump"):
        mp = tb.Mitmproxy(procs, work, pki, origin, cpus[:1] if cpus else None, http2=True)
        tb.check_interception(mp.port, mp.ca, "mitmproxy")
        for m in STREAMS:
            rps[m]["mitmproxy"] = h2_rps(a, mp.port, rest, m)
        tput["mitmproxy"] = tb_paired(a, mp, rest, origin, pki, direct_runs)
        mp.stop()
    tput["direct"] = statistics.median(direct_runs)
    results.update({"h2_requests_per_s": {str(m): r for m, r in rps.items()}, "one_flow_gbit_per_s": tput,
                    "idle_memory": mem})

    for m in STREAMS:
        print(f"\nrequests/s over h2 (h2load, 16 connections, {m} concurrent streams each):")
        for k, val in rps[m].items():
            print(f"  {k:<12} {val:10.0f}")
    print(f"one h2 flow downloading {a.big_mb} MiB (median of {a.repeat}, each after a direct one):")
    for k, val in tput.items():
        print(f"  {k:<12} {val:8.2f} Gbit/s")
    print(f"resident memory per idle intercepted h2 connection after one request: {mem['kib_per_flow']:.2f} KiB "
          f"({mem['flows']} connections)")
    print("\nratios measured in this run:")
    for m in STREAMS:
        line = f"  requests/s, {m:>3} streams: vrx / direct {rps[m]['vrx'] / rps[m]['direct']:5.2f} (target >= 0.5)"
        if "mitmproxy" in rps[m]:
            line += f"   vrx / mitmproxy {rps[m]['vrx'] / rps[m]['mitmproxy']:6.2f}"
        print(line)
    print(f"  one flow: vrx / direct {tput['vrx'] / tput['direct']:5.2f} (target >= 0.5)")
    print(f"  memory per idle h2 connection: {mem['kib_per_flow']:.2f} KiB (target <= 96)")


def tb_paired(a, proxy, cpus, origin, pki, direct_runs):
    runs = []
    for _ in range(a.repeat):
        direct_runs.append(download(a, origin, pki["origin_ca"], cpus))
        runs.append(download(a, proxy.port, proxy.ca, cpus))
    return statistics.median(runs)


if __name__ == "__main__":
    main()
