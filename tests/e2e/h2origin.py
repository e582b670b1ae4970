"""An HTTP/2 origin and a small HTTP/2 client on Python's h2, for the
end-to-end tests of the "HTTP2" plugin. The origin serves, over h2c (prior
knowledge) or TLS with ALPN h2:

  /body/N      N bytes of e2elib.pattern, sent as the peer's window allows
  /gzip        TEXT gzip-encoded (Content-Encoding: gzip)
  /onebyte     "abc" as two DATA frames, "ab" and then "c" with END_STREAM
  /push        pushes /pushed, then answers with a small body
  /trailers    a body followed by trailers
  /304         a header-only 304 response
  /rst         response headers, then RST_STREAM
  POST *       the md5 of the request body
  anything else: a small text body

A handler given to the origin is asked first: handler(method, path, body)
returns (status, body, headers), or None to leave the request to the paths
above. Every request it answers is recorded as (method, path).

Given hold_preface (a threading.Event), each connection sends nothing, its
SETTINGS frame included, until the event is set: a server slow to start
its side of the connection."""

import gzip
import hashlib
import socket
import ssl
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

from e2elib import LoopbackListener, pattern

TEXT = b"".join(b"line %05d of a plain text body\n" % i for i in range(2000))
GZIP_TEXT = gzip.compress(TEXT)


class H2Origin(LoopbackListener):
    def __init__(self, cert=None, key=None, handler=None, hold_preface=None):
        super().__init__(64)
        self.handler = handler
        self.hold_preface = hold_preface
        self.ctx = None
        if cert:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(cert, key)
            self.ctx.set_alpn_protocols(["h2"])
        self.requests = []
        self.lock = threading.Lock()
        self.thread = self.serve_each(self._serve)

    @property
    def origin(self):
        return f"127.0.0.1:{self.port}"

    def count(self, path):
        with self.lock:
            return sum(1 for _, p in self.requests if p == path)

    def _serve(self, c):
        try:
            if self.ctx:
                c = self.ctx.wrap_socket(c, server_side=True)
            _Conn(self, c).run()
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass
        finally:
            c.close()


class _Conn:
    def __init__(self, origin, sock):
        self.origin = origin
        self.sock = sock
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.bodies = {}   # stream id -> request body so far
        self.heads = {}    # stream id -> request headers
        self.pending = {}  # stream id -> [bytes left, end with trailers]

    def run(self):
        if self.origin.hold_preface is not None:
            self.origin.hold_preface.wait(60)
        self.conn.initiate_connection()
        self.flush()
        self.sock.settimeout(60)
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            for ev in self.conn.receive_data(data):
                self.on_event(ev)
            self.pump()
            self.flush()

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def on_event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            self.heads[ev.stream_id] = dict(ev.headers)
            self.bodies[ev.stream_id] = b""
            if ev.stream_ended:
                self.answer(ev.stream_id)
        elif isinstance(ev, h2.events.DataReceived):
            self.bodies[ev.stream_id] = self.bodies.get(ev.stream_id, b"") + ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if ev.stream_ended:
                self.answer(ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            if ev.stream_id in self.heads and self.heads[ev.stream_id].get(":method") == "POST":
                self.answer(ev.stream_id)
        elif isinstance(ev, h2.events.StreamReset):
            self.pending.pop(ev.stream_id, None)

    def answer(self, sid):
        head = self.heads.pop(sid, None)
        if head is None:
            return
        method, path = head[":method"], head[":path"]
        with self.origin.lock:
            self.origin.requests.append((method, path))
        c = self.conn
        if self.origin.handler:
            custom = self.origin.handler(method, path, self.bodies.get(sid, b""))
            if custom is not None:
                self.bodies.pop(sid, None)
                return self.send(sid, *custom)
        if method == "POST":
            digest = hashlib.md5(self.bodies.pop(sid, b"")).hexdigest().encode()
            return self.send(sid, 200, digest)
        if path.startswith("/body/"):
            n = int(path.split("/")[2].split("?")[0])
            c.send_headers(sid, [(":status", "200"), ("content-length", str(n))], end_stream=method == "HEAD")
            if method == "HEAD":
                return
            self.pending[sid] = [pattern(n, seed=n), False]
        elif path.startswith("/gzip"):
            self.send(sid, 200, GZIP_TEXT, [("content-encoding", "gzip"), ("content-type", "text/plain")])
        elif path.startswith("/onebyte"):
            c.send_headers(sid, [(":status", "200"), ("content-length", "3")])
            c.send_data(sid, b"ab")
            c.send_data(sid, b"c", end_stream=True)
        elif path.startswith("/pushed"):
            self.send(sid, 200, b"pushed body\n")
        elif path.startswith("/push"):
            promised = c.get_next_available_stream_id()
            c.push_stream(sid, promised, [(":method", "GET"), (":path", "/pushed"), (":scheme", head[":scheme"]),
                                          (":authority", head.get(":authority", "origin"))])
            self.send(promised, 200, b"pushed body\n")
            self.send(sid, 200, b"push parent\n")
        elif path.startswith("/trailers"):
            c.send_headers(sid, [(":status", "200")])
            self.pending[sid] = [b"body before trailers\n", True]
        elif path.startswith("/304"):
            c.send_headers(sid, [(":status", "304"), ("etag", '"e2e"')], end_stream=True)
        elif path.startswith("/rst"):
            c.send_headers(sid, [(":status", "200")])
            c.reset_stream(sid, error_code=8)
        else:
            self.send(sid, 200, b"h2 origin body\n")

    def send(self, sid, status, body, headers=()):
        self.conn.send_headers(sid, [(":status", str(status)), ("content-length", str(len(body))), *headers])
        self.pending[sid] = [body, False]
        self.pump()

    def pump(self):
        """Sends what the peer's windows allow of every pending body."""
        for sid in list(self.pending):
            body, trailers = self.pending[sid]
            while body:
                room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
                if room <= 0:
                    break
                self.conn.send_data(sid, body[:room])
                body = body[room:]
            self.pending[sid][0] = body
            if not body:
                del self.pending[sid]
                if trailers:
                    self.conn.send_headers(sid, [("x-checksum", "e2e")], end_stream=True)
                else:
                    self.conn.end_stream(sid)
            self.flush()


class H2Client:
    """A prior-knowledge HTTP/2 client on a plain socket; every frame event it
    received is kept in self.events."""

    def __init__(self, port=None, sock=None):
        """With sock, the connection preface is left for the caller to send."""
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=60)
        self.port = self.sock.getsockname()[1]
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.events = []
        if sock is None:
            self.flush()

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def request(self, path, method="GET", headers=(), body=None):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", method), (":path", path), (":scheme", "http"),
                                     (":authority", "origin"), *headers], end_stream=body is None)
        if body is not None:
            self.conn.send_data(sid, body, end_stream=True)
        self.flush()
        return sid

    def read_until(self, pred, timeout=60):
        """Reads events until pred(self) holds."""
        self.sock.settimeout(timeout)
        while not pred(self):
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("connection closed by the engine")
            for ev in self.conn.receive_data(data):
                self.events.append(ev)
                if isinstance(ev, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            self.flush()

    def of(self, kind, sid=None):
        return [e for e in self.events if isinstance(e, kind) and (sid is None or getattr(e, "stream_id", None) == sid)]

    def ended(self, sid):
        return bool(self.of(h2.events.StreamEnded, sid) or self.of(h2.events.StreamReset, sid))

    def response(self, sid):
        heads = self.of(h2.events.ResponseReceived, sid)
        body = b"".join(e.data for e in self.of(h2.events.DataReceived, sid))
        return (dict(heads[0].headers) if heads else {}), body

    def close(self):
        self.sock.close()
