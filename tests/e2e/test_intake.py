"""Bad hand-overs on the engine's datagram socket: the engine keeps running,
counts what the intake counts, and keeps no descriptor it was given."""

import array
import os
import socket
import struct

import pytest

from e2elib import connect, echo_flow, recv_exact, wait_for


def element(t, value):
    return struct.pack(">HH", t, 4 + len(value)) + value


def cmsg(*elements):
    return b"MZ" + struct.pack(">H", len(elements)) + b"".join(elements)


PLAIN = cmsg(element(10, b"\x00"), element(16, struct.pack("<I", 1)), element(17, b"99"))


def tcp_pair():
    """Two connected loopback TCP sockets: (the one handed over, the one kept)."""
    with socket.socket() as l:
        l.bind(("127.0.0.1", 0))
        l.listen(1)
        a = socket.create_connection(l.getsockname())
        b, _ = l.accept()
    return a, b


def send_raw(path, payload, fds):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as u:
        anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
        u.sendmsg([payload], anc, 0, path)


# (name, payload, number of descriptors, counter changes). "fd_rx_err" counts
# every received descriptor that did not become part of a stream.
CASES = [
    ("not a control message", b"XY\x00\x01garbage", 2, {"fd_rx": 0, "fd_rx_err": 2}),
    ("truncated control message", PLAIN[:-1], 2, {"fd_rx": 0, "fd_rx_err": 2}),
    ("no protocol element", cmsg(element(16, struct.pack("<I", 1))), 2, {"fd_rx": 2, "fd_rx_err": 2}),
    ("unknown protocol", cmsg(element(10, b"\x05")), 2, {"fd_rx": 2, "fd_rx_err": 2}),
    ("one descriptor", PLAIN, 1, {"fd_rx": 0, "fd_rx_err": 1}),
    ("three descriptors", PLAIN, 3, {"fd_rx": 0, "fd_rx_err": 3}),
    ("no descriptor", PLAIN, 0, {"fd_rx": 0, "fd_rx_err": 0}),
    ("empty datagram", b"", 0, {"fd_rx": 0, "fd_rx_err": 0}),
    ("empty datagram with two descriptors", b"", 2, {"fd_rx": 0, "fd_rx_err": 2}),
    # A valid message cut at the end of the intake's 4096-byte buffer.
    ("payload longer than the intake buffer", cmsg(element(10, b"\x00"), element(45, b"A" * 5000)), 2,
     {"fd_rx": 0, "fd_rx_err": 2}),
]


@pytest.fixture
def warm_stack(make_stack, peer):
    stack = make_stack({"peer": f"127.0.0.1:{peer.port}"})
    # One real flow first, so that everything the engine opens lazily is open.
    echo_flow(stack, b"warm")
    return stack


@pytest.mark.parametrize("name,payload,nfds,expect", CASES, ids=[c[0] for c in CASES])
def test_bad_handover_is_dropped_without_leaking(warm_stack, peer, name, payload, nfds, expect):
    stack = warm_stack
    wait_for(lambda: stack.engine.counters().get("stm_cls", 0) >= 1, what="warm-up flow counted")
    fds_before = stack.engine.fd_count()
    base = stack.engine.counters()
    pairs = [tcp_pair() for _ in range(nfds)]
    send_raw(os.path.join(stack.workdir, "run", "scm.sock"), payload, [a.fileno() for a, _ in pairs])
    for a, _ in pairs:
        a.close()
    # The engine closed every descriptor it was given: the kept ends see the end.
    for _, b in pairs:
        b.settimeout(60)
        assert b.recv(1) == b""
        b.close()
    stack.engine.wait_counters(base, expect)
    wait_for(lambda: stack.engine.fd_count() == fds_before, timeout=60,
             what=f"descriptor count back to {fds_before} (now {stack.engine.fd_count()})")
    assert stack.engine.alive()

    # And it still serves flows.
    c = connect(stack.port("peer"))
    c.sendall(b"after")
    assert recv_exact(c, 5) == b"after"
    c.close()
