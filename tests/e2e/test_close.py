"""How each side's end shows up on the other side, in the close records of
the access log and in the end-of-file and error counters."""

import socket
import struct

import pytest

from e2elib import connect, pattern, recv_all, recv_exact


def flow(stack, peer):
    """A client connection through the engine and the origin's side of it."""
    peer.mode = "manual"
    c = connect(stack.port("peer"))
    s = peer.accept_manual()
    c.sendall(b"hello")
    assert recv_exact(s, 5) == b"hello"
    s.sendall(b"world")
    assert recv_exact(c, 5) == b"world"
    return c, s


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.mark.parametrize("closer", ["client", "server"])
@pytest.mark.parametrize("how", ["shutdown", "close"])
def test_first_end_of_file_closes_both_sides(stack, peer, closer, how):
    base = stack.engine.counters()
    c, s = flow(stack, peer)
    port = c.getsockname()[1]
    first, other = (c, s) if closer == "client" else (s, c)
    # Bytes sent just before the end must still arrive.
    tail = pattern(1 << 20, seed=5)
    first.sendall(tail)
    if how == "shutdown":
        first.shutdown(socket.SHUT_WR)
    else:
        first.close()
    assert recv_all(other) == tail
    if how == "shutdown":
        assert recv_all(first) == b""  # the engine closed this side too
    for x in (c, s):
        x.close()
    down = closer == "client"
    rec = stack.engine.wait_access(port)
    assert rec["records"] == (["FD/EOF/DOWN", "FD/PEER/UP"] if down else ["FD/EOF/UP", "FD/PEER/DOWN"])
    stack.engine.wait_counters(base, {"dstm_eof": int(down), "ustm_eof": int(not down),
                                      "dstm_err": 0, "ustm_err": 0, "stm_cls": 1, "fd_inst_cls": 2})


@pytest.mark.parametrize("closer", ["client", "server"])
def test_reset_is_an_error_of_that_side(stack, peer, closer):
    base = stack.engine.counters()
    c, s = flow(stack, peer)
    port = c.getsockname()[1]
    first, other = (c, s) if closer == "client" else (s, c)
    reset(first)
    assert recv_all(other) == b""
    other.close()
    down = closer == "client"
    rec = stack.engine.wait_access(port)
    assert rec["records"] == (["FD/ERR/DOWN", "FD/PEER/UP"] if down else ["FD/ERR/UP", "FD/PEER/DOWN"])
    stack.engine.wait_counters(base, {"dstm_err": int(down), "ustm_err": int(not down),
                                      "dstm_eof": 0, "ustm_eof": 0, "stm_cls": 1})


def test_half_closes_in_both_orders_with_data_in_flight(stack, peer):
    """Client half-closes while the origin is still sending, and the reverse:
    the side that ended first is recorded first, and the data the engine had
    already taken from the survivor reaches the other end."""
    base = stack.engine.counters()
    # Origin half-closes first: what it sent before goes to the client whole.
    c, s = flow(stack, peer)
    big = pattern(4 << 20, seed=11)
    s.sendall(big)
    s.shutdown(socket.SHUT_WR)
    assert recv_all(c) == big
    c.shutdown(socket.SHUT_WR)
    port1 = c.getsockname()[1]
    c.close(), s.close()
    # Client half-closes first, then the origin.
    c, s = flow(stack, peer)
    c.sendall(big)
    c.shutdown(socket.SHUT_WR)
    assert recv_all(s) == big
    s.shutdown(socket.SHUT_WR)
    port2 = c.getsockname()[1]
    c.close(), s.close()
    assert stack.engine.wait_access(port1)["records"] == ["FD/EOF/UP", "FD/PEER/DOWN"]
    assert stack.engine.wait_access(port2)["records"] == ["FD/EOF/DOWN", "FD/PEER/UP"]
    stack.engine.wait_counters(base, {"dstm_eof": 1, "ustm_eof": 1, "stm_cls": 2})
