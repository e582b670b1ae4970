"""How the intercepted legs move records: several records (and a close
notification) arriving in one TCP segment are all passed on at once, even
though nothing more arrives on the socket afterwards; bytes the engine could
not yet write to a slow reader are all delivered, before the end of the
flow."""

import concurrent.futures
import hashlib
import socket
import ssl
import threading
import time

import pytest

import tlslib
from conftest import SANITIZED
from e2elib import pattern
from tlslib import SSL_ERROR, TlsClient, TlsOrigin, client_ctx

RECORDS = 20
RECORD = 100
# How long a client waits for records or an end that must come.
CLIENT_WAIT = 30


def pump_handshake(sock, obj, inc, out, timeout=60):
    """Drives a TLS handshake of an SSLObject over a blocking socket."""
    sock.settimeout(timeout)
    while True:
        try:
            obj.do_handshake()
            break
        except ssl.SSLWantReadError:
            if out.pending:
                sock.sendall(out.read())
            data = sock.recv(65536)
            if not data:
                raise AssertionError("peer closed during the handshake")
            inc.write(data)
    if out.pending:
        sock.sendall(out.read())


def burst(sock, obj, out):
    """RECORDS small records and a close notification, in one send: they
    reach the engine in one segment. The socket stays open."""
    for i in range(RECORDS):
        obj.write(b"%04d" % i + b"r" * (RECORD - 4))
    try:
        obj.unwrap()
    except ssl.SSLWantReadError:
        pass
    sock.sendall(out.read())


def read_to_close_notify(sock, obj, inc, timeout):
    """What arrives until the peer's close notification; fails on a timeout
    (the socket itself is never closed by the peer)."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        try:
            while True:
                got += obj.read(65536)
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLZeroReturnError:
            return bytes(got)
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no close notification after {len(got)} bytes")
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            raise AssertionError(f"no close notification after {len(got)} bytes") from None
        if not data:
            return bytes(got)
        inc.write(data)


def expected_burst():
    return b"".join(b"%04d" % i + b"r" * (RECORD - 4) for i in range(RECORDS))


class ScriptedOrigin(TlsOrigin):
    """A TLS origin that plays one script per connection: "burst" (records
    and close notification in one segment, the socket kept open) or "bulk"
    (a large body, then close notification and the socket's end)."""

    def __init__(self, cert, key, script, size=0):
        self.script, self.data = script, pattern(size, seed=7) if size else b""
        self.done = threading.Event()
        super().__init__(cert, key)

    def close(self):
        self.done.set()
        super().close()

    def serve(self, c):
        if self.script == "burst":
            inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
            obj = self.ctx.wrap_bio(inc, out, server_side=True)
            pump_handshake(c, obj, inc, out)
            burst(c, obj, out)
            # Open until the test is over: an end the engine held back must
            # show as the client's time-out, not come with this socket's end.
            self.done.wait(4 * CLIENT_WAIT)
        else:
            s = self.ctx.wrap_socket(c, server_side=True)
            s.settimeout(60)
            s.recv(16)
            s.sendall(self.data)
            s.unwrap()


@pytest.fixture
def scripted(tls_env):
    made = []

    def make(script, size=0):
        o = ScriptedOrigin(tls_env.pki.origin_cert, tls_env.pki.origin_key, script, size)
        made.append(o)
        return o

    yield make
    for o in made:
        o.close()


def test_records_and_close_notify_in_one_segment_from_the_server(make_tls_stack, tls_env, scripted):
    origin = scripted("burst")
    stack = make_tls_stack({"o": origin.origin})
    with TlsClient(stack.port("o"), client_ctx(tls_env.gateway["ca_cert"])) as c:
        c.s.settimeout(CLIENT_WAIT)
        got = bytearray()
        while True:
            b = c.s.recv(65536)  # times out if a record or the end is held back
            if not b:
                break
            got += b
    assert bytes(got) == expected_burst(), origin.errors


def test_records_and_close_notify_in_one_segment_from_the_client(make_tls_stack, tls_env, tls_echo):
    peer = tls_echo()
    stack = make_tls_stack({"echo": peer.origin})
    ctx = client_ctx(tls_env.gateway["ca_cert"])
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    with socket.create_connection(("127.0.0.1", stack.port("echo")), timeout=60) as sock:
        pump_handshake(sock, obj, inc, out)
        burst(sock, obj, out)
        # The echo origin answers everything, then closes after our close
        # notification reached it through the engine.
        assert read_to_close_notify(sock, obj, inc, timeout=CLIENT_WAIT) == expected_burst(), peer.errors


def test_a_slow_reader_gets_every_byte_before_the_end(make_tls_stack, tls_env, scripted):
    size = 24 << 20
    origin = scripted("bulk", size)
    # Sockets that take little at a time: the engine's last records toward
    # us wait for room when the origin's end of file arrives.
    stack = make_tls_stack({"o": origin.origin}, dovsim_extra=["--sndbuf", "4096"])
    raw = socket.socket()
    # A small receive window keeps the engine's socket toward us full.
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 10)
    raw.settimeout(60)
    raw.connect(("127.0.0.1", stack.port("o")))
    with client_ctx(tls_env.gateway["ca_cert"]).wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(b"go")
        # Reading slowly, to the end: the engine's socket toward us stays
        # full, also when the origin has sent everything and closed.
        time.sleep(1)
        h, got = hashlib.sha256(), 0
        while True:
            b = s.recv(1 << 16)
            if not b:
                break
            h.update(b)
            got += len(b)
            time.sleep(0.002)
    assert got == size and h.hexdigest() == hashlib.sha256(origin.data).hexdigest(), origin.errors


def test_a_corrupt_record_behind_a_good_one_ends_the_flow_as_a_client_error(make_tls_stack, tls_env, tls_echo):
    peer = tls_echo()
    stack = make_tls_stack({"echo": peer.origin})
    base = stack.engine.counters()
    ctx = client_ctx(tls_env.gateway["ca_cert"])
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    with socket.create_connection(("127.0.0.1", stack.port("echo")), timeout=60) as sock:
        pump_handshake(sock, obj, inc, out)
        obj.write(b"good record")
        # Behind it, in the same segment, an application-data record whose
        # contents fail authentication.
        sock.sendall(out.read() + bytes([0x17, 0x03, 0x03, 0x00, 0x40]) + bytes(range(0x40)))
        sock.settimeout(CLIENT_WAIT)
        try:
            while sock.recv(65536):  # times out if the flow is not ended
                pass
        except ConnectionResetError:
            pass
        client_port = sock.getsockname()[1]
    # The good record went on to the server before the side was closed.
    stack.engine.wait_counters(base, {"dstm_incpt_B": len(b"good record"), "stm_cls": 1})
    assert tlslib.cmsg_of(stack, client_port)[SSL_ERROR] == "client-side protocol errors"


def test_concurrent_flows_through_small_socket_buffers_keep_every_byte(make_tls_stack, tls_env, tls_echo):
    """Many flows on the two workers at once, each meeting full sockets on
    both legs, each echoing its own bytes."""
    peer = tls_echo()
    stack = make_tls_stack({"echo": peer.origin}, dovsim_extra=["--sndbuf", "4096"])
    flows, size = (8, 256 << 10) if SANITIZED else (32, 1 << 20)

    def one(i):
        data = pattern(size, seed=100 + i)
        with TlsClient(stack.port("echo"), client_ctx(tls_env.gateway["ca_cert"]), timeout=60) as c:
            return tlslib.tls_exchange(c.s, data, size) == (size, hashlib.sha256(data).hexdigest())

    with concurrent.futures.ThreadPoolExecutor(flows) as pool:
        assert all(pool.map(one, range(flows))), peer.errors



def test_a_client_gone_in_the_middle_of_a_large_response_ends_the_flow(make_tls_stack, tls_env, scripted):
    # The client leaves with most of the body unread, so its reset meets the
    # engine's writes toward it. The flow must end (both sockets closed), not
    # wait for output that can never leave while the server side stays
    # unread.
    origin = scripted("bulk", 24 << 20)
    stack = make_tls_stack({"o": origin.origin})
    base = stack.engine.counters()
    raw = socket.create_connection(("127.0.0.1", stack.port("o")), timeout=60)
    with client_ctx(tls_env.gateway["ca_cert"]).wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(b"go")
        got = 0
        while got < (1 << 20):
            b = s.recv(1 << 16)
            assert b, f"end of file after {got} bytes"
            got += len(b)
    # Closed with unread bytes: the kernel resets the connection.
    stack.engine.wait_counters(base, {"stm_open": 1, "stm_cls": 1}, timeout=60)
