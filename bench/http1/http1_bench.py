#!/usr/bin/env python3
"""HTTP/1 inspection benchmark: the same nginx origin over TLS, reached
directly, through vrx without the HTTP plugin, with the HTTP plugin and a
read-only business plugin (every header and body piece read), with a plugin
that sends every response again as a built one, through sslsplit and
mitmproxy. Figures of one run, side by side, with their ratios:

- HTTP/1.1 requests per second over kept-alive intercepted connections
  (h2load, 64 connections), and the proxy's CPU time per such request;
- one intercepted flow downloading a large file (curl, median of --repeat
  downloads each right after a direct one), and a gzip body of compressible
  text that the plugin decodes for the read-only plugin;
- resident memory per idle intercepted keep-alive connection after one
  transaction.

Started by run.sh; every process it starts is stopped by its pid. The set-up
(PKI, origin, proxies, measurements) is bench/tls's."""

import gzip
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tls"))
import tls_bench as tb  # noqa: E402
from benchlib import bench_args, pinned, reserved_port, run_bench  # noqa: E402

PLUGIN_SETS = ("none", "readonly", "rewrite")
GZ_LOCATION = 'location = /big.txt.gz { default_type text/plain; add_header Content-Encoding gzip; }'


def write_gzip_body(work, mb):
    """Compressible text (about 4:1) as a gzip file nginx serves as it is."""
    www = os.path.join(work, "nginx", "www")
    os.makedirs(www, exist_ok=True)
    line = b"".join(b"%08d some text of a web page that compresses like one\n" % i for i in range(20000))
    with gzip.open(os.path.join(www, "big.txt.gz"), "wb", compresslevel=6) as f:
        for _ in range(max(1, (mb << 20) // len(line))):
            f.write(line)
    return os.path.getsize(os.path.join(www, "big.txt.gz"))


def download_path(a, port, ca, cpus, path):
    args = ["curl", "-sS", "--noproxy", "*", "--max-time", "600", "--cacert", ca, "--http1.1", "--resolve",
            f"localhost:{port}:127.0.0.1", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}",
            f"https://localhost:{port}{path}"]
    speed, size = tb.sh(pinned(args, cpus), timeout=700).stdout.decode().split()
    return float(speed) * 8 / 1e9, int(size)


def main():
    ap = bench_args()
    ap.add_argument("--tlsload", required=True)
    ap.add_argument("--idle-flows", type=int, default=2000)
    ap.add_argument("--big-mb", type=int, default=256)
    ap.add_argument("--gzip-mb", type=int, default=256, help="decoded size of the gzip body")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-mitmproxy", action="store_true")
    a = ap.parse_args()
    a.client_threads = 8
    run_bench(a, "http1", run)


def run(a, work, procs, results):
    plan = tb.cpu_plan(os.cpu_count(), [a.workers])
    rest = plan["rest"] if plan else None
    cpus = list(range(a.workers)) if plan else None
    pki = tb.make_pki(os.path.join(work, "pki"))
    gz_bytes = write_gzip_body(work, a.gzip_mb)
    origin = reserved_port()
    tb.start_nginx(procs, work, pki, origin, a.big_mb, rest, GZ_LOCATION)
    binary = os.path.join(a.build_dir, "bench", "http1", "vrx_http_bench")
    print(f"bench: {os.cpu_count()} CPUs; proxies with {a.workers} workers/CPUs; {a.seconds:g} s per figure",
          flush=True)

    rps, tput, gz, mem, cost = {}, {}, {}, {}, {}
    rps["direct"] = tb.keepalive_rps(a, origin, rest)
    direct_runs = []

    def fresh(kind, tag):
        return tb.ready_vrx(a, procs, work, pki, origin, plan, a.workers, tag, binary=binary,
                            env={"VRX_BENCH_HTTP": kind})

    for kind in PLUGIN_SETS:
        name = f"vrx/{kind}"
        v = fresh(kind, f"{kind}-mem")
        mem[name] = tb.idle_memory(a, v.port, v.ca, v.pid, rest)
        v.stop()
        v = fresh(kind, kind)
        rps[name], cost[name] = tb.keepalive_cost(a, v.port, rest, v.pid)
        tput[name] = tb.paired_downloads(a, v.port, v.ca, rest, origin, pki["origin_ca"], direct_runs)
        if kind == "rewrite":
            # It sends the decoded body again: no gzip figure to compare.
            v.stop()
            continue
        runs = []
        for _ in range(a.repeat):
            speed, size = download_path(a, v.port, v.ca, rest, "/big.txt.gz")
            assert size == gz_bytes, (size, gz_bytes)
            runs.append(speed)
        gz[name] = statistics.median(runs)
        v.stop()

    s = tb.SslSplit(procs, work, pki, origin, cpus, "h1")
    tb.check_interception(s.port, s.ca, "bench sslsplit CA")
    rps["sslsplit"], cost["sslsplit"] = tb.keepalive_cost(a, s.port, rest, s.pid)
    tput["sslsplit"] = tb.paired_downloads(a, s.port, s.ca, rest, origin, pki["origin_ca"], direct_runs)
    s.stop()
    if not a.no_mitmproxy and shutil.which("mitmdump"):
        m = tb.Mitmproxy(procs, work, pki, origin, cpus[:1] if cpus else None)
        tb.check_interception(m.port, m.ca, "mitmproxy")
        rps["mitmproxy"] = tb.keepalive_rps(a, m.port, rest)
        tput["mitmproxy"] = tb.paired_downloads(a, m.port, m.ca, rest, origin, pki["origin_ca"], direct_runs)
        m.stop()
    tput["direct"] = statistics.median(direct_runs)
    results.update({"keepalive_requests_per_s": rps, "one_flow_gbit_per_s": tput, "gzip_wire_gbit_per_s": gz,
                    "proxy_cpu_us_per_request": cost, "idle_memory": mem, "gzip_wire_bytes": gz_bytes, "gzip_decoded_mb": a.gzip_mb})

    print("\nrequests/s over kept-alive connections (h2load --h1, 64 connections):")
    for k, v in rps.items():
        print(f"  {k:<14} {v:10.0f}")
    print("proxy CPU per kept-alive request (all its threads, measured window):")
    for k, v in cost.items():
        print(f"  {k:<14} {v:8.1f} us")
    print(f"one flow downloading {a.big_mb} MiB (median of {a.repeat}, each after a direct one):")
    for k, v in tput.items():
        print(f"  {k:<14} {v:8.2f} Gbit/s")
    print(f"one flow downloading a gzip body ({gz_bytes >> 20} MiB on the wire, {a.gzip_mb} MiB decoded):")
    for k, v in gz.items():
        print(f"  {k:<14} {v:8.2f} Gbit/s on the wire")
    print("resident memory per idle intercepted keep-alive connection after one transaction:")
    for k, v in mem.items():
        print(f"  {k:<14} {v['kib_per_flow']:8.2f} KiB ({v['flows']} connections)")

    ro, none = "vrx/readonly", "vrx/none"
    print("\nratios measured in this run:")
    print(f"  kept-alive requests/s: read-only plugin / no plugin {rps[ro] / rps[none]:5.2f} (target >= 0.85)   "
          f"read-only / direct {rps[ro] / rps['direct']:5.2f} (target >= 0.80)   "
          f"rewrite / no plugin {rps['vrx/rewrite'] / rps[none]:5.2f}   "
          f"read-only / sslsplit {rps[ro] / rps['sslsplit']:5.2f}")
    print(f"  CPU per kept-alive request: read-only / sslsplit {cost[ro] / cost['sslsplit']:5.2f}   "
          f"no plugin / sslsplit {cost[none] / cost['sslsplit']:5.2f} (target <= 0.5)")
    print(f"  one flow: read-only / no plugin {tput[ro] / tput[none]:5.2f} (target >= 0.85)   "
          f"read-only / direct {tput[ro] / tput['direct']:5.2f} (target >= 0.80)   "
          f"read-only / sslsplit {tput[ro] / tput['sslsplit']:5.2f}")
    # The decoded rate of the gzip body against the plain download of the
    # same plugin set: decoded bytes per second over plain bytes per second.
    ratio = gz[ro] * (a.gzip_mb << 20) / gz_bytes / tput[ro]
    print(f"  gzip body decoded for the read-only plugin: decoded rate / plain rate {ratio:5.2f} (target >= 0.5)")
    print(f"  memory per idle keep-alive connection: read-only {mem[ro]['kib_per_flow']:.2f} KiB (target <= 64), "
          f"no plugin {mem[none]['kib_per_flow']:.2f} KiB")


if __name__ == "__main__":
    main()
