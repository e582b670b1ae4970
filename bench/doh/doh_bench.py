#!/usr/bin/env python3
"""DoH benchmark: DNS-over-HTTPS GET queries per second over kept-alive
intercepted connections through vrx, over HTTP/1.1 (h2load --h1, 64
connections) and h2 (h2load, 16 connections of 4 concurrent streams each),
for a query a rule answers (the engine forges the reply; the origin is never
asked) against a query no rule answers (passed to the origin, an nginx
serving a stored DNS reply over either protocol), and the same
passed-through query sent to the origin directly. Figures of one run, side
by side, with their ratios.

Started by run.sh; every process it starts is stopped by its pid. The set-up
(PKI, origin, engine) is bench/tls's."""

import base64
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tls"))
import tls_bench as tb  # noqa: E402
from benchlib import bench_args, reserved_port, run_bench  # noqa: E402

FORGED_NAME = "forged.doh.bench"
PASSED_NAME = "passed.doh.bench"
DOH_LOCATION = "location = /dns-query { default_type application/dns-message; }"


def query(name, qid=0x4242):
    """A DNS query for name, type A, class IN, as DoH clients send it."""
    wire = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        wire += bytes([len(label)]) + label.encode()
    return wire + b"\0" + struct.pack(">HH", 1, 1)


def stored_reply(name):
    """The origin's reply to any query: name A 198.51.100.1, TTL 60."""
    q = query(name)
    head = struct.pack(">HHHHHH", 0x4242, 0x8180, 1, 1, 0, 0)
    return head + q[12:] + bytes([0xC0, 0x0C]) + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([198, 51, 100, 1])


def dns_param(name):
    return base64.urlsafe_b64encode(query(name)).rstrip(b"=").decode()


def add_doh_rule(d):
    """The engine's rule: A queries for FORGED_NAME are answered with 192.0.2.1."""
    path = os.path.join(d, "resource", "nork", "static_rules.json")
    rules = json.load(open(path))
    t = rules["tables"]
    t.setdefault("PXY_CTRL_COMPILE", []).append([9001, 0, "0x30", 0, 1, "", {"resolution": [{"qtype": "A", "answer": [
        {"atype": "A", "ttl": {"min": 60, "max": 60}, "value": "192.0.2.1"}]}]}, 1])
    t["ZTQ_FIELD_DOH_QNAME"] = [[1, 9001, 1, "exact", 1, "", FORGED_NAME, 1]]
    json.dump(rules, open(path, "w"))


# Each protocol: its h2load options (64 requests in flight either way), the
# ALPN h2load must have got, and curl's option.
PROTOCOLS = {
    "HTTP/1.1": (["--h1", "-c", "64"], "http/1.1", "--http1.1"),
    "h2": (["-c", "16", "-m", "4"], "h2", "--http2"),
}


def doh_rps(a, port, cpus, name, protocol):
    options, alpn, _ = PROTOCOLS[protocol]
    return tb.h2load_rps(a, port, cpus, [*options, "-H", "accept: application/dns-message"], alpn,
                         f"/dns-query?dns={dns_param(name)}")


def answered_by_engine(port, ca):
    """One query of each kind through the engine over each protocol: the
    forged one carries the rule's address, the passed one the origin's."""
    for protocol, (_, alpn, curl_option) in PROTOCOLS.items():
        out = {}
        for name in (FORGED_NAME, PASSED_NAME):
            r = tb.sh(["curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert", ca, curl_option, "-H",
                       "accept: application/dns-message", "-w", "%{http_version}",
                       f"https://127.0.0.1:{port}/dns-query?dns={dns_param(name)}"])
            out[name] = r.stdout
        expect = {FORGED_NAME: bytes([192, 0, 2, 1]), PASSED_NAME: bytes([198, 51, 100, 1])}
        version = b"2" if alpn == "h2" else b"1.1"
        if any(not out[n].endswith(expect[n] + version) for n in expect):
            raise SystemExit(f"bench: unexpected DoH replies through the engine over {protocol}: {out}")


def main():
    a = bench_args().parse_args()
    run_bench(a, "doh", run)


def run(a, work, procs, results):
    plan = tb.cpu_plan(os.cpu_count(), [a.workers])
    rest = plan["rest"] if plan else None
    pki = tb.make_pki(os.path.join(work, "pki"))
    os.makedirs(os.path.join(work, "nginx", "www"), exist_ok=True)
    open(os.path.join(work, "nginx", "www", "dns-query"), "wb").write(stored_reply(PASSED_NAME))
    origin = reserved_port()
    tb.start_nginx(procs, work, pki, origin, 1, rest, DOH_LOCATION, listen_extra=" http2")
    print(f"bench: {os.cpu_count()} CPUs; vrx with {a.workers} workers/CPUs; {a.seconds:g} s per figure", flush=True)

    # The engine's working directory gets the DoH rule before it starts.
    v = tb.ready_vrx(a, procs, work, pki, origin, plan, a.workers, "doh", setup=add_doh_rule)
    answered_by_engine(v.port, v.ca)

    rps = {protocol: {
        "direct (origin)": doh_rps(a, origin, rest, PASSED_NAME, protocol),
        "vrx passed through": doh_rps(a, v.port, rest, PASSED_NAME, protocol),
        "vrx answered": doh_rps(a, v.port, rest, FORGED_NAME, protocol),
    } for protocol in PROTOCOLS}
    v.stop()
    results["doh_get_queries_per_s"] = rps
    print("\nDoH GET queries/s over kept-alive intercepted connections (64 requests in flight):")
    print(f"  {'':<20} " + " ".join(f"{p:>10}" for p in rps))
    for k in rps["h2"]:
        print(f"  {k:<20} " + " ".join(f"{rps[p][k]:10.0f}" for p in rps))
    print("\nratios measured in this run:")
    for p, r in rps.items():
        print(f"  {p:<8} answered / passed through {r['vrx answered'] / r['vrx passed through']:5.2f} (target >= 1.0)"
              f"   passed through / direct {r['vrx passed through'] / r['direct (origin)']:5.2f}")


if __name__ == "__main__":
    main()
