"""Passthrough relaying: the engine moves bytes and touches nothing."""

import ssl

import tlslib
from e2elib import connect, recv_exact


def tls_get(port, ca, path="/index.html"):
    ctx = ssl.create_default_context(cafile=ca)
    raw = connect(port)
    local_port = raw.getsockname()[1]
    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
        der = s.getpeercert(binary_form=True)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        resp = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            resp += b
    return der, resp, local_port


def test_passthrough_all_tcp_shows_the_origins_own_certificate(make_stack, nginx, test_ca, docroot):
    stack = make_stack({"https": f"127.0.0.1:{nginx.https_port}"},
                       overrides={("debug", "passthrough_all_tcp"): 1})
    base = stack.engine.counters()
    der, resp, port = tls_get(stack.port("https"), test_ca["ca"])
    with open(test_ca["cert"]) as f:
        assert der == ssl.PEM_cert_to_DER_cert(f.read())
    head, _, body = resp.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    assert body == (docroot / "index.html").read_bytes()
    rec = stack.engine.wait_access(port)
    assert rec["passthrough"]
    # The flow came as TLS and was relayed as plain TCP without inspection.
    stack.engine.wait_counters(base, {"stm_byp": 1, "stm_incpt": 0, "plain": 1, "ssl": 0,
                                      "stm_incpt_B": 0, "stm_cls": 1})
    handover = tlslib.handover_of(stack, port)  # recorded by dovsim after the hand-over
    assert handover["protocol"] == 1 and handover["detected"] == "byte"


def test_passthrough_asked_by_the_control_message(make_stack, peer):
    stack = make_stack({"peer": f"127.0.0.1:{peer.port}"}, dovsim_extra=["--tlv", "42=i32:1"])
    base = stack.engine.counters()
    c = connect(stack.port("peer"))
    c.sendall(b"x" * 1000)
    assert recv_exact(c, 1000) == b"x" * 1000
    port = c.getsockname()[1]
    c.close()
    assert stack.engine.wait_access(port)["passthrough"]
    stack.engine.wait_counters(base, {"stm_byp": 1, "stm_incpt": 0, "stm_incpt_B": 0, "stm_cls": 1})


def test_passthrough_flag_of_the_message_is_ignored_with_enable_overwrite(make_stack, peer):
    stack = make_stack({"peer": f"127.0.0.1:{peer.port}"}, overrides={("tcp", "enable_overwrite"): 1},
                       dovsim_extra=["--tlv", "42=i32:1"])
    base = stack.engine.counters()
    c = connect(stack.port("peer"))
    c.sendall(b"abc")
    assert recv_exact(c, 3) == b"abc"
    port = c.getsockname()[1]
    c.close()
    assert not stack.engine.wait_access(port)["passthrough"]
    stack.engine.wait_counters(base, {"stm_byp": 0, "stm_incpt": 1, "stm_cls": 1})
