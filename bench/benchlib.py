"""What the Python benchmarks share: their processes, reserved loopback ports,
readings from /proc, and a vrx of their own in a working directory.

Imported by bench/<name>/<name>_bench.py, which put this folder on sys.path."""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))

sys.path.insert(0, os.path.join(REPO, "scripts"))
from profile_keys import set_keys  # noqa: E402,F401  (used by the benchmarks)
import port_pool  # noqa: E402

# Reservations last as long as the benchmark: its processes keep the ports.
_reserved = []


def reserved_port():
    """A loopback port (free for TCP and UDP) for a peer that must be told
    its port before it starts (haproxy, sslsplit, nginx, vrx's profile): it
    stays this benchmark's until the process ends, and no port the kernel
    picks for another socket can collide with it."""
    r = port_pool.reserve()
    _reserved.append(r)
    return r.port


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise SystemExit(f"bench: timed out waiting for {what}")


def can_connect(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def pinned(args, cpus):
    """args run on the given CPUs only (all of them with cpus None or empty)."""
    if cpus:
        return ["taskset", "-c", ",".join(map(str, cpus)), *args]
    return args


class Procs:
    """Every process of the run, each logging to <workdir>/<name>.log, and
    stopped by pid: SIGTERM, then SIGKILL after stop_timeout seconds."""

    def __init__(self, workdir, stop_timeout=10):
        self.workdir = workdir
        self.stop_timeout = stop_timeout
        self.procs = []

    def start(self, name, args, cpus=None, cwd=None, env=None, stdin=subprocess.DEVNULL):
        log = open(os.path.join(self.workdir, f"{name}.log"), "ab")
        args = pinned([str(x) for x in args], cpus)
        p = subprocess.Popen(args, cwd=cwd or self.workdir, stdin=stdin, stdout=log, stderr=log, env=env)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            self._reap(p)

    def stop_all(self, one_by_one=False):
        """Newest first. All are asked to stop at once and then waited for,
        unless one_by_one, where each has gone before the next is asked."""
        if one_by_one:
            for p in reversed(self.procs):
                self.stop(p)
            return
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            self._reap(p)

    def _reap(self, p):
        try:
            p.wait(timeout=self.stop_timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


# ---------------------------------------------------------------- /proc

def _stat_user_sys(stat):
    """User and system time in ticks, from the text of a /proc stat file (the
    command name, in parentheses, may hold spaces)."""
    f = stat[stat.rindex(")") + 2:].split()
    return int(f[11]), int(f[12])


def _stat_ticks(stat):
    return sum(_stat_user_sys(stat))


def _vmrss_kib(pid):
    m = re.search(r"^VmRSS:\s+(\d+) kB", open(f"/proc/{pid}/status").read(), re.M)
    return int(m.group(1)) if m else None


def _tree_sum(pid, read):
    """read(p) summed over pid and its descendants; one that has gone
    meanwhile counts nothing."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            total += read(p)
            for tid in os.listdir(f"/proc/{p}/task"):
                todo += [int(c) for c in open(f"/proc/{p}/task/{tid}/children").read().split()]
        except OSError:
            continue
    return total


def rss_kib(pid, descendants=False):
    """Resident size of a process; with descendants, of it and every process
    below it (a proxy that forks workers of its own)."""
    if descendants:
        return _tree_sum(pid, lambda p: _vmrss_kib(p) or 0)
    kib = _vmrss_kib(pid)
    if kib is None:
        raise SystemExit(f"bench: process {pid} has no resident memory (has it died?)")
    return kib


def cpu_ticks(pid):
    """User and system time of a process and its descendants, in ticks."""
    return _tree_sum(pid, lambda p: _stat_ticks(open(f"/proc/{p}/stat").read()))


def user_sys_ticks(pid):
    """(user, kernel) CPU ticks of a process, all its threads together;
    (0, 0) when it has gone."""
    try:
        return _stat_user_sys(open(f"/proc/{pid}/stat").read())
    except OSError:
        return 0, 0


def thread_ticks(pid):
    """{tid: (thread name, user and system ticks)} of every thread of pid;
    empty when the process has gone."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            stat = open(f"/proc/{pid}/task/{tid}/stat").read()
            comm = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
        except OSError:
            continue
        out[tid] = (comm, _stat_ticks(stat))
    return out


# ---------------------------------------------------------------- vrx

# The system calls a proxy's event loop makes per request or per handshake.
SYSCALLS = ("read", "recvfrom", "write", "writev", "sendto", "sendmsg", "epoll_ctl", "epoll_wait")


class SyscallCount:
    """Counts the system calls of SYSCALLS that process pid (every thread)
    makes while the with-block runs: `perf stat` on the kernel's system-call
    tracepoints, which count on kernels without hardware counters and do not
    depend on what else the machine runs. .counts maps each name to its
    count once the block is left."""

    def __init__(self, pid):
        self.pid, self.counts = pid, {}

    def __enter__(self):
        self.out = tempfile.NamedTemporaryFile(prefix="vrx-perf-stat-", suffix=".csv", delete=False).name
        events = ",".join(f"syscalls:sys_enter_{n}" for n in SYSCALLS)
        self.proc = subprocess.Popen(["perf", "stat", "-x", ",", "-o", self.out, "-e", events, "-p", str(self.pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf attaches to every thread before the work starts
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)
        for line in open(self.out):
            f = line.strip().split(",")
            if len(f) > 2 and f[2].startswith("syscalls:sys_enter_"):
                self.counts[f[2][len("syscalls:sys_enter_"):]] = int(f[0]) if f[0].isdigit() else 0
        os.unlink(self.out)
        return False


def per_unit(counts, n):
    """Counts divided by n, as one line: "read 2.00, write 2.00, ..."."""
    return ", ".join(f"{k} {counts.get(k, 0) / n:.2f}" for k in SYSCALLS if counts.get(k))


def vrx_workdir(d, keys, gen_ca_args=()):
    """A working directory for one vrx: the tree's conf and resource, log and
    run folders, the gateway's CAs (the key keeper does not start without
    them), the given profile keys, the web cache off, and the log at info
    level."""
    shutil.copytree(os.path.join(REPO, "conf"), os.path.join(d, "conf"))
    if os.path.isdir(os.path.join(REPO, "resource")):
        shutil.copytree(os.path.join(REPO, "resource"), os.path.join(d, "resource"))
    for sub in ("log", "run"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    subprocess.run(["bash", os.path.join(REPO, "scripts", "gen-ca.sh"), "-d", os.path.join(d, "resource", "vrx"),
                    *gen_ca_args], check=True, stdout=subprocess.DEVNULL)
    set_keys(os.path.join(d, "conf", "vrx", "vrx.conf"), keys)
    # The shipped web cache expects an object store on this host: off unless
    # a benchmark of the cache turns it on with its own store.
    set_keys(os.path.join(d, "conf", "torvi", "torvi_pxy.conf"), {("VELKA_CACHE", "enable_cache"): 0})
    zlog = os.path.join(d, "conf", "vrx", "zlog.conf")
    # Read before the file is opened for writing: opening it truncates it,
    # and an empty file leaves the log at its default level, debug.
    text = re.sub(r"(?m)^min_level\s*=.*$", "min_level = info", open(zlog).read())
    assert "min_level = info" in text, "zlog.conf has no min_level line"
    open(zlog, "w").write(text)


def start_vrx(procs, name, binary, d, timeout, see, cpus=None, env=None, prefix=()):
    """Starts vrx in its working directory d and returns once it is ready.
    Readiness comes through the service manager's protocol, which also turns
    the engine's echo of every log line to standard error off, as in
    production. see: where to look when it does not become ready. prefix:
    words run before the binary (such as "ip netns exec NS", which execs vrx
    in the same process)."""
    notify_path = os.path.join(d, "run", "notify.sock")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(timeout)
    env = dict(os.environ, **(env or {}), NOTIFY_SOCKET=notify_path)
    proc = procs.start(name, [*prefix, binary], cpus=cpus, cwd=d, env=env)
    try:
        msg = notify.recv(4096)
    except socket.timeout:
        raise SystemExit(f"bench: vrx did not become ready; see {see}")
    finally:
        notify.close()
    assert b"READY=1" in msg, msg
    return proc


def dovsim_ports(log, ports):
    """Listener port of each origin, from dovsim's start-up lines."""
    wait_for(lambda: "dovsim: ready" in open(log).read(), 10, "dovsim")
    by_origin = {int(o): int(l) for l, o in
                 re.findall(r"listening on 127\.0\.0\.1:(\d+), origin 127\.0\.0\.1:(\d+)", open(log).read())}
    return {k: by_origin[p] for k, p in ports.items() if p in by_origin}


def end_run(procs, work, keep, results, name):
    """Stops every process started, removes the working directory (or says
    where it was kept) and writes the figures to /tmp/vrx-bench-NAME-last.json."""
    procs.stop_all(one_by_one=True)
    if keep:
        print(f"bench: working directory kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    path = os.path.join(tempfile.gettempdir(), f"vrx-bench-{name}-last.json")
    json.dump(results, open(path, "w"), indent=1)
    print(f"bench: figures also in {path}")
def bench_args(workers=True):
    """The parser of the options every benchmark takes (--build-dir,
    --seconds, --keep and, unless it has none, --workers); each benchmark
    adds its own."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--seconds", type=float, default=5)
    if workers:
        ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--keep", action="store_true", help="keep the working directory")
    return ap


def run_bench(a, name, run):
    """Runs run(a, work, procs, results) in a fresh working directory (open
    to the other users nginx workers and sslsplit run as) and ends with
    end_run, whatever happens; a.keep keeps the directory. Returns the
    results."""
    work = tempfile.mkdtemp(prefix=f"vrx-bench-{name}-")
    os.chmod(work, 0o755)
    procs = Procs(work, stop_timeout=15)
    results = {"machine": {"cpus": os.cpu_count(), "kernel": os.uname().release}}
    try:
        run(a, work, procs, results)
    finally:
        end_run(procs, work, a.keep, results, name)
    return results


