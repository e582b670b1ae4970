#!/usr/bin/env python3
"""TLS interception benchmark: the same nginx origin reached directly,
through vrx (dovsim handing the flows over), through sslsplit and through
mitmproxy (each in its static forwarding mode, with its own CA, which the
client trusts). Figures of one run, side by side, with their ratios:

- new intercepted TLS handshakes per second (full handshakes, keyring cache
  warm), with 1, 2 and 4 workers (vrx) or CPUs (sslsplit, which sizes its
  thread pool by the machine, so both are held to the same CPUs);
- HTTP/1.1 requests per second over kept-alive intercepted connections;
- throughput of one intercepted flow downloading a large file;
- resident memory per idle intercepted flow with 10,000 flows open.

Started by run.sh; every process it starts is stopped by its pid."""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
from benchlib import (Procs, can_connect, cpu_ticks, end_run, reserved_port, pinned, rss_kib,  # noqa: E402
                      start_vrx, thread_ticks, vrx_workdir, wait_for)
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import callgrind_profile  # noqa: E402
import handshake_cpu  # noqa: E402


def keypool_ticks(pid):
    """CPU ticks of vrx's threads that fill its pool of leaf keys."""
    return sum(t for comm, t in thread_ticks(pid).values() if comm.startswith("vrx:keypool"))


def wait_key_pool(pid, timeout=180):
    """vrx fills its pool of leaf keys after start-up, on the CPUs the
    workers use; the figures wait until that is done (a warm keyring cache
    takes no key from the pool afterwards)."""
    deadline = time.monotonic() + timeout
    last = keypool_ticks(pid)
    while time.monotonic() < deadline:
        time.sleep(1)
        now = keypool_ticks(pid)
        if now == last:
            return
        last = now
    print("bench: vrx's key pool was still being filled; figures go on", flush=True)


def sh(args, **kw):
    return subprocess.run([str(a) for a in args], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


# ---------------------------------------------------------------- set-up

def make_pki(d):
    """Origin CA and certificate (EC P-256), and the proxies' CAs (RSA 2048:
    every proxy signs its leaves with RSA 2048 keys, so the client-side
    handshakes cost the same)."""
    os.makedirs(d, exist_ok=True)
    j = lambda n: os.path.join(d, n)
    sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=bench origin CA", "-keyout", j("origin-ca.key"), "-out", j("origin-ca.pem")])
    sh(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
        "/CN=localhost", "-keyout", j("origin.key"), "-out", j("origin.csr")])
    open(j("origin.ext"), "w").write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    sh(["openssl", "x509", "-req", "-in", j("origin.csr"), "-CA", j("origin-ca.pem"), "-CAkey", j("origin-ca.key"),
        "-CAcreateserial", "-days", "2", "-extfile", j("origin.ext"), "-out", j("origin.pem")])
    sh(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bench sslsplit CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", j("sslsplit-ca.key"), "-out", j("sslsplit-ca.pem")])
    for f in os.listdir(d):
        os.chmod(j(f), 0o600 if f.endswith(".key") else 0o644)
    return {"origin_ca": j("origin-ca.pem"), "origin_cert": j("origin.pem"), "origin_key": j("origin.key"),
            "sslsplit_ca": j("sslsplit-ca.pem"), "sslsplit_key": j("sslsplit-ca.key")}


def start_nginx(procs, work, pki, port, big_mb, cpus, extra_locations="", listen_extra=""):
    d = os.path.join(work, "nginx")
    os.makedirs(os.path.join(d, "www"), exist_ok=True)
    os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
    open(os.path.join(d, "www", "index.html"), "w").write("<html><body>bench origin</body></html>\n")
    block = os.urandom(1 << 20)
    with open(os.path.join(d, "www", "big.bin"), "wb") as f:
        for i in range(big_mb):
            f.write(i.to_bytes(8, "big") + block[8:])
    conf = os.path.join(d, "nginx.conf")
    open(conf, "w").write(f"""
worker_processes {len(cpus) if cpus else 2};
worker_rlimit_nofile 200000;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 60000; }}
http {{
    access_log off;
    client_body_temp_path {d}/tmp/body;
    proxy_temp_path {d}/tmp/proxy;
    fastcgi_temp_path {d}/tmp/fastcgi;
    uwsgi_temp_path {d}/tmp/uwsgi;
    scgi_temp_path {d}/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 600;
    keepalive_requests 10000000;
    server {{
        listen 127.0.0.1:{port} ssl{listen_extra};
        ssl_certificate {pki['origin_cert']};
        ssl_certificate_key {pki['origin_key']};
        ssl_protocols TLSv1.2 TLSv1.3;
        root {d}/www;
        location / {{ }}
        {extra_locations}
    }}
}}
""")
    p = procs.start("nginx", ["nginx", "-p", d, "-c", conf], cpus=cpus)
    wait_for(lambda: can_connect(port), 10, "nginx")
    return p


class EndpointNginx:
    """nginx alone, one worker on the given CPUs, terminating TLS with a leaf
    like the proxies' forged ones (RSA 2048 signed by an RSA CA, or the
    origin's ECDSA P-256): what one OpenSSL endpoint costs per full
    handshake on this CPU, a practical floor for a proxy that runs two."""

    def __init__(self, procs, work, pki, leaf, cpus):
        d = os.path.join(work, f"endpoint-{leaf}")
        os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
        j = lambda n: os.path.join(d, n)
        if leaf == "rsa":
            sh(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", j("leaf.key"),
                "-out", j("leaf.csr")])
            open(j("leaf.ext"), "w").write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
            sh(["openssl", "x509", "-req", "-in", j("leaf.csr"), "-CA", pki["sslsplit_ca"], "-CAkey",
                pki["sslsplit_key"], "-CAcreateserial", "-CAserial", j("ca.srl"), "-days", "2", "-extfile",
                j("leaf.ext"), "-out", j("leaf.pem")])
            cert, key, self.ca = j("leaf.pem"), j("leaf.key"), pki["sslsplit_ca"]
            os.chmod(key, 0o600)
        else:
            cert, key, self.ca = pki["origin_cert"], pki["origin_key"], pki["origin_ca"]
        open(j("index.html"), "w").write("<html><body>bench endpoint</body></html>\n")
        self.port = reserved_port()
        temps = "".join(f"    {k}_temp_path {d}/tmp/{k};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = j("nginx.conf")
        open(conf, "w").write(f"""
worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 10000; }}
http {{
    access_log off;
{temps}    server {{
        listen 127.0.0.1:{self.port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_tickets off;
        root {d};
        location / {{ }}
    }}
}}
""")
        self.procs = procs
        self.proc = procs.start(f"nginx-endpoint-{leaf}", ["nginx", "-p", d, "-c", conf], cpus=cpus)
        wait_for(lambda: can_connect(self.port), 10, "endpoint nginx")
        self.pid = self.proc.pid

    def stop(self):
        self.procs.stop(self.proc)


def add_rule_tables(d, tables):
    """Adds rows ({table: rows}) to the rule file of vrx's working directory d."""
    path = os.path.join(d, "resource", "nork", "static_rules.json")
    rules = json.load(open(path))
    for name, rows in tables.items():
        rules["tables"].setdefault(name, []).extend(rows)
    json.dump(rules, open(path, "w"))


class Vrx:
    def __init__(self, a, procs, work, pki, origin_port, workers, cpus, dov_cpu, tag=None, binary=None, env=None,
                 keys=None, ready_timeout=60, setup=None):
        """setup(d), when given, prepares the working directory d further
        (other profiles, rules) before vrx starts."""
        self.a, self.procs = a, procs
        tag = tag or str(workers)
        d = self.dir = os.path.join(work, f"vrx-{tag}")
        vrx_workdir(d, {
            ("system", "nr_worker_threads"): workers,
            ("STAT", "statsd_set_prometheus_port"): 0,
            ("dov", "scm_socket_file"): "./run/scm.sock",
            ("dov", "send_switch"): 0,
            ("dov", "watchdog_switch"): 0,
            ("ssl", "trusted_cert_file"): pki["origin_ca"],
            **(keys or {}),
        })
        if setup:
            setup(d)
        self.ca = os.path.join(d, "gateway-ca.crt")
        sh(["openssl", "x509", "-in", os.path.join(d, "resource", "vrx", "vexolab-ca.pem"), "-out", self.ca])
        binary = binary or os.path.join(a.build_dir, "platform", "vrx")
        self.proc = start_vrx(procs, f"vrx-{tag}", binary, d, ready_timeout, d, cpus=cpus, env=env)
        dlog = os.path.join(work, f"dovsim-{tag}.log")
        self.dov = procs.start(f"dovsim-{tag}", [
            os.path.join(a.build_dir, "tools", "dovsim", "dovsim"), "--scm-socket", "./run/scm.sock", "--no-cmsg",
            "--protocol", "tls", "--output", "/dev/null", "--listen", f"127.0.0.1:0=127.0.0.1:{origin_port}"],
            cpus=[dov_cpu] if dov_cpu is not None else None, cwd=d)
        wait_for(lambda: "dovsim: ready" in open(dlog).read(), 10, "dovsim")
        self.port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", open(dlog).read()).group(1))
        self.pid = self.proc.pid

    def stop(self):
        self.procs.stop(self.dov)
        self.procs.stop(self.proc)


def ready_vrx(a, procs, work, pki, origin_port, plan, workers, tag=None, **kw):
    """A Vrx (kw: its further arguments) with `workers` workers pinned to
    CPUs 0..workers-1 and its DOV simulator to the plan's CPU (nothing pinned
    without a plan), checked to intercept with the gateway's CA and with its
    key pool filled: ready to be measured."""
    cpus = list(range(workers)) if plan else None
    v = Vrx(a, procs, work, pki, origin_port, workers, cpus, plan["dov"] if plan else None, tag, **kw)
    check_interception(v.port, v.ca, "Velkagate Trusted CA")
    wait_key_pool(v.pid)
    return v


class SslSplit:
    def __init__(self, procs, work, pki, origin_port, cpus, tag):
        self.procs = procs
        self.port = reserved_port()
        self.ca = pki["sslsplit_ca"]
        self.proc = procs.start(f"sslsplit-{tag}", [
            "sslsplit", "-k", pki["sslsplit_key"], "-c", pki["sslsplit_ca"], "-u", "root",
            "ssl", "127.0.0.1", self.port, "127.0.0.1", origin_port], cpus=cpus)
        wait_for(lambda: can_connect(self.port), 15, "sslsplit")
        self.pid = self.proc.pid

    def stop(self):
        self.procs.stop(self.proc)


class Mitmproxy:
    def __init__(self, procs, work, pki, origin_port, cpus, http2=False):
        self.procs = procs
        self.port = reserved_port()
        confdir = os.path.join(work, "mitmproxy")
        os.makedirs(confdir, exist_ok=True)
        self.proc = procs.start("mitmproxy", [
            "mitmdump", "--mode", f"reverse:https://127.0.0.1:{origin_port}", "--listen-host", "127.0.0.1",
            "--listen-port", self.port, "--set", f"confdir={confdir}",
            "--set", f"ssl_verify_upstream_trusted_ca={pki['origin_ca']}", "--set", "flow_detail=0",
            "--set", "termlog_verbosity=warn", "--set", "stream_large_bodies=1m", "--set", f"http2={'true' if http2 else 'false'}",
            "--set", "keep_host_header=true",
            # Eagerly (its default) it makes the upstream handshake before the
            # client's hello has come, so offers the origin no ALPN, gets none
            # and answers the client with none: h2 clients fall back to
            # HTTP/1.1. Lazily it offers the origin what the client offered.
            *(["--set", "connection_strategy=lazy"] if http2 else [])], cpus=cpus)
        self.ca = os.path.join(confdir, "mitmproxy-ca-cert.pem")
        wait_for(lambda: can_connect(self.port) and os.path.exists(self.ca), 60, "mitmproxy")
        self.pid = self.proc.pid

    def stop(self):
        self.procs.stop(self.proc)


# ---------------------------------------------------------------- figures

def check_interception(port, ca, expect_issuer):
    """One request with the proxy's CA trusted: proves the path works and
    whose certificate the client sees."""
    p = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert", ca, "--resolve",
                        f"localhost:{port}:127.0.0.1", "-o", "/dev/null", "-w", "%{http_code}",
                        f"https://localhost:{port}/index.html"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0 or p.stdout != b"200":
        raise SystemExit(f"bench: no intercepted request through port {port}: {p.stderr.decode().strip()}")
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost"],
                         input=b"", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=20).stdout.decode()
    issuer = re.search(r"^issuer=(.*)$", out, re.M)
    issuer = issuer.group(1).strip() if issuer else "?"
    if expect_issuer not in issuer:
        raise SystemExit(f"bench: port {port} shows a certificate issued by {issuer}, not {expect_issuer}")
    return issuer


def handshakes(a, port, ca, cpus, pid=None):
    """Runs the handshake load; with pid, also how busy that proxy was in
    the measured window (percent of one CPU)."""
    args = [a.tlsload, "handshakes", "--port", port, "--ca", ca, "--threads", a.client_threads,
            "--seconds", a.seconds, "--warmup", 1, "--tls-max", a.tls_max]
    args = pinned(args, cpus)
    client = subprocess.Popen([str(x) for x in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # CPU time in the measured window: the proxy's (is it the limit?) and the
    # client's (or is the client?).
    time.sleep(1.1)
    t0, p0, k0 = time.monotonic(), cpu_ticks(pid) if pid else 0, cpu_ticks(client.pid)
    time.sleep(max(a.seconds - 0.3, 0.5))
    el = (time.monotonic() - t0) * os.sysconf("SC_CLK_TCK") / 100.0
    busy = (cpu_ticks(pid) - p0) / el if pid else None
    client_busy = (cpu_ticks(client.pid) - k0) / el
    out, err = client.communicate(timeout=a.seconds + 120)
    if client.returncode != 0:
        raise SystemExit(f"bench: tlsload through port {port}: {err.decode()}")
    r = json.loads(out.decode().strip().splitlines()[-1])
    r["proxy_cpu_pct"] = round(busy) if busy is not None else None
    r["client_cpu_pct"] = round(client_busy)
    if r["errors"] or r["resumed"]:
        print(f"    note: {r['errors']} failed connections, {r['resumed']} resumed sessions", flush=True)
    return r


def hs_line(name, r):
    cpu = f", proxy busy {r['proxy_cpu_pct']}% of a CPU" if r.get("proxy_cpu_pct") is not None else ""
    cpu += f", client {r['client_cpu_pct']}%"
    print(f"  handshakes/s  {name:<24} {r['per_second']:7.0f}  ({r['version']}{cpu})", flush=True)


def h2load_args(a, port, cpus, options, target="/index.html", scheme="https"):
    return pinned(["h2load", *options, "-t", "2", "-D", str(int(a.seconds)), "--warm-up-time", "1",
                   f"{scheme}://127.0.0.1:{port}{target}"], cpus)


def h2load_result(out, port, protocol):
    """Requests per second from h2load's output; every request must have
    succeeded over the given application protocol."""
    m = re.search(r"finished in [^,]+, ([0-9.]+) req/s", out)
    failed = re.search(r"requests: .* (\d+) failed", out)
    proto = re.search(r"Application protocol: (\S+)", out)
    # A run that finished no request is a failure, not a figure of 0.
    if not m or not float(m.group(1)) or (failed and int(failed.group(1))) or not proto or proto.group(1) != protocol:
        raise SystemExit(f"bench: h2load through port {port}:\n{out}")
    return float(m.group(1))


def h2load_rps(a, port, cpus, options, protocol, target="/index.html", scheme="https"):
    """Requests per second of one h2load run of target against port."""
    out = sh(h2load_args(a, port, cpus, options, target, scheme), timeout=a.seconds + 120).stdout.decode()
    return h2load_result(out, port, protocol)


KEEPALIVE_LOAD = ["--h1", "-c", "64"]


def keepalive_rps(a, port, cpus):
    return h2load_rps(a, port, cpus, KEEPALIVE_LOAD, "http/1.1")


def keepalive_cost(a, port, cpus, pid):
    """Kept-alive requests per second (as keepalive_rps) and the proxy's CPU
    time per request in microseconds, taken over the measured window (after
    h2load's warm-up, so the handshakes are not in it)."""
    client = subprocess.Popen([str(x) for x in h2load_args(a, port, cpus, KEEPALIVE_LOAD)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    time.sleep(1.3)
    t0, c0 = time.monotonic(), cpu_ticks(pid)
    time.sleep(max(a.seconds - 0.5, 0.5))
    busy = (cpu_ticks(pid) - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)
    out = client.communicate(timeout=a.seconds + 120)[0].decode()
    if client.returncode != 0:
        raise SystemExit(f"bench: h2load through port {port}:\n{out}")
    rps = h2load_result(out, port, "http/1.1")
    return rps, busy * 1e6 / rps


def download(a, port, ca, cpus):
    args = ["curl", "-sS", "--noproxy", "*", "--max-time", "600", "--cacert", ca, "--http1.1", "--resolve",
            f"localhost:{port}:127.0.0.1", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}",
            f"https://localhost:{port}/big.bin"]
    args = pinned(args, cpus)
    speed, size = sh(args, timeout=700).stdout.decode().split()
    if int(size) != a.big_mb << 20:
        raise SystemExit(f"bench: download through port {port} got {size} bytes")
    return float(speed) * 8 / 1e9  # Gbit/s


def paired_downloads(a, port, ca, cpus, direct_port, direct_ca, direct_runs):
    """One flow's throughput through a proxy, the median of --repeat
    downloads, each run right after a direct one (appended to direct_runs):
    one download alone swings with what else the machine does."""
    runs = []
    for _ in range(a.repeat):
        direct_runs.append(download(a, direct_port, direct_ca, cpus))
        runs.append(download(a, port, ca, cpus))
    return statistics.median(runs)


def idle_memory(a, port, ca, pid, cpus, flows=None):
    """Resident growth of the proxy per idle intercepted flow (each flow made
    its handshake and one request, then stays open)."""
    flows = flows or a.idle_flows
    time.sleep(1)
    rss0 = rss_kib(pid, descendants=True)
    args = [a.tlsload, "hold", "--port", port, "--ca", ca, "--flows", flows, "--threads", 8]
    args = pinned(args, cpus)
    hold = subprocess.Popen([str(x) for x in args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        line = hold.stdout.readline().decode()
        got = json.loads(line) if line.strip() else {"held": 0, "error": hold.stderr.read().decode()}
        held = got.get("held", 0)
        if held < flows * 0.99:
            raise SystemExit(f"bench: idle flows through port {port}: {got}")
        time.sleep(2)
        rss1 = rss_kib(pid, descendants=True)
    finally:
        hold.stdin.close()
        hold.wait(timeout=120)
    return {"flows": held, "rss_kib_before": rss0, "rss_kib_after": rss1,
            "kib_per_flow": round((rss1 - rss0) / held, 2)}


def keepalive_cpu(a, procs, work, pki, origin, plan, rest):
    """CPU per kept-alive request: one vrx worker and sslsplit held to the
    same single CPU, 64 kept-alive connections of small requests each; then
    vrx with two workers against the direct path. Each proxy runs fresh,
    after its interception was checked."""
    cpus_of = (lambda w: list(range(w))) if plan else (lambda w: None)
    direct = keepalive_rps(a, origin, rest)
    fig = {}
    v = ready_vrx(a, procs, work, pki, origin, plan, 1, "ka1")
    fig["vrx/1"] = keepalive_cost(a, v.port, rest, v.pid)
    v.stop()
    sp = SslSplit(procs, work, pki, origin, cpus_of(1), "ka1")
    check_interception(sp.port, sp.ca, "bench sslsplit CA")
    fig["sslsplit/1"] = keepalive_cost(a, sp.port, rest, sp.pid)
    sp.stop()
    v = ready_vrx(a, procs, work, pki, origin, plan, 2, "ka2")
    fig["vrx/2"] = keepalive_cost(a, v.port, rest, v.pid)
    v.stop()
    print("\nkept-alive requests (h2load --h1, 64 connections, index.html):")
    print(f"  {'direct':<12} {direct:9.0f} requests/s")
    for k, (rps, us) in fig.items():
        print(f"  {k:<12} {rps:9.0f} requests/s   {us:6.1f} us of proxy CPU per request")
    ratio = fig["vrx/1"][1] / fig["sslsplit/1"][1]
    print(f"  CPU per request, one worker: vrx / sslsplit {ratio:5.2f} (target <= 0.5)")
    print(f"  requests/s with two workers: vrx / direct {fig['vrx/2'][0] / direct:5.2f} (target >= 0.8)")
    return {"direct_rps": direct, **{k: {"rps": r, "cpu_us_per_request": u} for k, (r, u) in fig.items()}}


def cpu_plan(ncpu, workers):
    """Proxies on CPUs 0..w-1 (what "w workers" or "w CPUs" means here), the
    DOV simulator on the next one, the origin and the clients on the rest."""
    need = max(workers) + 3
    if ncpu < need:
        return None
    return {"dov": max(workers), "rest": list(range(max(workers) + 1, ncpu))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--tlsload", required=True)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--idle-flows", type=int, default=10000)
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--mitmproxy-idle-flows", type=int, default=1000,
                    help="mitmproxy makes a few dozen handshakes a second: its memory figure uses fewer flows")
    ap.add_argument("--big-mb", type=int, default=512)
    ap.add_argument("--repeat", type=int, default=5, help="downloads per proxy for the one-flow figure")
    ap.add_argument("--client-threads", type=int, default=48)
    ap.add_argument("--tls-max", default="1.2", choices=["1.2", "1.3"],
                    help="client version in the handshake figure (sslsplit 0.5 speaks TLS 1.2 at most)")
    ap.add_argument("--no-mitmproxy", action="store_true")
    ap.add_argument("--handshake-cpu-only", action="store_true",
                    help="only the CPU per intercepted handshake against the crypto floor")
    ap.add_argument("--no-handshake-cpu", action="store_true")
    ap.add_argument("--keepalive-cpu-only", action="store_true",
                    help="only the CPU per kept-alive request of one vrx worker against sslsplit on one CPU, "
                         "and vrx's kept-alive requests/s with two workers against direct")
    ap.add_argument("--callgrind", metavar="DIR",
                    help="instead of the figures: instruction counts per intercepted handshake of vrx under "
                         "valgrind's callgrind (for machines without hardware counters), profiles kept in DIR")
    ap.add_argument("--syscalls", action="store_true",
                    help="with --callgrind: vrx runs natively and its system calls per handshake are counted")
    ap.add_argument("--handshake-key-types", default="rsa,auto",
                    help="vrx key types of the CPU-per-handshake figure")
    ap.add_argument("--keep", action="store_true", help="keep the working directory")
    a = ap.parse_args()
    a.workers = [int(w) for w in a.workers.split(",")]
    work = tempfile.mkdtemp(prefix="vrx-bench-tls-")
    os.chmod(work, 0o755)  # nginx workers and sslsplit run as other users
    # Each proxy holds two descriptors per flow; keep room for its own.
    hard = __import__("resource").getrlimit(__import__("resource").RLIMIT_NOFILE)[1]
    if a.idle_flows > (hard - 256) // 2:
        a.idle_flows = (hard - 256) // 2
        print(f"bench: descriptor limit {hard}: {a.idle_flows} idle flows instead of 10,000 (the figure is per flow)")
    procs = Procs(work, stop_timeout=15)
    results = {"machine": {"cpus": os.cpu_count(), "kernel": os.uname().release}}
    try:
        run(a, work, procs, results)
    finally:
        end_run(procs, work, a.keep, results, "tls")


def run(a, work, procs, results):
    ncpu = os.cpu_count()
    plan = cpu_plan(ncpu, a.workers)
    if plan is None:
        print(f"bench: {ncpu} CPUs are too few to keep proxies, origin and clients apart; nothing is pinned")
    rest = plan["rest"] if plan else None
    cpus_of = (lambda w: list(range(w))) if plan else (lambda w: None)
    pki = make_pki(os.path.join(work, "pki"))
    origin = reserved_port()
    start_nginx(procs, work, pki, origin, a.big_mb, rest)
    print(f"bench: {ncpu} CPUs; proxies on CPUs 0..w-1, dovsim on CPU {plan['dov'] if plan else '-'}, "
          f"origin and clients on {rest}; {a.seconds:g} s per figure, client TLS {a.tls_max} "
          f"for handshakes, {a.client_threads} client threads", flush=True)

    if a.keepalive_cpu_only:
        results["keepalive_cpu"] = keepalive_cpu(a, procs, work, pki, origin, plan, rest)
        return
    if a.callgrind:
        results["callgrind"] = callgrind_profile.run(a, {
            "rest": rest, "handshakes_with": handshakes,
            "make_vrx": lambda tag, key_type, prom, binary: Vrx(
                a, procs, work, pki, origin, 1, cpus_of(1), plan["dov"] if plan else None, tag, binary=binary,
                # No key pool: its threads would count in the process's
                # instructions; the one forge of a warm cache runs before the
                # counting starts.
                keys={**handshake_cpu.vrx_keys(key_type, prom), ("key_keeper", "key_pool_size"): 0,
                      ("key_keeper", "key_pool_threads"): 0}, ready_timeout=600),
            "check": lambda v: (check_interception(v.port, v.ca, "Velkagate Trusted CA"), wait_key_pool(v.pid, 600)),
        })
        return
    if not a.no_handshake_cpu:
        results["handshake_cpu"] = handshake_cpu.run(a, {
            "handshakes": handshakes, "rest": rest, "proxy_cpus": cpus_of(1) or [0],
            "make_vrx": lambda tag, key_type, prom: Vrx(
                a, procs, work, pki, origin, 1, cpus_of(1), plan["dov"] if plan else None, tag,
                    keys=handshake_cpu.vrx_keys(key_type, prom)),
            "make_sslsplit": lambda tag: SslSplit(procs, work, pki, origin, cpus_of(1), tag),
            "make_endpoint": lambda leaf: EndpointNginx(procs, work, pki, leaf, cpus_of(1)),
            "check": lambda p: (check_interception(p.port, p.ca, "Velkagate Trusted CA" if isinstance(p, Vrx)
                                                   else "bench sslsplit CA"),
                                wait_key_pool(p.pid) if isinstance(p, Vrx) else None),
        })
        if a.handshake_cpu_only:
            return

    hs, hsd, rps, tput, mem = {}, {}, {}, {}, {}
    r = handshakes(a, origin, pki["origin_ca"], rest)
    hs["direct"] = r["per_second"]
    hsd["direct"] = r
    hs_line("direct", r)
    rps["direct"] = keepalive_rps(a, origin, rest)
    direct_runs = []

    mid = 2 if 2 in a.workers else a.workers[0]
    def fresh_vrx(w, tag=None):
        return ready_vrx(a, procs, work, pki, origin, plan, w, tag)

    def fresh_sslsplit(w, tag=None):
        s = SslSplit(procs, work, pki, origin, cpus_of(w), tag or w)
        check_interception(s.port, s.ca, "bench sslsplit CA")
        return s

    def measure(name, w, fresh, label):
        """The figures of one proxy with w workers or CPUs: handshakes and,
        for the middle count, memory (on a fresh proxy: 10,000 flows come and
        go in this measurement, and leave a heap and caches that would weigh
        on what follows; the other figures run on another fresh one), kept-
        alive requests and one flow's throughput."""
        p = fresh(w)
        if w == mid:
            mem[name] = idle_memory(a, p.port, p.ca, p.pid, rest)
            p.stop()
            p = fresh(w, f"{w}b")
        r = handshakes(a, p.port, p.ca, rest, p.pid)
        hs[f"{name}/{w}"] = r["per_second"]
        hsd[f"{name}/{w}"] = r
        hs_line(label, r)
        if w == mid:
            rps[name] = keepalive_rps(a, p.port, rest)
            tput[name] = paired_downloads(a, p.port, p.ca, rest, origin, pki["origin_ca"], direct_runs)
        p.stop()

    for w in a.workers:
        measure("vrx", w, fresh_vrx, f"vrx, {w} worker(s)")
        measure("sslsplit", w, fresh_sslsplit, f"sslsplit, {w} CPU(s)")

    if not a.no_mitmproxy:
        m = Mitmproxy(procs, work, pki, origin, cpus_of(1))
        check_interception(m.port, m.ca, "mitmproxy")
        mem["mitmproxy"] = idle_memory(a, m.port, m.ca, m.pid, rest, min(a.mitmproxy_idle_flows, a.idle_flows))
        r = handshakes(a, m.port, m.ca, rest, m.pid)
        hs["mitmproxy/1"] = r["per_second"]
        hsd["mitmproxy/1"] = r
        hs_line("mitmproxy, 1 CPU", r)
        rps["mitmproxy"] = keepalive_rps(a, m.port, rest)
        tput["mitmproxy"] = paired_downloads(a, m.port, m.ca, rest, origin, pki["origin_ca"], direct_runs)
        m.stop()

    tput["direct"] = statistics.median(direct_runs)
    results.update({"handshakes_per_s": hs, "handshakes_detail": hsd, "keepalive_requests_per_s": rps,
                    "one_flow_gbit_per_s": tput, "idle_memory": mem, "workers_for_other_figures": mid,
                    "big_mb": a.big_mb, "idle_flows": a.idle_flows})

    print(f"\nrequests/s over kept-alive connections (h2load, 64 connections; proxies with {mid} workers/CPUs):")
    for k, v in rps.items():
        print(f"  {k:<10} {v:10.0f}")
    print(f"one flow downloading {a.big_mb} MiB (curl; median of {a.repeat} downloads, each after a direct one):")
    for k, v in tput.items():
        print(f"  {k:<10} {v:8.2f} Gbit/s")
    print("resident memory per idle intercepted flow:")
    for k, v in mem.items():
        print(f"  {k:<10} {v['kib_per_flow']:8.2f} KiB  ({v['rss_kib_before']} -> {v['rss_kib_after']} KiB, "
              f"{v['flows']} flows)")

    print("\nratios measured in this run:")
    for w in a.workers:
        print(f"  handshakes/s with {w}: vrx/sslsplit {hs[f'vrx/{w}'] / hs[f'sslsplit/{w}']:5.2f}   "
              f"vrx/direct {hs[f'vrx/{w}'] / hs['direct']:5.2f}")
    # On a machine shared with other work the proxies do not always get the
    # CPUs they are pinned to; handshakes per CPU-second of the proxy compare
    # what each one does with the CPU time it got.
    def per_cpu(key):
        d = hsd[key]
        return d["per_second"] / (d["proxy_cpu_pct"] / 100.0) if d.get("proxy_cpu_pct") else float("nan")

    for w in a.workers:
        print(f"  handshakes per proxy CPU-second with {w}: vrx {per_cpu(f'vrx/{w}'):6.0f}   "
              f"sslsplit {per_cpu(f'sslsplit/{w}'):6.0f}   "
              f"vrx/sslsplit {per_cpu(f'vrx/{w}') / per_cpu(f'sslsplit/{w}'):5.2f}")
    if 1 in a.workers and 2 in a.workers:
        print(f"  handshakes/s from 1 to 2 workers: vrx x{hs['vrx/2'] / hs['vrx/1']:4.2f}   "
              f"sslsplit x{hs['sslsplit/2'] / hs['sslsplit/1']:4.2f}")
    print(f"  kept-alive requests/s: vrx/direct {rps['vrx'] / rps['direct']:5.2f}   "
          f"vrx/sslsplit {rps['vrx'] / rps['sslsplit']:5.2f}"
          + (f"   vrx/mitmproxy {rps['vrx'] / rps['mitmproxy']:5.2f}" if "mitmproxy" in rps else ""))
    print(f"  one flow: vrx/direct {tput['vrx'] / tput['direct']:5.2f}   "
          f"vrx/sslsplit {tput['vrx'] / tput['sslsplit']:5.2f}"
          + (f"   vrx/mitmproxy {tput['vrx'] / tput['mitmproxy']:5.2f}" if "mitmproxy" in tput else ""))
    print(f"  memory: {mem['vrx']['kib_per_flow']:.2f} KiB per idle intercepted flow in vrx, "
          f"sslsplit {mem['sslsplit']['kib_per_flow']:.2f}"
          + (f", mitmproxy {mem['mitmproxy']['kib_per_flow']:.2f}" if "mitmproxy" in mem else ""))


if __name__ == "__main__":
    main()
