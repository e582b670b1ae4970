"""The "HTTP" plugin through the real engine: plain and intercepted HTTP/1
flows from raw sockets, Python's http.client and curl to a Python origin and
nginx. The engine here is vrx_http_e2e: the real engine with the HTTP plugin
and two business plugins that exist only for these tests (see
plugin/protocol/http/test/e2e/http_test_plugins.cc); the first acts as the
request's "X-Test" field asks, both journal every event they see."""

import base64
import bz2
import gzip
import hashlib
import http.client
import os
import re
import socket
import ssl
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import brotli
import pytest

import e2elib
import tlslib
from e2elib import REPO, read_text, recv_exact, wait_for

TEXT = b"".join(b"line %05d of a plain text body\n" % i for i in range(2000))


def _deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


# path -> (Content-Encoding, wire body); the decoded body is TEXT for all but bzip2.
ENCODED = {
    "/enc/gzip": ("gzip", gzip.compress(TEXT)),
    "/enc/deflate-zlib": ("deflate", zlib.compress(TEXT)),
    "/enc/deflate-raw": ("deflate", _deflate_raw(TEXT)),
    "/enc/br": ("br", brotli.compress(TEXT)),
    "/enc/bzip2": ("bzip2", bz2.compress(TEXT)),
    # 64 MiB of zeros in about 64 KiB: past the decoded-body bound of these tests.
    "/enc/bomb": ("gzip", gzip.compress(bytes(64 << 20), 9)),
}
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class OriginHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _send(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _record(self):
        self.server.requests.append((self.command, self.path))

    def _echo_raw(self):
        """Echoes raw bytes until the client closes: after an upgrade or a
        tunnel, what the client sends is not HTTP."""
        self.wfile.flush()
        while True:
            b = self.rfile.read1(65536)
            if not b:
                break
            self.wfile.write(b)
            self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        self._record()
        if self.path in ENCODED:
            enc, body = ENCODED[self.path]
            return self._send(200, body, [("Content-Type", "text/plain"), ("Content-Encoding", enc)])
        if self.path == "/ws":
            key = self.headers["Sec-WebSocket-Key"].encode()
            accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept)
            self.end_headers()
            return self._echo_raw()
        self._send(200, TEXT, [("Content-Type", "text/plain")])

    do_HEAD = do_GET

    def do_CONNECT(self):
        self._record()
        self.send_response(200, "Connection established")
        self.end_headers()
        self._echo_raw()

    def do_POST(self):
        self._record()
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self._send(200, hashlib.md5(body).hexdigest().encode(), [("Content-Type", "text/plain")])


class Origin:
    def __init__(self):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), OriginHandler)
        self.server.daemon_threads = True
        self.server.requests = []
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def count(self, path):
        return sum(1 for _, p in self.server.requests if p == path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def origin():
    o = Origin()
    yield o
    o.close()


@pytest.fixture(autouse=True)
def test_engine(monkeypatch):
    monkeypatch.setattr(e2elib, "ENGINE_BINARY", ("plugin", "protocol", "http", "vrx_http_e2e"))


DECODE_LIMIT = 1 << 20


@pytest.fixture
def hstack(make_stack, origin):
    return make_stack({"http": f"127.0.0.1:{origin.port}"}, overrides={("http", "decoded_body_limit"): DECODE_LIMIT})


class Journal:
    def __init__(self, stack):
        self.path = os.path.join(stack.workdir, "log", "http_test.journal")

    def lines(self, port, plugin=None):
        out = []
        for line in read_text(self.path).splitlines():
            t = line.split()
            if len(t) >= 4 and t[1] == str(port) and (plugin is None or t[0] == plugin):
                out.append(t)
        return out

    def events(self, port, plugin, sid=None):
        return [t[3] for t in self.lines(port, plugin) if (sid is None or t[2] == str(sid)) and t[3] != "BODY"]

    def body(self, port, sid, which):
        for t in self.lines(port, "B"):
            if t[2] == str(sid) and t[3] == "BODY" and t[4] == which:
                return t[5], int(t[6])
        return None

    def wait_end(self, port, sessions=1, timeout=60):
        wait_for(lambda: sum(1 for t in self.lines(port, "B") if t[3] == "END") >= sessions, timeout=timeout,
                 what=f"session ends of port {port}")


def access_lines(stack, port):
    """The HTTP access lines of one client port, split into fields."""
    out = []
    for line in stack.engine.log("http").splitlines():
        m = re.search(r" access: \S+ (\d+) \S+ \S+ (\d+) (.*)$", line)
        if m and m.group(1) == str(port):
            # From the status on: code, type, coding and the seven marks.
            out.append(m.group(3).split()[3:])
    return out


def wait_access(stack, port, n=1, timeout=60):
    return wait_for(lambda: len(access_lines(stack, port)) >= n and access_lines(stack, port), timeout=timeout,
                    what=f"{n} HTTP access lines of port {port}")


def client(stack):
    c = http.client.HTTPConnection("127.0.0.1", stack.port("http"), timeout=60)
    c.connect()
    return c, c.sock.getsockname()[1]


def get(c, path, headers=None, method="GET", body=None):
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    return r, r.read()


FULL_ORDER = ["BEGIN", "REQ_HDR", "REQ_END", "RESP_HDR", "RESP_BODY_BEGIN", "RESP_BODY_CONT", "RESP_BODY_END",
              "RESP_END", "END"]


def collapse(events):
    """Runs of body pieces count once: their number depends on segmenting."""
    out = []
    for e in events:
        if not (out and out[-1] == e and e.endswith("_CONT")):
            out.append(e)
    return out


def read_response(f):
    """One Content-Length framed response from a buffered socket file."""
    status = int(f.readline().split()[1])
    headers = {}
    while True:
        line = f.readline()
        assert line, "connection closed inside a response"
        if line in (b"\r\n", b"\n"):
            break
        k, v = line.decode().split(":", 1)
        headers[k.strip().lower()] = v.strip()
    return status, headers, f.read(int(headers.get("content-length", "0")))


def test_http_plugins_are_registered_and_initialised_first(make_stack):
    stack = make_stack({})
    inits = re.findall(r"Plugin (\S+) initialized", stack.engine.stderr())
    assert inits[:4] == ["HTTP", "HTTP2", "http_test_a", "http_test_b"]


def test_pipelined_requests_in_one_segment(hstack, origin):
    s = e2elib.connect(hstack.port("http"))
    port = s.getsockname()[1]
    before = origin.count("/pipe1"), origin.count("/pipe2")
    s.sendall(b"GET /pipe1 HTTP/1.1\r\nHost: origin\r\n\r\nGET /pipe2 HTTP/1.1\r\nHost: origin\r\n\r\n")
    f = s.makefile("rb")
    for _ in range(2):
        status, _, body = read_response(f)
        assert status == 200 and body == TEXT
    s.close()
    j = Journal(hstack)
    j.wait_end(port, 2)
    assert collapse(j.events(port, "B", 0)) == FULL_ORDER
    assert collapse(j.events(port, "B", 1)) == FULL_ORDER
    assert (origin.count("/pipe1"), origin.count("/pipe2")) == (before[0] + 1, before[1] + 1)
    wait_access(hstack, port, 2)
    lines = re.findall(r" access: \S+ %d \S+ \S+ (\d+) GET (\S+) HTTP/1\.1 200 " % port, hstack.engine.log("http"))
    assert sorted(lines) == [("0", "origin/pipe1"), ("1", "origin/pipe2")]
    # Every field is one word and nothing trails the last: status, type,
    # coding, then the seven marks, the line's end right after the last.
    raw = [l for l in hstack.engine.log("http").splitlines() if re.search(r" access: \S+ %d " % port, l)]
    assert len(raw) == 2 and all(re.search(r" HTTP/1\.1 200 \S+ \S+( \S+){7}$", l) for l in raw), raw


def test_headers_split_across_many_segments_are_held_until_complete(hstack, origin):
    s = e2elib.connect(hstack.port("http"))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    port = s.getsockname()[1]
    req = b"GET /split HTTP/1.1\r\nHost: origin\r\nX-Filler: " + b"x" * 300 + b"\r\nConnection: close\r\n\r\n"
    j = Journal(hstack)
    for i in range(0, len(req), 16):
        s.sendall(req[i:i + 16])
        if i == 0:
            # The request is recognised and held: the origin sees nothing yet.
            wait_for(lambda: "BEGIN" in j.events(port, "B"), what="session begin")
    data = e2elib.recv_all(s)
    s.close()
    assert data.startswith(b"HTTP/1.0 200") or data.startswith(b"HTTP/1.1 200")
    assert data.endswith(TEXT)
    assert origin.count("/split") == 1
    assert j.events(port, "B").count("REQ_HDR") == 1


def test_built_response_at_request_headers_never_reaches_the_origin(make_stack, own_nginx):
    stack = make_stack({"http": f"127.0.0.1:{own_nginx.port}"})
    c, port = client(stack)
    r, body = get(c, "/index.html?t=blocked", {"X-Test": "respond"})
    assert r.status == 403 and body == b"answered by the test plugin\n"
    assert r.getheader("Content-Length") == str(len(body))
    assert r.getheader("X-VK-Construct-By", "").startswith("vrx/")
    assert r.getheader("Content-Type") == "text/plain"
    # The connection goes on: the next request reaches nginx.
    r, body = get(c, "/index.html?t=after")
    assert r.status == 200
    c.close()
    wait_for(lambda: "t=after" in own_nginx.access_log(), what="nginx access line")
    assert "t=blocked" not in own_nginx.access_log()
    lines = wait_access(stack, port, 2)
    # No response came from the server; the built one is marked.
    assert lines[0][0] == "-" and "USER/RESP" in lines[0] and lines[1][0] == "200"


def test_replaced_response_at_response_headers(hstack):
    c, port = client(hstack)
    r, body = get(c, "/replace", {"X-Test": "replace"})
    assert r.status == 299 and r.reason == "" and body == b"replaced by the test plugin\n"
    # Then a normal exchange on the same connection.
    r, body = get(c, "/after-replace")
    assert r.status == 200 and body == TEXT
    c.close()
    lines = wait_access(hstack, port, 2)
    assert "USER/RESP" in lines[0] and "USER/RESP" not in lines[1]


def test_streamed_built_body(hstack, origin):
    c, port = client(hstack)
    before = origin.count("/stream")
    r, body = get(c, "/stream", {"X-Test": "stream"})
    assert r.status == 200 and body == b"streamed piece of a built body\n" * 5
    r, body = get(c, "/after-stream")
    assert r.status == 200 and body == TEXT
    c.close()
    assert origin.count("/stream") == before
    j = Journal(hstack)
    j.wait_end(port, 2)


def test_streamed_body_after_the_client_left_writes_nothing(hstack):
    """The plugin goes on streaming after the stream has gone: its pieces and
    its end go nowhere and the session is still collected."""
    s = e2elib.connect(hstack.port("http"))
    port = s.getsockname()[1]
    s.sendall(b"GET /late-stream HTTP/1.1\r\nHost: origin\r\nX-Test: stream-late\r\n\r\n")
    head = s.recv(4096)
    assert head.startswith(b"HTTP/1.1 200")
    s.close()
    j = Journal(hstack)
    wait_for(lambda: f"A {port} STREAM_DONE" in read_text(j.path), timeout=60, what="the late stream's end")
    wait_access(hstack, port, timeout=60)
    assert hstack.engine.alive()


def test_suspend_at_response_headers_and_resume_from_a_timer(hstack):
    c, port = client(hstack)
    r, body = get(c, "/suspend", {"X-Test": "suspend"})
    assert r.status == 200 and body == TEXT
    c.close()
    j = Journal(hstack)
    j.wait_end(port)
    for plugin in ("A", "B"):
        ev = collapse(j.events(port, plugin))
        assert ev == FULL_ORDER[:4] + ["RESP_HDR"] + FULL_ORDER[4:], plugin
    assert j.body(port, 0, "RESP") == (hashlib.md5(TEXT).hexdigest(), len(TEXT))
    assert wait_access(hstack, port)[0][-2] == "SUSPEND"


def test_session_suspended_when_the_client_leaves_is_resumed_harmlessly(hstack):
    s = e2elib.connect(hstack.port("http"))
    port = s.getsockname()[1]
    s.sendall(b"GET /late HTTP/1.1\r\nHost: origin\r\nX-Test: suspend-late\r\n\r\n")
    j = Journal(hstack)
    wait_for(lambda: "RESP_HDR" in j.events(port, "A"), what="response headers")
    s.close()
    j.wait_end(port)
    # The plugin's timer resumes the session after the stream has gone; the
    # session is collected and logged.
    wait_access(hstack, port, timeout=60)
    assert hstack.engine.alive()


def test_killed_session_resets_the_connection_before_the_origin_sees_it(hstack, origin):
    s = e2elib.connect(hstack.port("http"))
    port = s.getsockname()[1]
    s.sendall(b"GET /killed HTTP/1.1\r\nHost: origin\r\nX-Test: kill\r\n\r\n")
    try:
        got = e2elib.recv_all(s)
    except ConnectionResetError:
        got = b""
    s.close()
    assert got == b""
    rec = hstack.engine.wait_access(port)
    assert rec["kill"]
    assert origin.count("/killed") == 0


def test_hidden_event_and_detached_plugin(hstack):
    c, port = client(hstack)
    get(c, "/hide", {"X-Test": "hide"})
    get(c, "/detach", {"X-Test": "detach"})
    c.close()
    j = Journal(hstack)
    j.wait_end(port, 2)
    assert "REQ_HDR" in j.events(port, "A", 0) and "REQ_HDR" not in j.events(port, "B", 0)
    assert "REQ_END" in j.events(port, "B", 0)
    assert collapse(j.events(port, "A", 1)) == ["BEGIN", "REQ_HDR", "END"]
    assert collapse(j.events(port, "B", 1)) == FULL_ORDER


@pytest.mark.parametrize("path", ["/enc/gzip", "/enc/deflate-zlib", "/enc/deflate-raw", "/enc/br"])
def test_compressed_response_decoded_for_plugins_wire_bytes_unchanged(hstack, path):
    c, port = client(hstack)
    r, body = get(c, path)
    c.close()
    assert r.status == 200 and body == ENCODED[path][1]
    j = Journal(hstack)
    j.wait_end(port)
    assert j.body(port, 0, "RESP") == (hashlib.md5(TEXT).hexdigest(), len(TEXT))
    line = wait_access(hstack, port)[0]
    assert line[:3] == ["200", "text/plain", ENCODED[path][0]]


def test_bzip2_response_passes_through_undecoded(hstack):
    c, port = client(hstack)
    r, body = get(c, "/enc/bzip2")
    assert r.status == 200 and body == ENCODED["/enc/bzip2"][1]
    r, body = get(c, "/after-bzip2")  # later bytes are relayed unparsed
    assert r.status == 200 and body == TEXT
    c.close()
    assert "PASS-THROUGH/REP" in wait_access(hstack, port)[0]


def test_decompression_bomb_is_bounded_for_plugins(hstack):
    c, port = client(hstack)
    r, body = get(c, "/enc/bomb")
    c.close()
    assert body == ENCODED["/enc/bomb"][1]
    j = Journal(hstack)
    j.wait_end(port)
    digest, n = j.body(port, 0, "RESP")
    assert n == DECODE_LIMIT and digest == hashlib.md5(bytes(DECODE_LIMIT)).hexdigest()
    assert wait_access(hstack, port)[0][-1] == "DECODE-LIMIT"


def test_framing_choices_keep_the_connection_inspected(hstack, origin):
    """A chunked upload, an Upgrade the server ignores and an Expect:
    100-continue upload whose body follows the 100: the request after each
    one is still inspected."""
    s = e2elib.connect(hstack.port("http"))
    port = s.getsockname()[1]
    f = s.makefile("rb")
    body = TEXT[:5000]
    md5 = hashlib.md5(body).hexdigest().encode()
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 1000]), body[i:i + 1000]) for i in range(0, len(body), 1000))
    s.sendall(b"POST /chunked HTTP/1.1\r\nHost: origin\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n")
    assert read_response(f)[2] == md5
    s.sendall(b"GET /ignored-upgrade HTTP/1.1\r\nHost: origin\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    assert read_response(f)[0] == 200
    s.sendall(b"POST /expect HTTP/1.1\r\nHost: origin\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
              % len(body))
    assert read_response(f)[0] == 100  # before any byte of the body
    s.sendall(body)
    assert read_response(f)[2] == md5
    s.sendall(b"GET /last HTTP/1.1\r\nHost: origin\r\n\r\n")
    assert read_response(f)[2] == TEXT
    s.close()
    j = Journal(hstack)
    j.wait_end(port, 4)
    assert j.body(port, 0, "REQ") == (hashlib.md5(body).hexdigest(), len(body))
    assert j.body(port, 2, "REQ") == (hashlib.md5(body).hexdigest(), len(body))
    assert collapse(j.events(port, "B", 3)) == FULL_ORDER
    lines = wait_access(hstack, port, 4)
    assert [l[0] for l in lines] == ["200"] * 4
    assert not any("PASS-THROUGH" in " ".join(l) for l in lines)


def test_websocket_upgrade_detaches(hstack):
    s = e2elib.connect(hstack.port("http"))
    port = s.getsockname()[1]
    key = base64.b64encode(os.urandom(16))
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: origin\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(4096)
        assert b
        head += b
    assert head.startswith(b"HTTP/1.1 101")
    accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
    assert b"Sec-WebSocket-Accept: " + accept in head
    frame = b"\x81\x85" + b"\x01\x02\x03\x04" + bytes(c ^ m for c, m in zip(b"hello", b"\x01\x02\x03\x04" * 2))
    s.sendall(frame + b"NOT HTTP AT ALL\r\n\r\n")
    assert recv_exact(s, len(frame) + 19) == frame + b"NOT HTTP AT ALL\r\n\r\n"
    s.close()
    assert "UPGRADE" in wait_access(hstack, port)[0]


def test_connect_tunnel_detaches(hstack):
    s = e2elib.connect(hstack.port("http"))
    port = s.getsockname()[1]
    s.sendall(b"CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(4096)
        assert b
        head += b
    assert head.startswith(b"HTTP/1.1 200")
    tunnel = b"\x16\x03\x01 not HTTP inside the tunnel\r\n\r\n" + os.urandom(200)
    s.sendall(tunnel)
    assert recv_exact(s, len(tunnel)) == tunnel
    s.close()
    assert "UPGRADE" in wait_access(hstack, port)[0]


@pytest.fixture
def tls_stack(make_tls_stack, tls_env):
    return make_tls_stack({"main": tls_env.nginx.origin("main")})


def test_intercepted_tls_transactions(tls_stack, tls_env):
    """Through both TLS legs: a request answered by a plugin never reaches
    nginx; the next one does and its body reaches the plugins."""
    port = tls_stack.port("main")
    base = f"https://localhost:{port}"
    curl = ["--http1.1", "--cacert", tls_env.gateway["ca_cert"], "--resolve", f"localhost:{port}:127.0.0.1"]
    local, p = tlslib.curl(*curl, "-H", "X-Test: respond", f"{base}/index.html?t=h1-blocked")
    assert p.returncode == 0 and p.stdout == b"answered by the test plugin\n", p.stderr
    local2, p = tlslib.curl(*curl, f"{base}/index.html?t=h1-passed")
    assert p.returncode == 0
    page = open(os.path.join(tls_env.docroot, "index.html"), "rb").read()
    assert p.stdout == page
    tls_env.nginx.record("t=h1-passed")
    assert not [r for r in tls_env.nginx.records() if "t=h1-blocked" in r["uri"]]
    j = Journal(tls_stack)
    j.wait_end(local2)
    assert j.body(local2, 0, "RESP") == (hashlib.md5(page).hexdigest(), len(page))
    line = wait_for(lambda: re.search(r" access: \S+ %d \S+ \S+ 0 (GET \S+ HTTP/1\.1 200 .*)$" % local2,
                                      tls_stack.engine.log("http"), re.M), what="access line")
    assert line.group(1).split()[1] == f"localhost:{port}/index.html?t=h1-passed"


def test_built_request_replaces_the_received_one_through_tls(tls_stack, tls_env):
    port = tls_stack.port("main")
    local, p = tlslib.curl("--http1.1", "--cacert", tls_env.gateway["ca_cert"], "--resolve",
                           f"localhost:{port}:127.0.0.1", "-H", "X-Test: rewrite-request",
                           f"https://localhost:{port}/index.html?t=orig-{port}")
    assert p.returncode == 0, p.stderr
    assert p.stdout == open(os.path.join(tls_env.docroot, "index.html"), "rb").read()
    tls_env.nginx.record(f"t=rewritten-{port}")
    assert not [r for r in tls_env.nginx.records() if f"t=orig-{port}" in r["uri"]]
    line = wait_for(lambda: [l for l in access_lines(tls_stack, local)], what="access line")[0]
    assert line[0] == "200" and "USER/REQ" in line


@pytest.mark.parametrize("under_service_manager", [False, True], ids=["verbose", "service"])
def test_malformed_http_detaches_with_every_byte_relayed(make_stack, peer, under_service_manager):
    stack = make_stack({"peer": f"127.0.0.1:{peer.port}"}, start=False)
    stack.start_dovsim({"peer": f"127.0.0.1:{peer.port}"})
    env = None
    if under_service_manager:
        # Readiness notified: the engine leaves verbose mode.
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(os.path.join(stack.workdir, "notify.sock"))
        notify.settimeout(30)
        env = {"NOTIFY_SOCKET": os.path.join(stack.workdir, "notify.sock")}
    stack.engine.start(env=env)
    if under_service_manager:
        assert b"READY=1" in notify.recv(4096)
        notify.close()
    s = e2elib.connect(stack.port("peer"))
    good = b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
    bad = b"GET /b HTTP/1.1\r\nCookie: secret-cookie-value\r\nHost x no colon\r\n\r\n" + os.urandom(64)
    s.sendall(good + bad)
    got = b""
    while len(got) < len(good + bad):
        b = s.recv(65536)
        assert b
        got += b
    assert got == good + bad  # the peer echoes every byte, both ways
    s.close()
    wait_for(lambda: "Failed at parsing stream as HTTP" in stack.engine.log("http"), what="parse error line")
    dumped = "Failed at parsing stream as HTTP at [" in stack.engine.stderr()
    assert dumped == (not under_service_manager)
    if under_service_manager:
        assert "secret-cookie" not in stack.engine.stderr()


@pytest.fixture(scope="module")
def own_nginx(tmp_path_factory, test_ca, docroot):
    """nginx that keeps an access log, to tell which requests reached it."""
    d = str(tmp_path_factory.mktemp("nginx-http1"))
    n = e2elib.Nginx(d, str(docroot), test_ca["cert"], test_ca["key"])
    n.log_path = os.path.join(d, "access.log")
    with open(n.conf) as f:
        conf = f.read().replace("access_log off;", f"access_log {n.log_path};")
    with open(n.conf, "w") as f:
        f.write(conf)
    n.start()
    n.port = n.http_port
    n.access_log = lambda: read_text(n.log_path)
    yield n
    n.stop()
