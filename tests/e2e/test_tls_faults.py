"""Broken handshakes: a server that closes during its handshake, a client
that closes during its own, a client that sends garbage instead of a
ClientHello, a client that never sends. Each ends its flow the documented
way, and thousands of them leave the engine's descriptors and memory where
they were."""

import asyncio
import socket
import time

import pytest

import tlslib
from conftest import SANITIZED
from e2elib import TcpPeer, recv_all, wait_for
from tlslib import INTERCEPT_STATE, SSL_ERROR, client_ctx

GARBAGE = b"\x16\x03\x01\x00\x05hello" + b"\x00" * 64
FLOWS_PER_KIND = 60 if SANITIZED else 600


@pytest.fixture
def closer():
    p = TcpPeer()
    p.mode = "source:0"  # accepts, sends nothing, closes
    yield p
    p.close()


@pytest.fixture
def fault_stack(make_tls_stack, tls_env, closer):
    main = tls_env.nginx.origin("main")
    stack = make_tls_stack({"main": main, "closer": f"127.0.0.1:{closer.port}"})
    # A client that never sends would be taken for plain TCP by detection.
    stack.tls_sim = tlslib.add_dovsim(stack, {"main": main}, ["--protocol", "tls"])
    return stack


def client_port_of(sock):
    return sock.getsockname()[1]


def test_each_fault_ends_its_flow(fault_stack, tls_env):
    stack = fault_stack
    hello = tlslib.client_hello_bytes()

    # The server hangs up while the engine's server leg is in its handshake.
    base = stack.engine.counters()
    raw = socket.create_connection(("127.0.0.1", stack.port("closer")), timeout=60)
    port = client_port_of(raw)
    with pytest.raises((tlslib.ssl.SSLError, OSError)):
        client_ctx(verify=False).wrap_socket(raw, server_hostname="localhost")
    raw.close()
    m = tlslib.cmsg_of(stack, port)
    assert m[INTERCEPT_STATE] == 1 and m[SSL_ERROR] == "server-side closed"
    stack.engine.wait_counters(base, {"ussl_err": 1, "dssl_new": 0, "stm_cls": 1})

    # The client sends its ClientHello and ends its side after it.
    base = stack.engine.counters()
    with socket.create_connection(("127.0.0.1", stack.port("main")), timeout=60) as c:
        c.sendall(hello)
        c.shutdown(socket.SHUT_WR)
        answer = recv_all(c)
        port = client_port_of(c)
    assert answer[:1] == b"\x16"  # the client leg had begun its reply
    m = tlslib.cmsg_of(stack, port)
    assert m[INTERCEPT_STATE] == 1 and m[SSL_ERROR] == "client-side closed"
    stack.engine.wait_counters(base, {"ussl_err": 0, "dssl_err": 1, "stm_cls": 1})

    # Garbage where the ClientHello should be.
    base = stack.engine.counters()
    with socket.create_connection(("127.0.0.1", stack.port("main")), timeout=60) as c:
        c.sendall(GARBAGE)
        port = client_port_of(c)
        # Closed with the garbage unread: an end of file or a reset.
        try:
            assert recv_all(c) == b""
        except ConnectionResetError:
            pass
    assert INTERCEPT_STATE not in tlslib.cmsg_of(stack, port)
    stack.engine.wait_counters(base, {"ssl_no_chlo": 1, "ussl_new": 0, "stm_cls": 1})

    # A client that sends nothing keeps its flow waiting while it stays, up to
    # handshake_timeout_ms (60 s here; test_tls_handshake_timeout.py goes past it).
    base = stack.engine.counters()
    with socket.create_connection(("127.0.0.1", stack.tls_sim.ports["main"]), timeout=60) as c:
        port = client_port_of(c)
        tlslib.handover_of(stack, port)
        stack.engine.wait_counters(base, {"stm_open": 1, "ssl": 1})
        time.sleep(1.5)
        assert stack.engine.counters()["stm_cls"] == base.get("stm_cls", 0)
    stack.engine.wait_counters(base, {"ssl_no_chlo": 1, "stm_cls": 1})


async def one_fault(kind, ports, hello):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", ports[kind])
    except OSError:
        return
    try:
        if kind == "closer":
            w.write(hello)
        elif kind == "half":
            w.write(hello)
            await w.drain()
            w.write_eof()
        elif kind == "garbage":
            w.write(GARBAGE)
        elif kind == "silent":
            await asyncio.sleep(0.05)
            w.close()
            return
        await w.drain()
        await asyncio.wait_for(r.read(), timeout=60)  # until the engine closes
    except (OSError, asyncio.TimeoutError):
        pass
    finally:
        w.close()


async def fault_round(ports, hello, per_kind, concurrency=32):
    sem = asyncio.Semaphore(concurrency)

    async def run(kind):
        async with sem:
            await one_fault(kind, ports, hello)

    kinds = ["closer", "half", "garbage", "silent"]
    await asyncio.gather(*(run(kinds[i % 4]) for i in range(per_kind * 4)))


def test_faults_leak_nothing(fault_stack):
    stack = fault_stack
    ports = {"closer": stack.port("closer"), "half": stack.port("main"), "garbage": stack.port("main"),
             "silent": stack.tls_sim.ports["main"]}
    hello = tlslib.client_hello_bytes()

    def settle(base, flows):
        return stack.engine.wait_counters(base, {"stm_open": flows, "stm_cls": flows}, timeout=60)

    # A first round reaches the steady state (caches, buffers, worker pools).
    base = stack.engine.counters()
    warm = max(FLOWS_PER_KIND // 5, 10)
    asyncio.run(fault_round(ports, hello, warm))
    settle(base, 4 * warm)
    fds0, rss0 = stack.engine.fd_count(), tlslib.vm_rss_kb(stack.engine.pid)
    pipes0 = stack.engine.pipe_count()

    base = stack.engine.counters()
    asyncio.run(fault_round(ports, hello, FLOWS_PER_KIND))
    settle(base, 4 * FLOWS_PER_KIND)
    fds1 = wait_for(lambda: stack.engine.fd_count() <= fds0 and stack.engine.fd_count(), timeout=60,
                    what=f"descriptors back to {fds0}") or stack.engine.fd_count()
    rss1 = tlslib.vm_rss_kb(stack.engine.pid)
    assert fds1 == fds0
    # Pipes only come from the workers' splice pools, which are bounded.
    assert stack.engine.pipe_count() <= pipes0 + stack.engine.SPLICE_POOL_FDS_PER_WORKER * 2
    # Every TLS object made for these flows was freed.
    stack.engine.wait_balanced([("ussl_new", "ussl_clsd"), ("dssl_new", "dssl_clsd")])
    if not SANITIZED:  # the sanitizer's quarantine holds freed memory back
        assert rss1 - rss0 < 8 * 1024, f"resident memory grew by {rss1 - rss0} kB over {4 * FLOWS_PER_KIND} flows"
    assert stack.engine.alive()
