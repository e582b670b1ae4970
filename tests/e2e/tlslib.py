"""Helpers of the TLS end-to-end tests: the certificates (an origin signed by
the test CA the engine trusts, a rogue origin it does not trust, a client
certificate), the TLS origins (nginx with a log of what its side of each
handshake saw, openssl s_server, a Python TLS echo peer), the clients (curl,
openssl s_client, nghttp, Python's ssl), the decryption policy rows, and the
flow's returned control message."""

import hashlib
import json
import os
import re
import socket
import ssl
import subprocess
import time

import e2elib
from e2elib import read_text, reserve_port, stop_process, wait_for

# Control-message elements the TLS legs write back.
INTERCEPT_STATE, SERVER_LATENCY, CLIENT_LATENCY, SERVER_VERSION, CLIENT_VERSION = 18, 19, 20, 21, 22
PINNING_STATE, CERT_VERIFY, SSL_ERROR, TRACE_ID = 23, 24, 25, 17

# The decryption profile the tests start from: the documented defaults, with
# HTTP/2 allowed so that ALPN reaches the server.
DEFAULT_PROFILE = {"protocol_version": {"allow_http2": 1}}


def run(args, input=None, timeout=60, check=True, env=None):
    p = subprocess.run(args, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                       env=env)
    if check and p.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited with {p.returncode}:\n{p.stderr.decode(errors='replace')}")
    return p


def openssl(*args, input=None, timeout=60):
    return run(["openssl", *args], input=input, timeout=timeout)


# ---------------------------------------------------------------- certificates

class Pki:
    """Certificates of the TLS tests, made with the openssl command line:
    origin: signed by the test CA (which the engine's trusted store holds),
            subject with an organisation, names localhost, origin.e2e.test, 127.0.0.1;
    rogue:  the same names, signed by a CA nobody trusts;
    client: a client certificate from the test CA, for servers that ask for one."""

    def __init__(self, d, test_ca):
        self.dir = d
        os.makedirs(d, exist_ok=True)
        self.test_ca = test_ca["ca"]
        j = lambda n: os.path.join(d, n)
        self.rogue_ca, self.rogue_ca_key = j("rogue-ca.pem"), j("rogue-ca.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=vrx e2e rogue CA", "-keyout", self.rogue_ca_key, "-out", self.rogue_ca)
        san = "subjectAltName=DNS:localhost,DNS:origin.e2e.test,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        self.origin_subject = "/C=DE/O=Velkagate e2e origin/CN=localhost"
        self.origin_cert, self.origin_key = self._leaf("origin", self.origin_subject, san, test_ca["ca"],
                                                       test_ca["ca_key"])
        self.rogue_cert, self.rogue_key = self._leaf("rogue", "/O=Rogue/CN=localhost", san, self.rogue_ca,
                                                     self.rogue_ca_key)
        self.client_cert, self.client_key = self._leaf("client", "/CN=vrx e2e client",
                                                       "extendedKeyUsage=clientAuth\n", test_ca["ca"],
                                                       test_ca["ca_key"])

    def _leaf(self, name, subject, ext, ca, ca_key):
        j = lambda n: os.path.join(self.dir, n)
        key, csr, cert, extf = j(f"{name}.key"), j(f"{name}.csr"), j(f"{name}.pem"), j(f"{name}.ext")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                "-out", csr, "-subj", subject)
        with open(extf, "w") as f:
            f.write(ext)
        openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                "-days", "2", "-extfile", extf)
        os.chmod(key, 0o644)  # nginx and s_server read it
        return cert, key


def pem_to_der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def cert_info(der):
    """Subject, issuer (RFC 2253 text) and alternative names of a certificate."""
    p = openssl("x509", "-inform", "DER", "-noout", "-subject", "-issuer", "-ext", "subjectAltName",
                "-nameopt", "RFC2253", input=der)
    text = p.stdout.decode()
    subject = re.search(r"^subject=(.*)$", text, re.M).group(1).strip()
    issuer = re.search(r"^issuer=(.*)$", text, re.M).group(1).strip()
    m = re.search(r"Subject Alternative Name:\s*\n\s*(.*)$", text, re.M)
    names = sorted(n.strip() for n in m.group(1).split(",")) if m else []
    return {"subject": subject, "issuer": issuer, "names": names}


def cert_subject_of(pem_path):
    return cert_info(pem_to_der(pem_path))


# ---------------------------------------------------------------- origins

NGINX_LOG_FIELDS = ["port", "protocol", "cipher", "ciphers", "sni", "alpn", "reused", "uri", "status", "http"]


class TlsNginx(e2elib.NginxProcess):
    """nginx with three TLS servers: "main" (TLS 1.2 and 1.3, HTTP/2 and
    HTTP/1.1, the origin certificate), "tls12" (TLS 1.2 only, no HTTP/2) and
    "rogue" (the certificate of the CA nobody trusts). Its access log records
    its side of each handshake: version, cipher, the client's cipher list, SNI,
    ALPN and whether the session was resumed."""

    def __init__(self, workdir, docroot, pki):
        reserved = {name: reserve_port() for name in ("main", "tls12", "rogue")}
        self.ports = {name: r.port for name, r in reserved.items()}
        self.log_path = os.path.join(workdir, "tls_access.log")
        fields = "|".join(["$server_port", "$ssl_protocol", "$ssl_cipher", "$ssl_ciphers", "$ssl_server_name",
                           "$ssl_alpn_protocol", "$ssl_session_reused", "$request_uri", "$status",
                           "$server_protocol"])

        def server(name, listen_extra, cert, key, protocols):
            return f"""
    server {{
        listen 127.0.0.1:{self.ports[name]} ssl{listen_extra};
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols {protocols};
        ssl_session_cache shared:tls_{name}:1m;
        ssl_session_tickets on;
        root {docroot};
        location / {{ }}
    }}"""

        http = f"""    log_format tlse2e '{fields}';
    access_log {self.log_path} tlse2e;
    keepalive_requests 100000;
{server("main", " http2", pki.origin_cert, pki.origin_key, "TLSv1.2 TLSv1.3")}
{server("tls12", "", pki.origin_cert, pki.origin_key, "TLSv1.2")}
{server("rogue", "", pki.rogue_cert, pki.rogue_key, "TLSv1.2 TLSv1.3")}"""
        super().__init__(workdir, http, list(reserved.values()), list(self.ports.values()), "TLS nginx")

    def origin(self, name="main"):
        return f"127.0.0.1:{self.ports[name]}"

    def records(self):
        out = []
        for line in read_text(self.log_path).splitlines():
            parts = line.split("|")
            if len(parts) == len(NGINX_LOG_FIELDS):
                out.append(dict(zip(NGINX_LOG_FIELDS, parts)))
        return out

    def record(self, token, timeout=60):
        """The log line of the request whose URI holds token."""
        return wait_for(lambda: next((r for r in self.records() if token in r["uri"]), None), timeout=timeout,
                        what=f"nginx log line of {token}")


class SServer:
    """openssl s_server on loopback. With "-www" it answers a request with a
    page describing its side of the session (protocol, cipher, the ciphers
    both ends share)."""

    def __init__(self, workdir, cert, key, args=()):
        self._reserved = reserve_port()
        self.port = self._reserved.port
        self.out_path = os.path.join(workdir, f"s_server.{self.port}.out")
        self.args = ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-cert", cert, "-key", key,
                     *args]
        self.proc = None

    @property
    def origin(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        self._out = open(self.out_path, "ab")
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=self._out, stderr=subprocess.STDOUT)
        wait_for(lambda: "ACCEPT" in read_text(self.out_path) or self.proc.poll() is not None, timeout=60,
                 what="s_server")
        assert self.proc.poll() is None, read_text(self.out_path)
        return self

    def output(self):
        return read_text(self.out_path)

    def stop(self):
        stop_process(self.proc)
        if getattr(self, "_out", None):
            self._out.close()
        self._reserved.release()


class TlsOrigin(e2elib.LoopbackListener):
    """A TLS origin in the test process (Python's ssl, OpenSSL underneath):
    a listening socket whose connections are each served on a thread of
    their own by serve(c), the raw accepted socket."""

    def __init__(self, cert, key, alpn=None, max_version=None):
        super().__init__(128)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        if alpn:
            self.ctx.set_alpn_protocols(alpn)
        if max_version:
            self.ctx.maximum_version = max_version
        self.errors = []
        self.serve_each(self._serve_one)

    @property
    def origin(self):
        return f"127.0.0.1:{self.port}"

    def _serve_one(self, c):
        try:
            self.serve(c)
        except (OSError, ssl.SSLError) as e:
            with self._lock:
                self.errors.append(repr(e))
        finally:
            c.close()

    def serve(self, c):
        raise NotImplementedError


class TlsEchoPeer(TlsOrigin):
    """Echoes what it reads until the client closes. It records the version,
    cipher and ALPN of its side of each handshake."""

    def __init__(self, cert, key, alpn=None, max_version=None):
        self.sessions = []
        super().__init__(cert, key, alpn, max_version)

    def serve(self, c):
        c.settimeout(60)
        s = self.ctx.wrap_socket(c, server_side=True)
        with self._lock:
            self.sessions.append({"version": s.version(), "cipher": s.cipher()[0],
                                  "alpn": s.selected_alpn_protocol()})
        while True:
            b = s.recv(1 << 18)
            if not b:
                break
            s.sendall(b)
        s.close()


class TlsEnv:
    """What the TLS tests of a session share: the certificates, the gateway
    CA and the TLS nginx."""

    def __init__(self, d, test_ca, gateway_ca, docroot):
        self.dir = d
        self.test_ca = test_ca
        self.gateway = gateway_ca
        self.docroot = docroot
        self.pki = Pki(os.path.join(d, "pki"), test_ca)
        self.nginx = TlsNginx(os.path.join(d, "nginx"), docroot, self.pki).start()

    def s_server(self, args=(), cert=None, key=None):
        return SServer(self.dir, cert or self.pki.origin_cert, key or self.pki.origin_key, args).start()

    def stop(self):
        self.nginx.stop()


# ---------------------------------------------------------------- engine set-up

def policy_rows(policies):
    """Security policy rows: {policy id: {"decryption": profile id, ...}}."""
    rows = []
    for pid, p in sorted(policies.items()):
        region = {"protocol": "SSL", "keyring": 1}
        region.update(p)
        rows.append([pid, 0, 0, 0, 0, "", region, 1])
    return rows


def write_rules(workdir, policies, profiles, ja3=(), extra_tables=None):
    """Replaces the decryption policies of the stack's rule file (and any
    other table given in extra_tables: {name: rows})."""
    path = os.path.join(workdir, "resource", "nork", "static_rules.json")
    with open(path) as f:
        rules = json.load(f)
    tables = rules.setdefault("tables", {})
    tables["ZTQ_SECURITY_COMPILE"] = policy_rows(policies)
    tables["ZTQ_PROFILE_DECRYPTION"] = [[pid, f"profile-{pid}", prof, 1] for pid, prof in sorted(profiles.items())]
    tables["PXY_SSL_FINGERPRINT"] = [list(r) for r in ja3]
    tables.update(extra_tables or {})
    with open(path + ".tmp", "w") as f:
        json.dump(rules, f, indent=1)
    os.replace(path + ".tmp", path)


def tls_overrides(env):
    """Profile keys of every TLS stack: the test CA is the engine's trusted
    store (no system bundle to parse), small stores, EC leaf keys (quick to
    make, also in the sanitizer tree)."""
    return {
        ("ssl", "trusted_cert_file"): env.test_ca["ca"],
        ("ssl", "session_cache_slots"): 4096,
        ("ssl", "service_cache_slots"): 4096,
        ("key_keeper", "key_type"): "ec",
        ("key_keeper", "key_pool_size"): 16,
    }


def make_tls_stack(make_stack, env, origins, policy_id=1, policies=None, profiles=None, ja3=(), overrides=None,
                   dovsim_extra=(), tables=None):
    keys = tls_overrides(env)
    keys.update(overrides or {})
    s = make_stack(origins, overrides=keys, start=False)
    write_rules(s.workdir, policies if policies is not None else {1: {"decryption": 1}},
                profiles if profiles is not None else {1: DEFAULT_PROFILE}, ja3, tables)
    s.tls_env = env
    s.extra_dovsims = []
    s.start(origins, ["--policy-id", str(policy_id), *dovsim_extra])
    return s


def add_dovsim(stack, origins, extra=()):
    """A further DOV simulator feeding the same engine, for flows that need
    another policy id or protocol. The engine returns every control message
    to the stack's first dovsim."""
    n = len(stack.extra_dovsims) + 1
    d = e2elib.Dovsim(e2elib.build_dir(), stack.workdir)
    d.out_path = os.path.join(stack.workdir, f"dovsim{n}.jsonl")
    d.stderr_path = os.path.join(stack.workdir, f"dovsim{n}.stderr")
    stack.extra_dovsims.append(d)
    d.start(origins, stack.scm_socket, cmsg=False, extra=["--trace-id-start", str(1000000 * n), *extra])
    return d


def stop_extras(stack):
    for d in getattr(stack, "extra_dovsims", []):
        d.stop()


# ---------------------------------------------------------------- flow records

def handover_of(stack, client_port, timeout=60):
    sims = [stack.dovsim, *getattr(stack, "extra_dovsims", [])]
    suffix = f":{client_port}"
    return wait_for(lambda: next((h for d in sims for h in d.records("handover") if h["client"].endswith(suffix)),
                                 None), timeout=timeout, what=f"hand-over of client port {client_port}")


def cmsg_of(stack, client_port, timeout=60):
    """The control message returned for the flow of this client port, as
    {type: value}."""
    trace = handover_of(stack, client_port, timeout)["trace_id"]

    def find():
        for m in stack.dovsim.records("cmsg"):
            els = {e["type"]: e["value"] for e in m["elements"]}
            if els.get(TRACE_ID) == trace:
                return els
        return None

    return wait_for(find, timeout=timeout, what=f"returned control message of trace id {trace}")


def access_of(stack, client_port, timeout=60):
    """The access line of the flow: the relay's parsed record plus the TLS
    texts of both legs ("<version>:<sni>", client leg first)."""
    return stack.engine.wait_access(client_port, timeout)


# ---------------------------------------------------------------- clients

def client_ctx(cafile=None, verify=True, alpn=None, min_version=None, max_version=None, ciphers=None,
               cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if verify:
        ctx.load_verify_locations(cafile)
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    if min_version:
        ctx.minimum_version = min_version
    if max_version:
        ctx.maximum_version = max_version
    if ciphers:
        ctx.set_ciphers(ciphers)
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


class TlsClient:
    """One TLS connection of Python's ssl module through the engine."""

    def __init__(self, port, ctx, sni="localhost", session=None, timeout=60):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.client_port = raw.getsockname()[1]
        try:
            self.s = ctx.wrap_socket(raw, server_hostname=sni, session=session)
        except BaseException:
            raw.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()

    @property
    def der(self):
        return self.s.getpeercert(binary_form=True)

    def info(self):
        return {"version": self.s.version(), "cipher": self.s.cipher()[0], "alpn": self.s.selected_alpn_protocol(),
                "reused": self.s.session_reused}

    def http_get(self, path, host="localhost"):
        """HTTP/1.1 GET on a connection kept open; returns (status, body)."""
        self.s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            b = self.s.recv(65536)
            assert b, f"connection closed in the response head: {head!r}"
            head += b
        head, _, body = head.partition(b"\r\n\r\n")
        status = int(head.split()[1])
        m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
        n = int(m.group(1)) if m else 0
        body = bytearray(body)
        while len(body) < n:
            b = self.s.recv(1 << 20)
            assert b, f"connection closed after {len(body)} of {n} body bytes"
            body += b
        return status, bytes(body)

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


def tls_exchange(s, data, expect, timeout=120):
    """Sends data and reads expect bytes on one TLS socket, both at once, from
    this one thread (an OpenSSL connection must not be used by two threads at
    the same time). Returns (bytes received, their sha256)."""
    import select
    s.setblocking(False)
    h, got, sent = hashlib.sha256(), 0, 0
    view = memoryview(data)
    deadline = time.monotonic() + timeout
    while got < expect:
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out with {sent} of {len(data)} sent, {got} of {expect} received")
        want_w = sent < len(data)
        r, w, _ = select.select([s], [s] if want_w else [], [], 1.0)
        if r or s.pending():
            try:
                while got < expect:
                    b = s.recv(1 << 20)
                    if not b:
                        return got, h.hexdigest()
                    h.update(b)
                    got += len(b)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
        if w and want_w:
            try:
                sent += s.send(view[sent:sent + (1 << 18)])
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
    s.setblocking(True)
    return got, h.hexdigest()


def s_client(port, *args, stdin=b"", timeout=60):
    """Runs openssl s_client against the engine; returns (client port, text).
    s_client cannot say which port it got, so it binds a reserved one."""
    with reserve_port() as local:
        p = run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-bind", f"127.0.0.1:{local.port}", *args],
                input=stdin, timeout=timeout, check=False)
    return local.port, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def s_client_summary(text):
    """What s_client printed about its session."""
    def find(rx):
        m = re.search(rx, text, re.M)
        return m.group(1).strip() if m else None
    return {
        "protocol": find(r"^(?:New|Reused), (TLSv[0-9.]+|SSLv3)") or find(r"^\s*Protocol\s*:\s*(\S+)"),
        "cipher": find(r"^\s*Cipher\s*:\s*(\S+)"),
        "alpn": find(r"^ALPN protocol:\s*(\S+)"),
        "no_alpn": "No ALPN negotiated" in text,
        "reused": bool(re.search(r"^Reused, ", text, re.M)),
        "new": bool(re.search(r"^New, ", text, re.M)),
        "verify": find(r"Verify return code:\s*(\d+)"),
        "issuer": find(r"^issuer=(.*)$"),
        "subject": find(r"^subject=(.*)$"),
    }


def curl(*args, timeout=120):
    with reserve_port() as local:
        p = run(["curl", "-sS", "--noproxy", "*", "--max-time", str(timeout), "--local-port", str(local.port), *args],
                timeout=timeout + 10, check=False)
    return local.port, p


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def client_hello_bytes(sni="localhost"):
    """The bytes of a real ClientHello of Python's ssl module, for clients
    that stop after sending it."""
    ctx = client_ctx(verify=False)
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname=sni)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def vm_rss_kb(pid):
    m = re.search(r"^VmRSS:\s*(\d+) kB", read_text(f"/proc/{pid}/status"), re.M)
    return int(m.group(1))


def wait_quiet(stack, base_counters, opened, timeout=60):
    """Waits until every flow opened since base_counters has ended."""
    def done():
        c = stack.engine.counters()
        return c.get("stm_cls", 0) - base_counters.get("stm_cls", 0) >= opened and c
    return wait_for(done, timeout=timeout, interval=0.2, what=f"{opened} flows to end")


def wait_phase(period, lo, hi):
    """Sleeps until the wall clock is between lo and hi seconds into a
    period (ticket keys rotate at wall-clock multiples of it)."""
    deadline = time.monotonic() + 3 * period
    while time.monotonic() < deadline:
        ph = time.time() % period
        if lo <= ph < hi:
            return time.time() // period
        time.sleep(min(0.05, max(0.005, (lo - ph) % period)))
    raise AssertionError("never reached the wanted phase")
