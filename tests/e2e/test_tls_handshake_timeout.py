"""TLS handshakes that never finish: past handshake_timeout_ms the engine
closes the flow, records on which side it was waiting, returns the control
message with the error and counts it; thousands of such clients leave the
engine's descriptors and memory where they were, and a normal flow beside
them is intercepted."""

import resource
import selectors
import socket
import time

import pytest

import tlslib
from conftest import SANITIZED
from e2elib import TcpPeer, wait_for
from tlslib import INTERCEPT_STATE, SSL_ERROR, TlsClient, client_ctx

# Long enough for the engine's own steps before the client leg (server
# handshake, keyring) on a loaded machine: a client that stops after its
# ClientHello must be timed out on the client side, not during those.
TIMEOUT_MS = 3000


@pytest.fixture
def mute():
    """An origin that accepts and never answers."""
    p = TcpPeer()
    p.mode = "manual"
    yield p
    p.close()


def timeout_stack(make_tls_stack, tls_env, origins, timeout_ms):
    # Every flow is TLS: a client that never sends would be taken for plain
    # TCP by detection.
    return make_tls_stack(origins, overrides={("ssl", "handshake_timeout_ms"): timeout_ms},
                          dovsim_extra=["--protocol", "tls"])


def wait_closed(socks, timeout):
    """Reads every socket until the engine closes it (end of file or reset);
    returns {socket: monotonic time of its close}."""
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    closed = {}
    deadline = time.monotonic() + timeout
    while len(closed) < len(socks):
        left = deadline - time.monotonic()
        assert left > 0, f"{len(socks) - len(closed)} of {len(socks)} flows still open after {timeout}s"
        for key, _ in sel.select(timeout=min(left, 1.0)):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                closed[s] = time.monotonic()
                sel.unregister(s)
    sel.close()
    return closed


CASES = [
    # name, origin, what the client sends, side awaited, error, ClientHello seen
    ("silent client", "main", None, "DOWN", "client-side timeout", False),
    ("client stops after its ClientHello", "main", "hello", "DOWN", "client-side timeout", True),
    ("server never answers", "mute", "hello", "UP", "server-side timeout", True),
]


@pytest.mark.parametrize("name,origin,send,side,error,hello_seen", CASES, ids=[c[0] for c in CASES])
def test_handshake_past_the_time_out_closes_the_flow(make_tls_stack, tls_env, mute, name, origin, send, side, error,
                                                     hello_seen):
    stack = timeout_stack(make_tls_stack, tls_env,
                          {"main": tls_env.nginx.origin("main"), "mute": f"127.0.0.1:{mute.port}"}, TIMEOUT_MS)
    base = stack.engine.counters()
    c = socket.create_connection(("127.0.0.1", stack.port(origin)), timeout=60)
    start = time.monotonic()
    port = c.getsockname()[1]
    with c:
        if send:
            c.sendall(tlslib.client_hello_bytes())
        closed_at = wait_closed([c], timeout=60)[c]
    # Closed by the time-out: not before it.
    assert closed_at - start >= TIMEOUT_MS / 1000 - 0.05

    rec = stack.engine.wait_access(port)
    assert rec["records"][0] == f"SSL/TIMEOUT/{side}", rec["line"]
    m = tlslib.cmsg_of(stack, port)
    assert m[SSL_ERROR] == error
    assert (INTERCEPT_STATE in m) == hello_seen
    stack.engine.wait_counters(base, {"ssl_hs_tmo": 1, "stm_cls": 1,
                                      "dstm_err" if side == "DOWN" else "ustm_err": 1})


# Clients of each kind in the large round; fewer in the slower sanitizer tree.
STALLED_PER_KIND = 200 if SANITIZED else 1000
STALL_TIMEOUT_MS = 5000


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))


def wait_readable(socks, timeout):
    """Waits until each socket has something to read (data or its end),
    without reading it."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    while sel.get_map():
        left = deadline - time.monotonic()
        assert left > 0, f"{len(sel.get_map())} of {len(socks)} clients got no answer after {timeout}s"
        for key, _ in sel.select(timeout=min(left, 1.0)):
            sel.unregister(key.fileobj)
    sel.close()


def stall_round(stack, hello, per_kind, normal_flow=None):
    """per_kind silent clients and per_kind clients that stop after their
    ClientHello; normal_flow() runs once every one of them is handed over and
    the engine has answered each ClientHello (its work for them is done: a
    flow in the queue behind a thousand handshakes would wait for them).
    Returns the counters at the start and the clients' connect and close
    times."""
    base = stack.engine.counters()
    socks, started = [], {}
    try:
        for i in range(2 * per_kind):
            s = socket.create_connection(("127.0.0.1", stack.port("main")), timeout=60)
            started[s] = time.monotonic()
            if i % 2:
                s.sendall(hello)
            socks.append(s)
        stack.engine.wait_counters(base, {"stm_open": 2 * per_kind}, timeout=60)
        if normal_flow:
            wait_readable(socks[1::2], timeout=60)
            normal_flow()
        closed = wait_closed(socks, timeout=120)
    finally:
        for s in socks:
            s.close()
    return base, started, closed


def test_stalled_handshakes_are_closed_and_leave_nothing_behind(make_tls_stack, tls_env):
    raise_fd_limit(4 * STALLED_PER_KIND + 1024)
    stack = timeout_stack(make_tls_stack, tls_env, {"main": tls_env.nginx.origin("main")}, STALL_TIMEOUT_MS)
    hello = tlslib.client_hello_bytes()
    flows = 2 * STALLED_PER_KIND

    # A first round of the same size brings the engine's pools and the
    # allocator to their steady state.
    base, _, _ = stall_round(stack, hello, STALLED_PER_KIND)
    # Both counters: the next round's base must hold all of this one's.
    stack.engine.wait_counters(base, {"stm_cls": flows, "ssl_hs_tmo": flows}, timeout=60)
    fds0, rss0 = stack.engine.fd_count(), tlslib.vm_rss_kb(stack.engine.pid)

    seen = {}

    def normal_flow():
        with TlsClient(stack.port("main"), client_ctx(tls_env.gateway["ca_cert"])) as c:
            seen["status"], seen["body"] = c.http_get("/index.html?t=beside-stalled")

    base, started, closed = stall_round(stack, hello, STALLED_PER_KIND, normal_flow)
    assert seen["status"] == 200 and b"vrx e2e origin" in seen["body"]
    # Every stalled flow ended by the time-out, none before it.
    assert min(closed[s] - started[s] for s in closed) >= STALL_TIMEOUT_MS / 1000 - 0.05
    stack.engine.wait_counters(base, {"stm_cls": flows + 1, "ssl_hs_tmo": flows}, timeout=60)
    # Every TLS object made for them was freed, every descriptor closed.
    stack.engine.wait_balanced([("ussl_new", "ussl_clsd"), ("dssl_new", "dssl_clsd")], base)
    wait_for(lambda: stack.engine.fd_count() <= fds0, timeout=60, what=f"descriptors back to {fds0}")
    if not SANITIZED:  # the sanitizer's quarantine holds freed memory back
        # The allocator's arenas still settle by some tens of MB from round to
        # round; a flow's TLS set-up left behind (connections, buffers,
        # certificate) would add more than this per flow.
        rss1 = tlslib.vm_rss_kb(stack.engine.pid)
        assert rss1 - rss0 < 32 * flows, f"resident memory grew by {rss1 - rss0} kB over {flows} stalled flows"
    assert stack.engine.alive()
