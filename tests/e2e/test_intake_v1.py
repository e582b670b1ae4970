"""The DOV v1 intake: DOV keeps one stream connection to the engine and sends
a record (protocol, policy id) with each flow's two sockets. Plain and TLS
flows handed over by dovsim in v1 mode are relayed and intercepted as with the
datagram intake; a DOV that hangs up inside a record or sends one without
sockets loses its connection, every descriptor it sent is closed and counted,
and the engine serves the next DOV."""

import array
import os
import socket
import stat
import struct

import pytest

import tlslib
from e2elib import connect, recv_exact, wait_for
from tlslib import INTERCEPT_STATE, TlsClient, cert_info, client_ctx

DOV_SOCKET = "./run/dov.sock"
V1 = {("system", "enable_dov_v1"): 1, ("system", "enable_dov_v2"): 0, ("dov", "uxdomain"): DOV_SOCKET}
PROTOCOL, POLICY_ID = 10, 16


def record(protocol, policy_id):
    """A v1 record as DOV writes it: host byte order (little-endian here)."""
    return struct.pack("<HHHHIHHI", 0x4D5A, 2, 1, 4, protocol, 2, 4, policy_id)


def returned_cmsg(stack):
    """The one control message returned so far, as {type: value}."""
    m = wait_for(lambda: stack.dovsim.records("cmsg"), what="a returned control message")[-1]
    return {e["type"]: e["value"] for e in m["elements"]}


def test_plain_flow_is_relayed(make_stack, peer):
    stack = make_stack({"peer": f"127.0.0.1:{peer.port}"}, overrides=V1,
                       dovsim_extra=["--dov-v1", DOV_SOCKET, "--protocol", "plain", "--policy-id", "5"])
    mode = os.stat(os.path.join(stack.workdir, DOV_SOCKET)).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600
    base = stack.engine.counters()
    c = connect(stack.port("peer"))
    c.sendall(b"through v1")
    assert recv_exact(c, 10) == b"through v1"
    c.close()
    m = returned_cmsg(stack)
    assert m[PROTOCOL] == 0 and m[POLICY_ID] == 5
    stack.engine.wait_counters(base, {"fd_rx": 2, "fd_rx_err": 0, "stm_cls": 1})


def test_tls_flow_is_intercepted(make_tls_stack, tls_env):
    stack = make_tls_stack({"main": tls_env.nginx.origin("main")}, overrides=V1,
                           dovsim_extra=["--dov-v1", DOV_SOCKET])
    with TlsClient(stack.port("main"), client_ctx(tls_env.gateway["ca_cert"])) as c:
        seen = cert_info(c.der)
        status, _ = c.http_get("/index.html?t=v1")
    assert seen["issuer"] == cert_info(tlslib.pem_to_der(tls_env.gateway["ca_cert"]))["subject"]
    assert status == 200
    m = returned_cmsg(stack)
    assert m[PROTOCOL] == 1 and m[POLICY_ID] == 1 and m[INTERCEPT_STATE] == 1


def flow_pair():
    """(client, down, up, server): the two sockets a DOV hands over and the
    ends it keeps, over loopback TCP."""
    with socket.socket() as lst:
        lst.bind(("127.0.0.1", 0))
        lst.listen(2)
        client = socket.create_connection(lst.getsockname())
        down, _ = lst.accept()
        up = socket.create_connection(lst.getsockname())
        server, _ = lst.accept()
    return client, down, up, server


def dov_connect(stack):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(os.path.join(stack.workdir, DOV_SOCKET))
    return s


def send_record(s, data, socks):
    anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [x.fileno() for x in socks]))] if socks else []
    s.sendmsg([data], anc)


def closed(sock):
    """True when the peer closed: end of file, or a reset when it closed with
    our bytes unread."""
    sock.settimeout(60)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


# (name, bytes sent, sockets handed with them, the DOV hangs up itself)
BAD = [
    ("hang-up inside a record", record(2, 1)[:10], True, True),
    ("record without descriptors", record(1, 1), False, False),
]


@pytest.mark.parametrize("name,data,with_fds,hang_up", BAD, ids=[b[0] for b in BAD])
def test_bad_dov_is_dropped_and_the_next_served(make_stack, name, data, with_fds, hang_up):
    stack = make_stack({}, overrides=V1, dovsim_extra=["--dov-v1", DOV_SOCKET])
    fds_before = stack.engine.fd_count()
    base = stack.engine.counters()

    client, down, up, server = flow_pair()
    dov = dov_connect(stack)
    send_record(dov, data, [down, up] if with_fds else [])
    down.close()
    up.close()
    if hang_up:
        dov.close()
    else:
        assert closed(dov)
        dov.close()
    # The engine kept neither socket: the ends we hold see the end.
    assert closed(client) and closed(server)
    client.close()
    server.close()
    stack.engine.wait_counters(base, {"fd_rx": 0, "fd_rx_err": 2})
    wait_for(lambda: stack.engine.fd_count() == fds_before, timeout=60,
             what=f"descriptor count back to {fds_before} (now {stack.engine.fd_count()})")

    # The next DOV is served.
    client, down, up, server = flow_pair()
    dov = dov_connect(stack)
    send_record(dov, record(1, 3), [down, up])
    down.close()
    up.close()
    client.sendall(b"next")
    server.settimeout(60)
    assert recv_exact(server, 4) == b"next"
    for x in (client, server, dov):
        x.close()
    assert stack.engine.alive()
