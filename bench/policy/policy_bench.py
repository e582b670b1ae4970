#!/usr/bin/env python3
"""HTTP policy benchmark: kept-alive intercepted requests per second over
HTTP/1.1 (h2load, 64 connections) and over h2 (h2load, 16 connections of 16
concurrent streams) to the same nginx origin through vrx with

- "none": the policy plugin off (no business plugin at work);
- "example": the shipped example policy (resource/torvi/example_policy.json);
- "10k": 10,000 host and url rules and 100 header and body regular
  expressions, none of which matches;
- "replace": a replace rule rewriting every response body;

with the ratios against "none" and the scan cost per transaction (worker CPU
time per request above "none", with every worker busy), for each protocol.
Each variant is measured twice, in forward and then reverse order, and
averaged; both protocols are measured on the same engine. Started by run.sh;
every process it starts is stopped by its pid."""

import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tls"))
import tls_bench as tb  # noqa: E402
from benchlib import bench_args, reserved_port, run_bench, set_keys  # noqa: E402

VARIANTS = ("none", "example", "10k", "replace")
# h2load options of each protocol; both run against the same origin, which
# answers ALPN h2 and http/1.1.
LOADS = {"h1": (["--h1", "-c", "64"], "http/1.1"),
         "h2": (["-c", "16", "-m", "16"], "h2")}


def deny(rule_id, groups=1):
    return [rule_id, 0, "0x10", 1, groups, "", {"protocol": "http", "method": "block", "code": 403}, 1]


def string_row(item, rule_id, match, pattern, district=""):
    return [item, rule_id, 1, match, 1, district, pattern, 1]


def tables_10k():
    """5,000 host and 5,000 url rules, 50 header and 50 body expressions."""
    rules, hosts, urls, hdrs, bodies = [], [], [], [], []
    for i in range(5000):
        rules.append(deny(100000 + i))
        hosts.append(string_row(i, 100000 + i, "suffix", f".blocked-{i:05d}.example"))
        rules.append(deny(110000 + i))
        urls.append(string_row(i, 110000 + i, "sub", f"/forbidden-{i:05d}/"))
    for i in range(50):
        rules.append(deny(120000 + i))
        hdrs.append(string_row(i, 120000 + i, "regex", f"evil-agent-{i}/[0-9]+\\.[0-9]+", "User-Agent"))
        rules.append(deny(130000 + i))
        bodies.append(string_row(i, 130000 + i, "regex", f"secret-{i}-[a-f0-9]{{16}}"))
    return {"PXY_CTRL_COMPILE": rules, "ZTQ_FIELD_HTTP_HOST": hosts, "ZTQ_FIELD_HTTP_URL": urls,
            "ZTQ_FIELD_HTTP_REQ_HDR": hdrs, "ZTQ_FIELD_HTTP_RES_CONTENT": bodies}


def tables_replace():
    region = {"protocol": "http", "method": "replace",
              "rules": [{"search_in": "http_resp_body", "find": "html", "replace_with": "HTML"}]}
    return {"PXY_CTRL_COMPILE": [[200, 0, "0x30", 1, 1, "", region, 1]],
            "ZTQ_FIELD_HTTP_URL": [string_row(1, 200, "sub", "/index.html")]}


def setup_variant(d, variant):
    """Rules and plugin settings of one variant in the working directory d."""
    torvi_conf = os.path.join(d, "conf", "torvi", "torvi_pxy.conf")
    if variant == "none":
        set_keys(torvi_conf, {("DEBUG", "enable_plugin"): 0})
        return
    rules_path = os.path.join(d, "resource", "nork", "static_rules.json")
    rules = json.load(open(rules_path))
    if variant == "example":
        example = json.load(open(os.path.join(REPO, "resource", "torvi", "example_policy.json")))
        rules["tables"].update(example["tables"])
        rules["files"] = example["files"]
    elif variant == "10k":
        rules["tables"].update(tables_10k())
    else:
        rules["tables"].update(tables_replace())
    json.dump(rules, open(rules_path, "w"))


def start_variant(a, procs, work, pki, origin, plan, variant, tag):
    v = tb.ready_vrx(a, procs, work, pki, origin, plan, a.workers, tag, setup=lambda d: setup_variant(d, variant))
    if variant == "replace":
        check_replaced(a, v)
    return v


def check_replaced(a, v):
    """The replace variant's figure means something only if the rule fires
    over every protocol measured: the client gets the rewritten page."""
    for proto in a.protocols:
        body = tb.sh(["curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert", v.ca,
                      "--http1.1" if proto == "h1" else "--http2", "--resolve", f"localhost:{v.port}:127.0.0.1",
                      f"https://localhost:{v.port}/index.html"]).stdout.decode()
        if "<HTML>" not in body or "<html>" in body:
            raise SystemExit(f"bench: the replace rule did not rewrite the page over {proto}: {body!r}")


def main():
    ap = bench_args()
    ap.add_argument("--protocols", default="h1,h2", help="h1, h2 or both")
    a = ap.parse_args()
    a.protocols = a.protocols.split(",")
    if not a.protocols or set(a.protocols) - set(LOADS):
        ap.error(f"--protocols: a list of {', '.join(LOADS)}")
    a.big_mb = 1
    run_bench(a, "policy", run)


def run(a, work, procs, results):
    plan = tb.cpu_plan(os.cpu_count(), [a.workers])
    rest = plan["rest"] if plan else None
    pki = tb.make_pki(os.path.join(work, "pki"))
    origin = reserved_port()
    tb.start_nginx(procs, work, pki, origin, a.big_mb, rest, listen_extra=" http2")
    print(f"bench: {os.cpu_count()} CPUs; vrx with {a.workers} workers/CPUs; {a.seconds:g} s per figure", flush=True)

    def load(port, proto):
        options, alpn = LOADS[proto]
        return tb.h2load_rps(a, port, rest, options, alpn)

    rps = {p: {"direct": load(origin, p)} for p in a.protocols}
    # Each variant is measured twice, in one order and then in the reverse
    # one, and the two figures averaged: on a shared machine the load drifts
    # during a run, and a fixed order would hand the drift to the ratios.
    runs = {p: {k: [] for k in VARIANTS} for p in a.protocols}
    for i, variant in enumerate((*VARIANTS, *reversed(VARIANTS))):
        v = start_variant(a, procs, work, pki, origin, plan, variant, f"{variant}-{i}")
        for p in a.protocols:
            runs[p][variant].append(load(v.port, p))
        v.stop()
    results["runs"] = runs
    results["keepalive_requests_per_s"] = rps
    results["scan_cost_us_per_transaction"] = {}
    for p in a.protocols:
        rps[p].update({k: sum(r) / len(r) for k, r in runs[p].items()})
        results["scan_cost_us_per_transaction"][p] = report(a, p, rps[p], runs[p])


def report(a, proto, rps, runs):
    """Prints one protocol's figures and ratios; returns the scan cost per
    transaction of each variant."""
    what = {"h1": "HTTP/1.1 (h2load --h1, 64 connections)",
            "h2": "h2 (h2load, 16 connections of 16 concurrent streams)"}[proto]
    print(f"\nrequests/s over kept-alive intercepted {what}; the two runs of each variant in brackets:")
    for k, v in rps.items():
        both = ", ".join(f"{r:.0f}" for r in runs.get(k, []))
        print(f"  {k:<10} {v:10.0f}" + (f"  ({both})" if both else ""))
    none = rps["none"]
    # Worker CPU time per transaction above "none", all workers busy.
    cost = {k: a.workers * (1 / rps[k] - 1 / none) * 1e6 for k in VARIANTS if k != "none"}
    print(f"ratios measured in this run ({proto}):")
    print(f"  10,000-rule policy / no plugin {rps['10k'] / none:5.2f} (target >= 0.7)   "
          f"example policy / no plugin {rps['example'] / none:5.2f}   "
          f"replace on every response / no plugin {rps['replace'] / none:5.2f} (target >= 0.5)   "
          f"no plugin / direct {none / rps['direct']:5.2f}")
    print("  worker time per transaction above no plugin: " +
          "   ".join(f"{k} {v:7.1f} us" for k, v in cost.items()))
    return cost


if __name__ == "__main__":
    main()
