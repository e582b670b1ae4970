"""Helpers of the end-to-end tests: reserved ports, bounded waits, profile
overrides, and wrappers for the processes a test starts (vrx, dovsim, nginx)
and for the in-process TCP peer."""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

sys.path.insert(0, os.path.join(REPO, "scripts"))
import port_pool  # noqa: E402


def build_dir():
    return os.path.abspath(os.environ.get("VRX_BUILD_DIR") or os.path.join(REPO, "build"))


def is_sanitizer_tree(bdir):
    try:
        with open(os.path.join(bdir, "CMakeCache.txt")) as f:
            return re.search(r"^VRX_SANITIZE:BOOL=ON$", f.read(), re.M) is not None
    except OSError:
        return False


def reserve_port():
    """A loopback port for a program that cannot bind port 0 and report the
    port it got; it stays ours (no other test, and no kernel-chosen port,
    can take it) until release(). Everything that can bind port 0 does so
    instead."""
    return port_pool.reserve()


def wait_for(pred, timeout=60, interval=0.05, what="condition"):
    """Polls pred() until it returns a true value; returns that value or raises."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def set_profile_keys(path, overrides):
    """Sets INI keys in place: overrides maps (section, key) to a value (None
    removes the key). Existing lines are replaced where they are, missing keys
    are added at the end of their section, missing sections at the end."""
    lines = read_text(path).splitlines() if os.path.exists(path) else []
    todo = dict(overrides)
    out, section = [], None
    sect_re = re.compile(r"^\s*\[([^\]]+)\]")
    key_re = re.compile(r"^\s*([^=#;\s]+)\s*=")

    def flush_section(sec):
        blanks = []
        while out and not out[-1].strip():
            blanks.append(out.pop())
        for (s, k), v in list(todo.items()):
            if s == sec:
                if v is not None:
                    out.append(f"{k} = {v}")
                del todo[(s, k)]
        out.extend(blanks)

    for line in lines:
        m = sect_re.match(line)
        if m:
            flush_section(section)
            section = m.group(1).strip()
            out.append(line)
            continue
        m = key_re.match(line)
        if m and (section, m.group(1)) in todo:
            v = todo.pop((section, m.group(1)))
            if v is not None:
                out.append(f"{m.group(1)} = {v}")
            continue
        out.append(line)
    flush_section(section)
    for sec in sorted({s for s, _ in todo}, key=str):
        out.append(f"[{sec}]")
        flush_section(sec)
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def stop_process(proc, sig=signal.SIGTERM, timeout=60):
    """Stops one process we started, by its pid: sig, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, sig)
        proc.wait(timeout=timeout)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.kill(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=timeout)


SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


# The engine process the stacks start, relative to the build tree; a test
# module may swap in a process built with test-only plugins.
ENGINE_BINARY = ("platform", "vrx")


class Engine:
    """One vrx process in its own working directory."""

    def __init__(self, bdir, workdir):
        self.binary = os.path.join(bdir, *ENGINE_BINARY)
        self.workdir = workdir
        self.proc = None
        self.stderr_path = os.path.join(workdir, "vrx.stderr")
        self.prom_port = None
        self.prom_path = "/vrx_prometheus"

    @property
    def pid(self):
        return self.proc.pid

    def start(self, args=(), wait_ready=True, env=None):
        e = dict(os.environ)
        e.pop("NOTIFY_SOCKET", None)
        if env:
            e.update(env)
        self._stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([self.binary, *args], cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=self._stderr, stderr=self._stderr, env=e)
        if wait_ready:
            wait_for(lambda: "Velkagate initialized" in self.stderr() or self.proc.poll() is not None,
                     timeout=60, what="vrx start-up")
            assert self.proc.poll() is None, f"vrx exited with {self.proc.returncode}:\n{self.stderr()[-3000:]}"
        return self

    def run_to_exit(self, args=(), timeout=60):
        self.start(args, wait_ready=False)
        self.proc.wait(timeout=timeout)
        return self.proc.returncode, self.stderr()

    def stderr(self):
        return read_text(self.stderr_path)

    def log(self, name="vrx"):
        return read_text(os.path.join(self.workdir, "log", f"{name}.log"))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def fd_count(self):
        """Open descriptors, leaving out connections to the statistics
        endpoint (the test's own scrapes come and go) and pipes: each worker
        keeps a bounded pool of idle splice pipes that grows with the traffic
        it has seen, so pipes are checked against that bound (pipe_count)."""
        scrapes = set()
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            for line in read_text(table).splitlines()[1:]:
                f = line.split()
                if len(f) > 9 and int(f[1].rsplit(":", 1)[1], 16) == self.prom_port and f[3] != "0A":
                    scrapes.add(f[9])
        count = 0
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in scrapes:
                continue
            if target.startswith("pipe:["):
                continue
            count += 1
        return count

    # Idle splice pipes a worker may keep (two descriptors each).
    SPLICE_POOL_FDS_PER_WORKER = 2 * 64

    def pipe_count(self):
        """Open pipe descriptors of the engine."""
        count = 0
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                if os.readlink(f"/proc/{self.pid}/fd/{fd}").startswith("pipe:["):
                    count += 1
            except OSError:
                continue
        return count

    def signal(self, sig):
        os.kill(self.pid, sig)

    def counters(self):
        url = f"http://127.0.0.1:{self.prom_port}{self.prom_path}"
        with urllib.request.urlopen(url, timeout=30) as r:
            text = r.read().decode()
        values = {}
        for line in text.splitlines():
            m = re.match(r"^vrx3a_([A-Za-z0-9_]+)(?:\{[^}]*\})? (-?[0-9.eE+]+)$", line)
            if m:
                values[m.group(1)] = int(float(m.group(2)))
        return values

    def wait_counters(self, base, expect, timeout=60):
        """Waits until every counter in expect has moved by exactly its value
        from base; returns the latest counters. The TLS counters are
        published by a timer of their own (0.5 s), the others with the
        statistics cycle: a counter of one group read next to one of the
        other may lag it, so every counter a test checks belongs in expect."""
        last = {}

        def check():
            nonlocal last
            last = self.counters()
            return all(last.get(k, 0) - base.get(k, 0) == v for k, v in expect.items()) and last

        try:
            return wait_for(check, timeout=timeout, what=f"counters {expect}")
        except AssertionError:
            moved = {k: last.get(k, 0) - base.get(k, 0) for k in expect}
            raise AssertionError(f"counters moved by {moved}, expected {expect}")

    def wait_balanced(self, pairs, base=None, timeout=60):
        """Waits until, for each (opened, closed) pair of counters, as many
        have closed as opened since base (since the start without one);
        returns the latest counters."""
        base = base or {}
        moved = lambda c, k: c.get(k, 0) - base.get(k, 0)
        last = {}

        def check():
            nonlocal last
            last = self.counters()
            return all(moved(last, a) == moved(last, b) for a, b in pairs) and last

        try:
            return wait_for(check, timeout=timeout, what=f"balanced counters {pairs}")
        except AssertionError:
            raise AssertionError(f"opened and closed since the base: {[(moved(last, a), moved(last, b)) for a, b in pairs]}")

    def access_records(self):
        """Parsed access-log lines of plain and passthrough flows."""
        recs = []
        for line in self.log().splitlines():
            m = re.search(r" access: (.*)$", line)
            if not m:
                continue
            tok = m.group(1).split()
            if len(tok) < 9 or not tok[0].lstrip("-").isdigit():
                continue
            recs.append({
                "fd_down": int(tok[0]), "fd_up": int(tok[1]), "tag": int(tok[2]),
                "client": (tok[3], int(tok[4])), "server": (tok[5], int(tok[6])),
                "passthrough": tok[7] == "PASSTHROUGH", "kill": tok[8] == "KILL",
                # The close records sit between the fixed fields and the
                # two TLS texts; "-" stands for none.
                "records": [t for t in tok[9:-2] if t != "-"], "ssl": tok[-2:], "line": m.group(1),
            })
        return recs

    def wait_access(self, client_port, timeout=60):
        return wait_for(lambda: next((r for r in self.access_records() if r["client"][1] == client_port), None),
                        timeout=timeout, what=f"access line of client port {client_port}")

    def sanitizer_report(self):
        text = self.stderr()
        return next((text[text.index(m):][:4000] for m in SANITIZER_MARKERS if m in text), None)

    def stop(self):
        stop_process(self.proc)
        if getattr(self, "_stderr", None):
            self._stderr.close()


class Dovsim:
    """The DOV simulator, with one listener per named origin."""

    def __init__(self, bdir, workdir):
        self.binary = os.path.join(bdir, "tools", "dovsim", "dovsim")
        self.workdir = workdir
        self.proc = None
        self.out_path = os.path.join(workdir, "dovsim.jsonl")
        self.stderr_path = os.path.join(workdir, "dovsim.stderr")
        self.ports = {}
        self.cmsg_port = None
        self.watchdog_port = None

    def start(self, origins, scm_socket, cmsg=True, watchdog=False, extra=()):
        """Every port dovsim listens on is picked by the kernel (port 0) and
        read back from its start-up lines: ports[name] for each origin's
        listener, cmsg_port (UDP, when cmsg) and watchdog_port (when
        watchdog), which the engine's profile is then given."""
        args = [self.binary, "--scm-socket", scm_socket, "--output", self.out_path, "--events",
                "--detect-timeout", "300"]
        args += ["--cmsg-port", "127.0.0.1:0"] if cmsg else ["--no-cmsg"]
        names = list(origins)
        for name in names:
            args += ["--listen", f"127.0.0.1:0={origins[name]}"]
        if not names:
            args += ["--listen", "127.0.0.1:0=127.0.0.1:1"]  # dovsim needs one; nothing connects
        if watchdog:
            args += ["--watchdog", "127.0.0.1:0"]
        args += list(extra)
        self._stderr = open(self.stderr_path, "ab")
        mark = os.path.getsize(self.stderr_path)
        self.proc = subprocess.Popen(args, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr)
        out = lambda: read_text(self.stderr_path)[mark:]
        wait_for(lambda: "dovsim: ready" in out() or self.proc.poll() is not None,
                 timeout=60, what="dovsim start-up")
        assert self.proc.poll() is None, out()
        text = out()
        found = re.findall(r"dovsim: listening on 127\.0\.0\.1:(\d+), origin", text)
        self.ports = dict(zip(names, (int(p) for p in found)))

        def port_of(pattern):
            m = re.search(pattern, text)
            assert m, f"dovsim did not report its port ({pattern}):\n{text}"
            return int(m.group(1))

        self.cmsg_port = port_of(r"dovsim: returned control messages on udp 127\.0\.0\.1:(\d+)") if cmsg else None
        self.watchdog_port = port_of(r"dovsim: watchdog port 127\.0\.0\.1:(\d+)") if watchdog else None
        return self

    def records(self, event=None):
        out = []
        for line in read_text(self.out_path).splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if event is None or rec.get("event") == event:
                out.append(rec)
        return out

    def stop(self):
        stop_process(self.proc)
        if getattr(self, "_stderr", None):
            self._stderr.close()


def connect(port, timeout=60):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def echo_flow(stack, data, origin="peer"):
    """One flow through the engine to an echo origin of the stack: data out
    and back, then closed and its access line written. Returns the client's
    port."""
    c = connect(stack.port(origin))
    c.sendall(data)
    assert recv_exact(c, len(data)) == data
    port = c.getsockname()[1]
    c.close()
    stack.engine.wait_access(port)
    return port


def recv_exact(sock, n):
    chunks, got = [], 0
    while got < n:
        b = sock.recv(min(1 << 20, n - got))
        if not b:
            break
        chunks.append(b)
        got += len(b)
    return b"".join(chunks)


def recv_all(sock):
    chunks = []
    while True:
        b = sock.recv(1 << 20)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def pattern(n, seed=0):
    """n reproducible pseudo-random bytes (fast: a repeated random block
    would hide offset errors, so the block is salted per MiB)."""
    block = hashlib.sha256(b"block%d" % seed).digest() * 32768  # 1 MiB
    out = bytearray()
    i = 0
    while len(out) < n:
        salt = hashlib.sha256(b"%d:%d" % (seed, i)).digest()
        out += salt + block[len(salt):]
        i += 1
    return bytes(out[:n])


class LoopbackListener:
    """A listening socket on loopback and the connections accepted on it
    (kept in _conns under _lock), all closed by close()."""

    def __init__(self, backlog):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self._lock = threading.Lock()
        self._conns = []

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self._lock:
            for c in self._conns:
                try:
                    c.close()
                except OSError:
                    pass

    def serve_each(self, serve):
        """Accepts until close() on a thread of its own, keeping every
        connection for close() and serving each with serve(c) on a thread of
        its own. Returns the accepting thread."""

        def accept_loop():
            while True:
                try:
                    c, _ = self.sock.accept()
                except OSError:
                    return
                with self._lock:
                    self._conns.append(c)
                threading.Thread(target=serve, args=(c,), daemon=True).start()

        t = threading.Thread(target=accept_loop, daemon=True)
        t.start()
        return t


class TcpPeer(LoopbackListener):
    """A plain TCP origin on loopback, served by threads of the test process.
    Each accepted connection is given to the handler of the current mode,
    queued for the test itself in mode "manual", or kept open without a word
    until close() in mode "silent"."""

    def __init__(self):
        super().__init__(1024)
        self.mode = "echo"
        self.results = []
        self._manual = []
        self._cond = threading.Condition(self._lock)
        self._closed = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def _accept_loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            c.settimeout(60)
            with self._lock:
                self._conns.append(c)
                mode = self.mode
                if mode == "manual":
                    self._manual.append(c)
                    self._cond.notify_all()
                    continue
                if mode == "silent":
                    continue
            threading.Thread(target=self._serve, args=(c, mode), daemon=True).start()

    def _serve(self, c, mode):
        try:
            if mode == "echo":
                while True:
                    b = c.recv(1 << 20)
                    if not b:
                        break
                    c.sendall(b)
                c.shutdown(socket.SHUT_WR)
            elif mode == "sink":
                # 8-byte length, then that many bytes; replies with their sha256.
                n = int.from_bytes(recv_exact(c, 8), "big")
                h, got = hashlib.sha256(), 0
                while got < n:
                    b = c.recv(min(1 << 20, n - got))
                    if not b:
                        break
                    h.update(b)
                    got += len(b)
                with self._lock:
                    self.results.append((got, h.hexdigest()))
                c.sendall(h.digest())
                recv_all(c)
            elif mode.startswith("source:"):
                # Sends the pattern of the given size, then closes.
                n = int(mode.split(":")[1])
                data = pattern(n, seed=7)
                c.sendall(data)
        except OSError:
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def accept_manual(self, timeout=60):
        with self._cond:
            ok = self._cond.wait_for(lambda: self._manual, timeout=timeout)
            assert ok, "origin saw no connection"
            return self._manual.pop(0)


class NginxProcess:
    """nginx in the foreground, one process, its files under workdir: the
    configuration holds the shared http settings plus the given lines of the
    http block (logs, servers). start() waits until every port in wait_ports
    answers; stop() ends it by its pid and gives back the reserved ports."""

    def __init__(self, workdir, http, reserved, wait_ports, what):
        self.dir = workdir
        self._reserved = reserved
        self._wait_ports = wait_ports
        self._what = what
        os.makedirs(os.path.join(workdir, "tmp"), exist_ok=True)
        conf = f"""
worker_processes 1;
daemon off;
master_process off;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    client_body_temp_path {workdir}/tmp/body;
    proxy_temp_path {workdir}/tmp/proxy;
    fastcgi_temp_path {workdir}/tmp/fastcgi;
    uwsgi_temp_path {workdir}/tmp/uwsgi;
    scgi_temp_path {workdir}/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 5;
{http}
}}
"""
        self.conf = os.path.join(workdir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    def start(self):
        self._log = open(os.path.join(self.dir, "nginx.stderr"), "ab")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=self._log)

        def listening():
            assert self.proc.poll() is None, read_text(os.path.join(self.dir, "nginx.stderr"))
            for port in self._wait_ports:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                except OSError:
                    return False
            return True

        wait_for(listening, timeout=60, what=self._what)
        return self

    def stop(self):
        stop_process(self.proc, signal.SIGTERM)
        if getattr(self, "_log", None):
            self._log.close()
        for r in self._reserved:
            r.release()


class Nginx(NginxProcess):
    """nginx serving a document root over HTTP and HTTPS on loopback."""

    def __init__(self, workdir, docroot, cert, key):
        reserved = [reserve_port(), reserve_port()]
        self.http_port, self.https_port = (p.port for p in reserved)
        super().__init__(workdir, f"""    access_log off;
    server {{
        listen 127.0.0.1:{self.http_port};
        listen 127.0.0.1:{self.https_port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {docroot};
        location / {{ }}
    }}""", reserved, [self.https_port], "nginx")


def make_test_ca(d):
    """A CA and a server certificate for localhost/127.0.0.1, made with the
    openssl command line. Returns a dict of paths."""
    os.makedirs(d, exist_ok=True)
    p = {k: os.path.join(d, f) for k, f in (("ca_key", "ca.key"), ("ca", "ca.pem"), ("key", "server.key"),
                                             ("csr", "server.csr"), ("cert", "server.pem"), ("ext", "server.ext"))}

    def run(*a):
        subprocess.run(["openssl", *a], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p["ca_key"],
        "-out", p["ca"], "-days", "2", "-subj", "/CN=vrx e2e test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p["key"],
        "-out", p["csr"], "-subj", "/CN=localhost")
    with open(p["ext"], "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", p["csr"], "-CA", p["ca"], "-CAkey", p["ca_key"], "-CAcreateserial",
        "-out", p["cert"], "-days", "2", "-extfile", p["ext"])
    os.chmod(p["ca_key"], 0o600)
    os.chmod(p["key"], 0o644)  # nginx may read it as another user
    return p


def make_gateway_ca(d, store=False):
    """The gateway's trusted and untrusted CAs, made by scripts/gen-ca.sh
    (EC keys: quick to make and to sign with), plus their certificates alone
    for clients to trust; store=True makes a certificate store's pair instead.
    Returns a dict of paths."""
    opts = ["-s"] if store else []
    subprocess.run(["bash", os.path.join(REPO, "scripts", "gen-ca.sh"), "-d", d, "-k", "ec", *opts], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    p = {"ca": os.path.join(d, "vexolab-ca.pem"), "untrusted": os.path.join(d, "vexolab-ca-untrust.pem"),
         "ca_cert": os.path.join(d, "gateway-ca.crt"), "untrusted_cert": os.path.join(d, "gateway-ca-untrust.crt")}
    for src, dst in (("ca", "ca_cert"), ("untrusted", "untrusted_cert")):
        subprocess.run(["openssl", "x509", "-in", p[src], "-out", p[dst]], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    return p


def install_gateway_ca(workdir, ca):
    """Puts the CA files where the engine's shipped profile looks for them."""
    dst = os.path.join(workdir, "resource", "vrx")
    os.makedirs(dst, exist_ok=True)
    for key, name in (("ca", "vexolab-ca.pem"), ("untrusted", "vexolab-ca-untrust.pem")):
        target = os.path.join(dst, name)
        shutil.copyfile(ca[key], target)
        os.chmod(target, 0o600)


def copy_tree(src, dst):
    if os.path.isdir(src):
        shutil.copytree(src, dst, dirs_exist_ok=True)
    else:
        os.makedirs(dst, exist_ok=True)
