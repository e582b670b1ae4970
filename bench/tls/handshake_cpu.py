"""CPU per intercepted handshake, next to what the cryptography alone costs
on the same CPU (part of bench/tls; tls_bench.py calls it).

One proxy worker (vrx with 1 worker, sslsplit on 1 CPU) takes new full
handshakes from tlsload with a warm keyring cache; the proxy's CPU time in
the measured window divided by the handshakes made is its CPU microseconds
per handshake. The crypto floor of one intercepted handshake comes from
`openssl speed` pinned to the proxy's CPU in the same run: the signature of
the forged leaf toward the client (RSA-2048 or ECDSA P-256) and one X25519
key generation plus derivation for the client leg's key exchange; the server
leg is a resumed session here (the engine's upstream session cache), which
costs no public-key operation up to TLS 1.2 and one more X25519 exchange
with TLS 1.3 (resumption with a fresh key share). The engine's statistics
tell how many server legs were resumed.

nginx alone, one worker on the same CPU with the same kinds of leaf, gives
what one OpenSSL endpoint costs per full handshake: a practical floor for a
proxy, which runs one such handshake toward the client, a resumed one
toward the server and relays the request between them.

Targets: with RSA leaves, handshakes per CPU-second at least 0.6 of the
floor's rate and at least 3 times sslsplit's; with key_type auto (ECDSA
leaves for these clients), at least 0.3 of the floor's rate."""

import re
import subprocess
import urllib.request

from benchlib import pinned, reserved_port


def openssl_speed(cpus, seconds=3):
    """Operations per second of the public-key operations of a handshake,
    measured with `openssl speed` (CPU time) on the given CPUs."""
    args = pinned(["openssl", "speed", "-seconds", str(seconds), "rsa2048", "ecdsap256", "ecdhx25519"], cpus)
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=600).stdout
    text = out.decode()
    rsa = re.search(r"^rsa 2048 bits\s+\S+s\s+\S+s\s+([0-9.]+)\s+([0-9.]+)", text, re.M)
    ecdsa = re.search(r"^\s*256 bits ecdsa \(nistp256\)\s+\S+s\s+\S+s\s+([0-9.]+)\s+([0-9.]+)", text, re.M)
    x25519 = re.search(r"^\s*253 bits ecdh \(X25519\)\s+\S+s\s+([0-9.]+)", text, re.M)
    if not (rsa and ecdsa and x25519):
        raise SystemExit(f"bench: cannot read openssl speed's output:\n{text}")
    us = lambda per_s: 1e6 / float(per_s)
    return {"rsa2048_sign_us": us(rsa.group(1)), "ecdsa_p256_sign_us": us(ecdsa.group(1)),
            "x25519_op_us": us(x25519.group(1))}


def floor_us(speed, leaf, tls):
    """Crypto floor of one intercepted handshake with a resumed server leg."""
    sign = speed["rsa2048_sign_us"] if leaf == "rsa" else speed["ecdsa_p256_sign_us"]
    exchanges = 1 if tls == "1.2" else 2  # TLS 1.3 resumption toward the server makes a key share too
    return sign + exchanges * 2 * speed["x25519_op_us"]


def prometheus(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/vrx_prometheus", timeout=5) as r:
        text = r.read().decode()
    values = {}
    for line in text.splitlines():
        m = re.match(r"^vrx3a_([A-Za-z0-9_]+)(?:\{[^}]*\})? (-?[0-9.eE+]+)$", line)
        if m:
            values[m.group(1)] = float(m.group(2))
    return values


def vrx_keys(key_type, prom_port):
    """Profile keys of the vrx of this figure."""
    return {
        ("key_keeper", "key_type"): key_type,
        # A warm keyring cache takes one key of each kind: a small pool is
        # ready sooner.
        ("key_keeper", "key_pool_size"): 4,
        ("STAT", "statsd_set_prometheus_port"): prom_port,
        # On a loaded machine a client may give up on a handshake; the
        # service cache would take those hang-ups for certificate pinning and
        # pass the rest of the figure's flows through uninspected.
        ("ssl", "service_cache_fail_as_pinning_cnt"): 1000000,
        ("ssl", "service_cache_fail_as_proto_err_cnt"): 1000000,
    }


def run(a, ctx):
    """ctx: handshakes(a, port, ca, cpus, pid), make_vrx(tag, key_type,
    prom_port), make_sslsplit(tag), check(proxy), rest (client CPUs),
    proxy_cpus. Returns the figures and prints them."""
    print("\nCPU per intercepted handshake (1 worker / 1 CPU, full client handshakes, keyring cache warm):",
          flush=True)
    speed = openssl_speed(ctx["proxy_cpus"])
    print(f"  openssl speed on CPU {ctx['proxy_cpus'][0]}: RSA-2048 sign {speed['rsa2048_sign_us']:.0f} us, "
          f"ECDSA P-256 sign {speed['ecdsa_p256_sign_us']:.0f} us, X25519 {speed['x25519_op_us']:.0f} us",
          flush=True)
    rows = []

    def measure(name, proxy, leaf, tls, prom_port=None):
        before = prometheus(prom_port) if prom_port else {}
        saved = a.tls_max
        a.tls_max = tls
        try:
            r = ctx["handshakes"](a, proxy.port, proxy.ca, ctx["rest"], proxy.pid)
        finally:
            a.tls_max = saved
        cpu_s = (r["proxy_cpu_pct"] or 0) / 100.0
        # No handshake in the window (every connection failed): no figure.
        us = cpu_s / r["per_second"] * 1e6 if r["per_second"] else float("nan")
        fl = floor_us(speed, leaf, tls)
        row = {"proxy": name, "leaf": leaf, "tls": tls, "per_second": r["per_second"],
               "proxy_cpu_pct": r["proxy_cpu_pct"], "cpu_us_per_handshake": round(us) if us == us else None,
               "floor_us": round(fl), "of_floor_rate": round(fl / us, 2) if us == us else None,
               "errors": r["errors"]}
        if prom_port:
            after = prometheus(prom_port)
            q = after.get("usess_query", 0) - before.get("usess_query", 0)
            h = after.get("usess_hitn", 0) - before.get("usess_hitn", 0)
            row["server_legs_resumed"] = round(h / q, 2) if q else None
        rows.append(row)
        resumed = f", server legs resumed {row['server_legs_resumed']:.2f}" if row.get("server_legs_resumed") is not None else ""
        print(f"  {name:<9} {leaf:<4} TLS {tls}: {r['per_second']:6.0f}/s at {r['proxy_cpu_pct']}% of a CPU = "
              f"{us:6.0f} us per handshake; floor {fl:5.0f} us: {fl / us:4.2f} of the floor's rate{resumed}",
              flush=True)

    for key_type in a.handshake_key_types.split(","):
        leaf = "rsa" if key_type == "rsa" else "ec"
        prom = reserved_port()
        v = ctx["make_vrx"](f"hs-{key_type}", key_type, prom)
        ctx["check"](v)
        for tls in ("1.2", "1.3"):
            measure("vrx", v, leaf, tls, prom)
        v.stop()
    s = ctx["make_sslsplit"]("hs")
    ctx["check"](s)
    measure("sslsplit", s, "rsa", "1.2")  # sslsplit 0.5 speaks TLS 1.2 at most
    s.stop()
    # One OpenSSL endpoint alone with the same kind of leaf: a proxy runs one
    # such full handshake toward the client and a resumed one toward the
    # server, and relays the request between them.
    for leaf in ("rsa", "ec"):
        e = ctx["make_endpoint"](leaf)
        for tls in ("1.2", "1.3"):
            measure("nginx", e, leaf, tls)
        e.stop()

    def row(proxy, leaf, tls):
        return next((r for r in rows if r["proxy"] == proxy and r["leaf"] == leaf and r["tls"] == tls), None)

    split = row("sslsplit", "rsa", "1.2")
    print("  against the targets:")
    for tls in ("1.2", "1.3"):
        r = row("vrx", "rsa", tls)
        if r:
            print(f"    RSA leaves, TLS {tls}: {r['of_floor_rate']:.2f} of the floor's rate (target 0.6)"
                  + (f", {split['cpu_us_per_handshake'] / r['cpu_us_per_handshake']:.2f} times sslsplit's "
                     f"handshakes per CPU-second (target 3)" if tls == "1.2" else ""))
        r = row("vrx", "ec", tls)
        if r:
            print(f"    auto (ECDSA leaves), TLS {tls}: {r['of_floor_rate']:.2f} of the floor's rate (target 0.3)")
    for leaf, tls in (("rsa", "1.2"), ("rsa", "1.3"), ("ec", "1.2"), ("ec", "1.3")):
        v, n = row("vrx", leaf, tls), row("nginx", leaf, tls)
        if v and n and n["cpu_us_per_handshake"]:
            print(f"    {leaf} leaves, TLS {tls}: vrx {v['cpu_us_per_handshake']} us against {n['cpu_us_per_handshake']} us "
                  f"for nginx alone as one endpoint ({v['cpu_us_per_handshake'] / n['cpu_us_per_handshake']:.2f} times)")
    return {"openssl_speed": speed, "rows": rows}
