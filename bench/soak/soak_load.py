#!/usr/bin/env python3
"""One load process of the soak: --flows threads, each running one flow
after another until --seconds have passed, so that the process keeps that
many flows open through the engine. Kinds of flow, chosen at random:

  plain        upload and download through the plain relay, both
               checksummed; the origin may fail at a point the client names
  https        HTTP/1.1 keep-alive requests through the intercepted TLS leg
               to nginx, every body checksummed; TLS 1.2 or 1.3, some
               resuming an earlier session
  h2           HTTP/2 (ALPN h2) requests on one intercepted connection to
               nginx through the HTTP/2 plugin, every body checksummed
  passthrough  the same as https through a DOV that asks for passthrough
  flaky        HTTP/1.1 to a TLS origin that resets or closes mid-response
               or fails the handshake when asked to

and clients fail on their own at random: a reset right after connecting, a
ClientHello cut short, a reset in the middle of a body.

A completed transfer whose bytes differ from what was sent is a checksum
error; a failure the flow did not ask for is an unexpected failure. Writes
its counters as one JSON line every --report seconds to --out."""

import argparse
import hashlib
import json
import os
import random
import socket
import ssl
import sys
import threading
import time

import httpx

from soak_common import SERVER_MODES, pattern, plain_request, read_exact, reset

IO_TIMEOUT = 60
SIZES = (0, 1, 1024, 16384, 100_000, 1 << 20)
HTTP_FILES = None  # {path: (size, sha256 hex)} from the manifest


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.c = {}
        self.errors = {}

    def add(self, key, n=1):
        with self.lock:
            self.c[key] = self.c.get(key, 0) + n

    def error(self, kind, why):
        with self.lock:
            k = f"{kind}: {why}"[:160]
            self.errors[k] = self.errors.get(k, 0) + 1
            self.c["unexpected_failures"] = self.c.get("unexpected_failures", 0) + 1

    def snapshot(self):
        with self.lock:
            top = dict(sorted(self.errors.items(), key=lambda kv: -kv[1])[:20])
            return {"counters": dict(self.c), "errors": top}


class Expected(Exception):
    """A failure the flow asked for."""


class Mismatch(Exception):
    """Bytes that arrived complete but differ."""


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    s.settimeout(IO_TIMEOUT)
    return s


def pause(rng, most):
    time.sleep(rng.uniform(0, most))


# ------------------------------------------------------------------ plain

def plain_flow(a, rng, cnt):
    mode = rng.choices(SERVER_MODES, weights=(85, 5, 5, 5))[0]
    up, down, seed = rng.choice(SIZES), rng.choice(SIZES), rng.randrange(1 << 30)
    client_rst = rng.random() < 0.04
    s = connect(a.plain_port)
    try:
        _plain_exchange(a, rng, cnt, s, mode, up, down, seed, client_rst)
    except (OSError, ssl.SSLError) as e:
        if mode != "none":
            raise Expected() from e
        raise
    finally:
        s.close()  # a no-op after a reset


def _plain_exchange(a, rng, cnt, s, mode, up, down, seed, client_rst):
    pause(rng, a.idle)
    s.sendall(plain_request(up, down, seed, mode))
    body = pattern(seed + 1, up)
    s.sendall(body[:up // 2])
    pause(rng, a.idle / 2)
    s.sendall(body[up // 2:])
    got = read_exact(s, 32)
    if len(got) < 32:
        if mode != "none":
            raise Expected()
        raise RuntimeError(f"digest cut at {len(got)} bytes")
    if got != hashlib.sha256(body).digest():
        raise Mismatch("upload digest differs")
    if client_rst and down > 2:
        read_exact(s, down // 2)
        cnt.add("client_resets")
        reset(s)
        return
    data = read_exact(s, down + 1)
    if len(data) != down:
        if mode != "none" and len(data) < down:
            raise Expected()
        raise RuntimeError(f"download of {down} bytes gave {len(data)}")
    if hashlib.sha256(data).digest() != hashlib.sha256(pattern(seed, down)).digest():
        raise Mismatch("download differs")
    if mode != "none" and down >= 2:
        raise RuntimeError(f"origin asked to fail ({mode}) but the transfer completed")
    cnt.add("plain_bytes_checked", up + down)
    cnt.add("transfers_checked")


# ------------------------------------------------------------------ TLS

def tls_context(a, version):
    ctx = ssl.create_default_context(cafile=a.cafile)
    ctx.maximum_version = version
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def http_get(s, path):
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nUser-Agent: vrx-soak\r\n\r\n".encode())
    head = bytearray()
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            return None, b""
        head += chunk
        if len(head) > 65536:
            raise RuntimeError("response head too long")
    end = head.index(b"\r\n\r\n") + 4
    lines = bytes(head[:end]).decode("latin-1").split("\r\n")
    status = lines[0].split(" ")
    if len(status) < 2 or status[1] != "200":
        raise RuntimeError(f"status line {lines[0]!r}")
    length = None
    for ln in lines[1:]:
        if ln.lower().startswith("content-length:"):
            length = int(ln.split(":", 1)[1])
    if length is None:
        raise RuntimeError("no Content-Length")
    return length, bytes(head[end:])


def read_body(s, length, first, cut=None):
    body = bytearray(first)
    limit = length if cut is None else min(cut, length)
    while len(body) < limit:
        chunk = s.recv(min(limit - len(body), 1 << 16))
        if not chunk:
            break
        body += chunk
    return bytes(body)


SESSIONS = {}
SESSIONS_LOCK = threading.Lock()


def partial_hello(port):
    """A ClientHello record that announces more than it carries, then a
    close: the engine's peek must give up on it cleanly."""
    s = connect(port)
    try:
        s.sendall(bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]) + os.urandom(40))
    finally:
        reset(s)


def tls_flow(a, rng, cnt, kind):
    port = {"https": a.https_port, "passthrough": a.pt_port, "flaky": a.flaky_port}[kind]
    r = rng.random()
    if r < 0.02:
        partial_hello(port)
        cnt.add("client_partial_hellos")
        return
    if r < 0.04:
        reset(connect(port))
        cnt.add("client_resets")
        return
    version = rng.choice((ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3))
    ctx = a.contexts[version]
    hsfail = kind == "flaky" and rng.random() < 0.05
    name = "hsfail.localhost" if hsfail else "localhost"
    session = None
    if kind != "flaky" and rng.random() < 0.4:
        with SESSIONS_LOCK:
            session = SESSIONS.get((kind, version))
    # No pause before the ClientHello: DOV calls a flow whose client stays
    # silent plain.
    raw = connect(port)
    try:
        try:
            s = ctx.wrap_socket(raw, server_hostname=name, session=session)
        except (ssl.SSLError, OSError) as e:
            if hsfail:
                raise Expected()
            raise RuntimeError(f"handshake: {e}")
        if hsfail:
            raise RuntimeError("handshake the origin was told to fail completed")
        raw = s
        issuer = dict(x[0] for x in s.getpeercert()["issuer"]).get("commonName", "")
        cnt.add(f"{kind}_{'intercepted' if 'Velkagate' in issuer else 'passed_through'}")
        if session is not None:
            cnt.add("resumption_offered")
            if s.session_reused:
                cnt.add("resumed")
        for _ in range(rng.randint(1, 5)):
            if kind == "flaky":
                mode = rng.choices(SERVER_MODES, weights=(80, 5, 10, 5))[0]
                size, seed = rng.choice(SIZES[1:]), rng.randrange(1 << 30)
                path, want = f"/{mode}/{size}/{seed}", hashlib.sha256(pattern(seed, size)).hexdigest()
            else:
                mode = "none"
                path = rng.choice(sorted(HTTP_FILES))
                size, want = HTTP_FILES[path]
            client_rst = rng.random() < 0.03 and size > 2
            try:
                length, first = http_get(s, path)
            except (OSError, ssl.SSLError) as e:
                if mode != "none":
                    raise Expected() from e
                raise
            if length is None:
                if mode != "none":
                    raise Expected()
                raise RuntimeError("connection closed before the response")
            if length != size:
                raise RuntimeError(f"Content-Length {length}, expected {size}")
            if client_rst:
                read_body(s, length, first, cut=length // 2)
                cnt.add("client_resets")
                reset(raw)
                raw = None
                return
            try:
                body = read_body(s, length, first)
            except (OSError, ssl.SSLError) as e:
                if mode != "none":
                    raise Expected() from e
                raise
            if len(body) < length:
                if mode != "none":
                    raise Expected()
                raise RuntimeError(f"body cut at {len(body)} of {length}")
            if hashlib.sha256(body).hexdigest() != want:
                raise Mismatch(f"{path} differs")
            if mode != "none":
                raise RuntimeError(f"origin asked to fail ({mode}) but the body completed")
            cnt.add(f"{kind}_bytes_checked", length)
            cnt.add("transfers_checked")
            pause(rng, a.idle)
        if kind != "flaky" and s.session is not None:
            with SESSIONS_LOCK:
                SESSIONS[(kind, version)] = s.session
    finally:
        if raw is not None:
            try:
                raw.close()
            except OSError:
                pass


# ------------------------------------------------------------------ HTTP/2

def h2_flow(a, rng, cnt):
    """One intercepted HTTP/2 connection carrying 1 to 8 requests, some of
    them streamed at once, every body checksummed; at random the client
    drops the connection in the middle of a body."""
    ctx = tls_context(a, rng.choice((ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)))
    ctx.set_alpn_protocols(["h2"])
    with httpx.Client(http1=False, http2=True, verify=ctx, timeout=IO_TIMEOUT,
                      limits=httpx.Limits(max_connections=1)) as client:
        for _ in range(rng.randint(1, 8)):
            path = rng.choice(sorted(HTTP_FILES))
            size, want = HTTP_FILES[path]
            url = f"https://localhost:{a.https_port}{path}"
            if rng.random() < 0.03 and size > 2:
                with client.stream("GET", url) as r:
                    next(r.iter_bytes(), b"")
                cnt.add("client_resets")
                return
            r = client.get(url)
            if r.http_version != "HTTP/2":
                raise RuntimeError(f"{r.http_version} where HTTP/2 was offered")
            if r.status_code != 200:
                raise RuntimeError(f"status {r.status_code}")
            if hashlib.sha256(r.content).hexdigest() != want:
                raise Mismatch(f"{path} differs over h2")
            cnt.add("h2_bytes_checked", size)
            cnt.add("transfers_checked")
            pause(rng, a.idle)
    cnt.add("h2_connections_done")


# ------------------------------------------------------------------ driver

KINDS = ("plain", "https", "h2", "passthrough", "flaky")
WEIGHTS = (30, 25, 15, 15, 15)


def slot(a, idx, cnt, stop_at):
    rng = random.Random(a.seed * 100_003 + idx)
    kinds = [k for k in KINDS if k in a.kinds.split(",")]
    weights = [w for k, w in zip(KINDS, WEIGHTS) if k in kinds]
    while time.monotonic() < stop_at:
        kind = rng.choices(kinds, weights=weights)[0]
        cnt.add(f"{kind}_flows")
        try:
            if kind == "plain":
                plain_flow(a, rng, cnt)
            elif kind == "h2":
                h2_flow(a, rng, cnt)
            else:
                tls_flow(a, rng, cnt, kind)
        except Expected:
            cnt.add("injected_failures")
        except Mismatch as e:
            cnt.add("checksum_errors")
            cnt.error(kind, f"checksum: {e}")
        except (OSError, ssl.SSLError, RuntimeError, ValueError, httpx.HTTPError) as e:
            cnt.error(kind, f"{type(e).__name__}: {e}")


def main():
    global HTTP_FILES
    ap = argparse.ArgumentParser()
    for p in ("plain-port", "https-port", "pt-port", "flaky-port"):
        ap.add_argument(f"--{p}", type=int, required=True)
    ap.add_argument("--cafile", required=True, help="gateway CA and origin CA")
    ap.add_argument("--manifest", required=True, help="JSON {path: [size, sha256]} of nginx's files")
    ap.add_argument("--flows", type=int, default=125)
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--idle", type=float, default=2.0, help="longest pause inside a flow, seconds")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--kinds", default=",".join(KINDS), help="kinds of flow to mix, comma-separated")
    ap.add_argument("--report", type=float, default=10)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    HTTP_FILES = {k: tuple(v) for k, v in json.load(open(a.manifest)).items()}
    a.contexts = {v: tls_context(a, v) for v in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)}
    cnt = Counters()
    stop_at = time.monotonic() + a.seconds
    threads = [threading.Thread(target=slot, args=(a, i, cnt, stop_at), daemon=True) for i in range(a.flows)]
    for t in threads:
        t.start()
    with open(a.out, "a") as out:
        while any(t.is_alive() for t in threads):
            for t in threads:
                t.join(timeout=a.report / max(len(threads), 1))
            out.write(json.dumps(dict(cnt.snapshot(), time=time.time())) + "\n")
            out.flush()
        out.write(json.dumps(dict(cnt.snapshot(), time=time.time(), done=True)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
