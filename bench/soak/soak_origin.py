#!/usr/bin/env python3
"""The soak's own origins, next to nginx: a plain TCP origin that checksums
what it receives and sends a slice of the pattern back, and a TLS origin that
serves HTTP/1 responses. Both fail on request, at the point the client names,
so that the client can tell an injected failure from a lost byte; the TLS
origin also fails handshakes whose server name starts with "hsfail".

  soak_origin.py --plain-port P --tls-port T --cert C --key K

Prints "ready" once both listen; runs until it is stopped."""

import argparse
import hashlib
import re
import socket
import socketserver
import ssl
import sys
import threading

from soak_common import SERVER_MODES, parse_plain_request, pattern, reset

IO_TIMEOUT = 120


def read_line(sock, limit=4096):
    buf = bytearray()
    while not buf.endswith(b"\n"):
        b = sock.recv(1)
        if not b or len(buf) > limit:
            return None
        buf += b
    return bytes(buf)


def send_failing(sock, body, mode, head=b""):
    """Sends head and body, failing the way mode says."""
    if mode == "reset-early":
        reset(sock)
        return
    if mode in ("reset-mid", "close-mid"):
        sock.sendall(head)
        sock.sendall(body[:len(body) // 2])
        if mode == "reset-mid":
            reset(sock)
        else:
            sock.close()
        return
    sock.sendall(head)
    sock.sendall(body)


class Plain(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        s.settimeout(IO_TIMEOUT)
        try:
            line = read_line(s)
            if line is None:
                return
            up, down, seed, mode = parse_plain_request(line)
            h = hashlib.sha256()
            left = up
            while left:
                chunk = s.recv(min(left, 1 << 16))
                if not chunk:
                    return
                h.update(chunk)
                left -= len(chunk)
            send_failing(s, pattern(seed, down), mode, h.digest())
        except (OSError, ValueError):
            pass
        finally:
            s.close()


REQUEST = re.compile(rb"^GET /(?P<mode>[a-z-]+)/(?P<size>\d+)/(?P<seed>\d+) HTTP/1\.1\r\n")


class FlakyTls(socketserver.BaseRequestHandler):
    """HTTP/1.1 with keep-alive: GET /<mode>/<size>/<seed>."""

    def handle(self):
        raw = self.request
        raw.settimeout(IO_TIMEOUT)
        try:
            s = self.server.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        try:
            while True:
                head = bytearray()
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(4096)
                    if not chunk or len(head) > 16384:
                        return
                    head += chunk
                m = REQUEST.match(bytes(head))
                if not m or m["mode"].decode() not in SERVER_MODES:
                    s.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    return
                mode, size, seed = m["mode"].decode(), int(m["size"]), int(m["seed"])
                body = pattern(seed, min(size, 3 << 20))
                resp = f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\nContent-Type: application/octet-stream\r\n\r\n"
                send_failing(s, body, mode, resp.encode())
                if mode != "none":
                    return
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                s.close()
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plain-port", type=int, required=True)
    ap.add_argument("--tls-port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    a = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2

    def sni(sslobj, name, _ctx):
        if name and name.startswith("hsfail"):
            return ssl.ALERT_DESCRIPTION_HANDSHAKE_FAILURE
        return None

    ctx.sni_callback = sni
    servers = [Server(("127.0.0.1", a.plain_port), Plain), Server(("127.0.0.1", a.tls_port), FlakyTls)]
    servers[1].ctx = ctx
    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("ready", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
