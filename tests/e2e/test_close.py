"""How each side's end reaches the other side, and how it shows in the close
records of the access log and in the end-of-file and error counters.

A half-close travels: the side that shuts down its sending direction has its
end of file passed on once everything it sent is delivered, and the other
direction keeps flowing until that side ends too."""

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


def records(first_down):
    return ["FD/EOF/DOWN", "FD/PEER/UP"] if first_down else ["FD/EOF/UP", "FD/PEER/DOWN"]


@pytest.mark.parametrize("first", ["client", "server"])
def test_half_close_in_either_order_keeps_the_other_direction(stack, peer, first):
    base = stack.engine.counters()
    c, s = flow(stack, peer)
    port = c.getsockname()[1]
    a, b = (c, s) if first == "client" else (s, c)
    # What the first side sent just before its end arrives whole, then its end.
    tail = pattern(2 << 20, seed=5)
    a.sendall(tail)
    a.shutdown(socket.SHUT_WR)
    assert recv_all(b) == tail
    # The other direction still works after the half-close, large data included.
    reply = pattern(3 << 20, seed=6)
    b.sendall(reply)
    assert recv_exact(a, len(reply)) == reply
    b.shutdown(socket.SHUT_WR)
    assert recv_all(a) == b""
    c.close(), s.close()
    down = first == "client"
    assert stack.engine.wait_access(port)["records"] == records(down)
    stack.engine.wait_counters(base, {"dstm_eof": int(down), "ustm_eof": int(not down),
                                      "dstm_err": 0, "ustm_err": 0, "stm_cls": 1, "fd_inst_cls": 2})


@pytest.mark.parametrize("first", ["client", "server"])
def test_full_close_is_delivered_after_the_data(stack, peer, first):
    base = stack.engine.counters()
    c, s = flow(stack, peer)
    port = c.getsockname()[1]
    a, b = (c, s) if first == "client" else (s, c)
    tail = pattern(4 << 20, seed=8)
    a.sendall(tail)
    a.close()
    assert recv_all(b) == tail
    b.close()
    down = first == "client"
    assert stack.engine.wait_access(port)["records"] == records(down)
    stack.engine.wait_counters(base, {"dstm_eof": int(down), "ustm_eof": int(not down), "stm_cls": 1})


@pytest.mark.parametrize("first", ["client", "server"])
def test_reset_is_an_error_of_that_side(stack, peer, first):
    base = stack.engine.counters()
    c, s = flow(stack, peer)
    port = c.getsockname()[1]
    a, b = (c, s) if first == "client" else (s, c)
    reset(a)
    try:
        assert recv_all(b) == b""
    except ConnectionResetError:
        pass  # passing the reset on is as good as an end of file here
    b.close()
    down = first == "client"
    rec = stack.engine.wait_access(port)
    assert rec["records"][0] == ("FD/ERR/DOWN" if down else "FD/ERR/UP")
    stack.engine.wait_counters(base, {"dstm_err": int(down), "ustm_err": int(not down),
                                      "dstm_eof": 0, "ustm_eof": 0, "stm_cls": 1})
