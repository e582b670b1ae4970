#!/usr/bin/env python3
"""Web cache benchmark: kept-alive intercepted HTTP/1.1 requests per second
(h2load, 64 connections) for one cacheable 16 KiB page

- "direct": from the nginx origin itself;
- "nocache": through vrx with the web cache off;
- "hit-s3": through vrx answering every request from the object store
  (s3rver);
- "hit-redis": the same with the object kept whole in redis (store way 2);
- "s3rver": the stored object fetched from s3rver directly over plain
  HTTP/1.1 (what the store itself serves: the ceiling of "hit-s3");

with the ratios of the hits against "nocache" (target: at least 0.7), and
the latency (p50, p99) of one request over a kept-alive intercepted
connection when it is a hit against when it is a miss (a new URL each time:
the origin answers and the page is stored). Started by run_web_cache.sh;
every process it starts is stopped by its pid."""

import http.client
import os
import re
import ssl
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tls"))
import tls_bench as tb  # noqa: E402
from benchlib import bench_args, can_connect, reserved_port, run_bench, set_keys, wait_for  # noqa: E402

PAGE = "/page16k.bin"
PAGE_SIZE = 16 << 10
S3RVER_JS = os.path.join(REPO, "tools", "s3rver", "node_modules", "s3rver", "bin", "s3rver.js")
BUCKET = "bench-cache"

# The page: stored for an hour; not HTML (HTML is never stored). The cache
# rule lets a request without cache directives read the cache at once
# (no_revalidate) and takes URLs with a query (the misses' URLs).
ORIGIN_LOCATION = f"""
        location = {PAGE} {{
            add_header Cache-Control "max-age=3600";
        }}"""
CACHE_RULES = {
    "PXY_CACHE_COMPILE": [[1, 0, "0x01", 0, 1, "", {"no_revalidate": 1, "cache_dyn_url": 1}, 1]],
    "PXY_CACHE_HTTP_URL": [[1, 1, 1, "sub", 1, "", PAGE, 1]],
}


def start_s3rver(procs, work):
    d = os.path.join(work, "s3")
    os.makedirs(d, exist_ok=True)
    procs.start("s3rver", ["node", S3RVER_JS, "-d", d, "-a", "127.0.0.1", "-p", "0", "--configure-bucket", BUCKET])
    log = os.path.join(work, "s3rver.log")
    wait_for(lambda: re.search(r"listening on 127\.0\.0\.1:\d+", open(log).read()), 30, "s3rver")
    return int(re.search(r"listening on 127\.0\.0\.1:(\d+)", open(log).read()).group(1))


def start_redis(procs, work):
    port = reserved_port()
    d = os.path.join(work, "redis")
    os.makedirs(d, exist_ok=True)
    procs.start("redis", ["redis-server", "--port", port, "--bind", "127.0.0.1", "--dir", d, "--save", "",
                          "--appendonly", "no"])
    wait_for(lambda: can_connect(port), 15, "redis-server")
    return port


def cache_setup(s3_port, redis_port=None, store_connections=64):
    """What a vrx working directory gets for the web cache."""
    def setup(d):
        keys = {("VELKA_CACHE", "enable_cache"): 1, ("VELKA_CACHE", "CACHE_BUCKET_NAME"): BUCKET,
                ("VELKA_CACHE", "MINIO_IP_LIST"): "127.0.0.1", ("VELKA_CACHE", "MINIO_LISTEN_PORT"): s3_port,
                ("VELKA_CACHE", "MAX_CURL_SESSION_NUM"): 1000,
                # libcurl no longer pipelines HTTP/1.1: one connection per
                # store server would carry one read at a time per worker.
                ("VELKA_CACHE", "MAX_CONNECTION_PER_HOST"): store_connections}
        if redis_port:
            keys.update({("VELKA_CACHE", "CACHE_STORE_OBJECT_WAY"): 2,
                         ("VELKA_CACHE", "REDIS_CLUSTER_IP_LIST"): "127.0.0.1",
                         ("VELKA_CACHE", "REDIS_CLUSTER_PORT_RANGE"): redis_port,
                         ("VELKA_CACHE", "REDIS_CACHE_OBJECT_SIZE"): 2 * PAGE_SIZE})
        set_keys(os.path.join(d, "conf", "torvi", "torvi_pxy.conf"), keys)
        tb.add_rule_tables(d, CACHE_RULES)
    return setup


def no_cache(d):
    set_keys(os.path.join(d, "conf", "torvi", "torvi_pxy.conf"), {("VELKA_CACHE", "enable_cache"): 0})


class KeptAlive:
    """One kept-alive intercepted connection through vrx, trusting its CA."""

    def __init__(self, port, ca):
        ctx = ssl.create_default_context(cafile=ca)
        self.conn = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=30)
        self.conn.sock = None

    def get(self, path):
        """(seconds, X-VK-Cache-Lookup, body length) of one GET."""
        t0 = time.perf_counter()
        self.conn.request("GET", path)
        r = self.conn.getresponse()
        body = r.read()
        return time.perf_counter() - t0, r.getheader("X-VK-Cache-Lookup"), len(body)

    def close(self):
        self.conn.close()


def wait_hit(v):
    """Requests the page until the cache answers it (the first request is
    a miss whose upload ends shortly after its response)."""
    c = KeptAlive(v.port, v.ca)
    try:
        wait_for(lambda: c.get(PAGE)[1] == "HIT", 30, "the page served from the cache")
    finally:
        c.close()


def stored_object(work):
    """The path ("/bucket/...") of the one object s3rver holds."""
    root = os.path.join(work, "s3")
    for d, _, files in os.walk(os.path.join(root, BUCKET)):
        for f in files:
            if f.endswith("._S3rver_object"):
                return "/" + os.path.relpath(os.path.join(d, f), root)[:-len("._S3rver_object")]
    raise SystemExit("bench: s3rver holds no object")


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))]


def latencies(a, v):
    """p50 and p99 in ms of hits and of misses, alternating, over one
    kept-alive connection."""
    c = KeptAlive(v.port, v.ca)
    hits, misses = [], []
    try:
        for i in range(a.latency_requests):
            t, lookup, size = c.get(PAGE)
            if lookup != "HIT" or size != PAGE_SIZE:
                raise SystemExit(f"bench: a request for the stored page was not a hit ({lookup}, {size} bytes)")
            hits.append(t)
            t, lookup, size = c.get(f"{PAGE}?miss={i}-{time.monotonic_ns()}")
            if lookup == "HIT" or size != PAGE_SIZE:
                raise SystemExit(f"bench: a request for a new URL was answered from the cache ({size} bytes)")
            misses.append(t)
    finally:
        c.close()
    ms = lambda xs, p: round(percentile(xs, p) * 1000, 3)
    return {"hit": {"p50_ms": ms(hits, 0.5), "p99_ms": ms(hits, 0.99)},
            "miss": {"p50_ms": ms(misses, 0.5), "p99_ms": ms(misses, 0.99)}, "requests": len(hits)}


def main():
    ap = bench_args()
    ap.add_argument("--latency-requests", type=int, default=500)
    a = ap.parse_args()
    run_bench(a, "web-cache", run)


def run(a, work, procs, results):
    plan = tb.cpu_plan(os.cpu_count(), [a.workers])
    rest = plan["rest"] if plan else None
    pki = tb.make_pki(os.path.join(work, "pki"))
    origin = reserved_port()
    tb.start_nginx(procs, work, pki, origin, 1, rest, extra_locations=ORIGIN_LOCATION)
    with open(os.path.join(work, "nginx", "www", PAGE.lstrip("/")), "wb") as f:
        f.write(os.urandom(PAGE_SIZE))
    s3_port = start_s3rver(procs, work)
    redis_port = start_redis(procs, work)
    print(f"bench: {os.cpu_count()} CPUs; vrx with {a.workers} workers/CPUs; {a.seconds:g} s per figure; "
          f"s3rver on {s3_port}, redis on {redis_port}", flush=True)

    def vrx(tag, setup):
        return tb.ready_vrx(a, procs, work, pki, origin, plan, a.workers, tag, setup=setup)

    rps = {"direct": tb.h2load_rps(a, origin, rest, ["--h1", "-c", "64"], "http/1.1", PAGE)}
    v = vrx("nocache", no_cache)
    rps["nocache"] = tb.h2load_rps(a, v.port, rest, ["--h1", "-c", "64"], "http/1.1", PAGE)
    v.stop()
    for name, setup in (("hit-s3", cache_setup(s3_port)), ("hit-redis", cache_setup(s3_port, redis_port))):
        v = vrx(name, setup)
        wait_hit(v)
        rps[name] = tb.h2load_rps(a, v.port, rest, ["--h1", "-c", "64"], "http/1.1", PAGE)
        if name == "hit-s3":
            results["latency"] = latencies(a, v)
            rps["s3rver"] = tb.h2load_rps(a, s3_port, rest, ["--h1", "-c", "64"], "http/1.1", stored_object(work),
                                          scheme="http")
        v.stop()
    results["keepalive_requests_per_s"] = rps
    print("\nrequests/s for a cacheable 16 KiB page over kept-alive intercepted connections "
          "(h2load --h1, 64 connections):")
    for k, x in rps.items():
        print(f"  {k:<10} {x:10.0f}")
    print("\nratios measured in this run:")
    print(f"  hits from s3rver / vrx without the cache {rps['hit-s3'] / rps['nocache']:5.2f} (target >= 0.7)   "
          f"hits from redis / vrx without the cache {rps['hit-redis'] / rps['nocache']:5.2f}   "
          f"hits from s3rver / s3rver directly {rps['hit-s3'] / rps['s3rver']:5.2f}   "
          f"vrx without the cache / direct {rps['nocache'] / rps['direct']:5.2f}")
    lat = results["latency"]
    print(f"\nlatency of one request over a kept-alive intercepted connection ({lat['requests']} of each, s3rver):")
    print(f"  hit   p50 {lat['hit']['p50_ms']:7.2f} ms   p99 {lat['hit']['p99_ms']:7.2f} ms")
    print(f"  miss  p50 {lat['miss']['p50_ms']:7.2f} ms   p99 {lat['miss']['p99_ms']:7.2f} ms")


if __name__ == "__main__":
    main()
