"""Instructions per intercepted handshake, counted by valgrind's callgrind
(part of bench/tls: `run.sh --callgrind DIR`). On machines whose kernel
gives no hardware counters (`perf stat -e instructions true` says "not
supported") this is the repeatable profile: instruction counts do not
change with what else the machine runs, where times do.

vrx (1 worker, the shipped profile but for the key type) runs under
callgrind with instrumentation off; after the keyring cache is warm, it is
switched on and the counts zeroed, tlsload makes full TLS handshakes with one GET each for a
while, and the counts are dumped. Instructions of the whole process (every
thread) divided by the handshakes made, and the functions with the largest
inclusive share, are printed for each key type and client version.

With --syscalls (`run.sh --callgrind DIR --syscalls`) vrx runs natively
instead and the same load is counted in system calls per handshake (read,
write, sendto, epoll_ctl, epoll_wait...: `perf stat` on the kernel's
tracepoints)."""

import glob
import os
import re
import shutil
import subprocess
import sys

from benchlib import SyscallCount, per_unit, reserved_port


def annotate(path, top):
    """Total instructions and the top inclusive functions of one dump.
    Counters zeroed while the program runs leave a wrong "summary" line in
    the dump (functions on the stack at that moment count negative there);
    its "totals" line is right, and callgrind_annotate is given that."""
    text = open(path, errors="replace").read()
    totals = re.search(r"^totals: (\d+)", text, re.M)
    if totals:
        text = re.sub(r"^summary: .*$", f"summary: {totals.group(1)}", text, count=1, flags=re.M)
        path = path + ".fixed"
        open(path, "w").write(text)
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode(errors="replace")
    total = re.search(r"^([0-9,]+)\s+\(100\.0%\)\s+PROGRAM TOTALS", out, re.M)
    funcs = []
    for m in re.finditer(r"^\s*([0-9,]+)\s+\(\s*([0-9.]+)%\)\s+(\S.*)$", out, re.M):
        name = m.group(3)
        if "PROGRAM TOTALS" in name:
            continue
        funcs.append((float(m.group(2)), re.sub(r"\s*\[.*\]$", "", name)))
    return int(total.group(1).replace(",", "")) if total else 0, funcs[:top]


def load(a, v, tls):
    out = subprocess.run([str(x) for x in [a.tlsload, "handshakes", "--port", v.port, "--ca", v.ca,
                                           "--threads", 4, "--seconds", a.seconds, "--warmup", 0,
                                           "--tls-max", tls]],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=a.seconds + 300)
    return __import__("json").loads(out.stdout.decode().strip().splitlines()[-1])


def syscalls(a, ctx):
    results = {}
    for key_type in a.handshake_key_types.split(","):
        v = ctx["make_vrx"](f"sc-{key_type}", key_type, reserved_port(), None)
        ctx["check"](v)
        for tls in ("1.2", "1.3"):
            with SyscallCount(v.pid) as c:
                got = load(a, v, tls)
            n = got["handshakes"]
            results[f"{key_type}/{tls}"] = {"handshakes": n, "errors": got["errors"],
                                            "per_handshake": {k: c.counts[k] / n for k in c.counts if n}}
            print(f"system calls, key_type {key_type}, client TLS {tls}: {n} handshakes ({got['errors']} failed); "
                  f"per handshake: {per_unit(c.counts, n)}", flush=True)
        v.stop()
    return results


def run(a, ctx):
    if a.syscalls:
        return syscalls(a, ctx)
    if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
        raise SystemExit("bench: valgrind is not installed")
    outdir = os.path.abspath(a.callgrind)
    os.makedirs(outdir, exist_ok=True)
    real = os.path.join(a.build_dir, "platform", "vrx")
    results = {}
    for key_type in a.handshake_key_types.split(","):
        wrapper = os.path.join(outdir, f"vrx-callgrind-{key_type}.sh")
        prefix = os.path.join(outdir, f"callgrind.{key_type}")
        for old in glob.glob(prefix + ".*"):
            os.unlink(old)
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec valgrind --tool=callgrind --instr-atstart=no --dump-instr=no "
                    f"--callgrind-out-file={prefix}.%p {real} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        v = ctx["make_vrx"](f"cg-{key_type}", key_type, reserved_port(), wrapper)
        ctx["check"](v)
        for tls in ("1.2", "1.3"):
            subprocess.run(["callgrind_control", "-i", "on", str(v.pid)], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["callgrind_control", "-z", str(v.pid)], check=True, stdout=subprocess.DEVNULL)
            got = load(a, v, tls)
            subprocess.run(["callgrind_control", "-i", "off", str(v.pid)], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["callgrind_control", "-d", f"tls{tls}", str(v.pid)], check=True,
                           stdout=subprocess.DEVNULL)
            dumps = sorted(glob.glob(prefix + ".*"), key=os.path.getmtime)
            total, funcs = annotate(dumps[-1], 25)
            n = got["handshakes"]
            per = total / n if n else float("nan")
            results[f"{key_type}/{tls}"] = {"handshakes": n, "errors": got["errors"], "instructions": total,
                                            "per_handshake": round(per), "top_inclusive": funcs}
            print(f"\ncallgrind, key_type {key_type}, client TLS {tls}: {n} handshakes ({got['errors']} failed), "
                  f"{total:,} instructions, {per:,.0f} per handshake; inclusive shares:", flush=True)
            for share, name in funcs:
                print(f"  {share:5.1f}%  {name}", flush=True)
        v.stop()
    sys.stdout.flush()
    return results
