"""The DOV v3 intake in a gateway of three network namespaces (nfqlib.py): a
real client connects to a real server through the gateway, the test plays
DOV by turning the client's handshake ACK into a control-block packet queued
to queue 1, and the engine takes the flow over with two repaired sockets.
Malformed packets and packets of another queue user go on unchanged and
create no flow; the engine keeps serving."""

import os
import re
import socket
import ssl
import struct
import threading

import pytest

import e2elib
import nfqlib
import tlslib
from e2elib import pattern, recv_exact
from nfqlib import DOV_MARK, OTHER_MARK, SERVER_PORT, block, in_netns, start_in_netns, wait_until

try:
    from scapy.layers.inet import IP, TCP, UDP
    from scapy.layers.inet6 import IPv6
    from scapy.packet import Raw, raw
    _WHY_NOT = None
except ImportError:
    _WHY_NOT = "scapy is not installed (Debian package python3-scapy)"

_WHY_NOT = _WHY_NOT or nfqlib.why_unavailable()
pytestmark = pytest.mark.skipif(_WHY_NOT is not None, reason=f"netfilter-queue gateway: {_WHY_NOT}")

V3 = {("system", "enable_dov_v3"): 1, ("system", "enable_dov_v2"): 0, ("dov", "nfq_dov_mark"): DOV_MARK,
      ("dov", "send_switch"): 0, ("dov", "watchdog_switch"): 0}
PROTOCOL, POLICY_ID, SRC_SUB_ID, DST_SUB_ID = 10, 16, 43, 44


class NetnsEngine(e2elib.Engine):
    """vrx inside the gateway namespace; its statistics endpoint is only
    reachable from there."""

    def __init__(self, engine, ns):
        super().__init__(os.path.dirname(os.path.dirname(engine.binary)), engine.workdir)
        self.vrx = engine.binary
        self.binary = "ip"
        self.prom_port = engine.prom_port
        self.ns = ns

    def start(self, args=(), wait_ready=True, env=None):
        return super().start(("netns", "exec", self.ns, self.vrx, *args), wait_ready, env)

    def counters(self):
        return in_netns(self.ns, super().counters)


@pytest.fixture
def gateway():
    g = nfqlib.Gateway()
    try:
        yield g.setup()
    finally:
        g.teardown()


@pytest.fixture
def v3_stack(make_stack, gateway, tls_env):
    """The engine in the gateway, taking flows from queue 1 and trusting the
    test CA, with policy 7 decrypting."""
    keys = tlslib.tls_overrides(tls_env)
    keys.update(V3)
    stack = make_stack({}, overrides=keys, start=False)
    tlslib.write_rules(stack.workdir, {7: {"decryption": 1}}, {1: tlslib.DEFAULT_PROFILE})
    stack.engine = NetnsEngine(stack.engine, gateway.gw_ns)
    stack.engine.start()
    return stack


# ---- the servers in the server namespace

def _serve(listener, handle):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def _echo(conn):
    with conn:
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            conn.sendall(data)


def start_server(gateway, fam, tls_env=None):
    """An echo server on the server's address, plain or TLS (the origin
    certificate of the test CA); returns its listening socket."""
    family = socket.AF_INET if fam == 4 else socket.AF_INET6

    def listen():
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((gateway.addr(fam, "server"), SERVER_PORT))
        s.listen(64)
        return s

    listener = in_netns(gateway.server_ns, listen)
    handle = _echo
    if tls_env is not None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls_env.pki.origin_cert, tls_env.pki.origin_key)

        def handle(conn):
            try:
                _echo(ctx.wrap_socket(conn, server_side=True))
            except (OSError, ssl.SSLError):
                conn.close()
    start_in_netns(gateway.server_ns, _serve, listener, handle)
    return listener


# ---- playing DOV

def _parse(ip_bytes):
    return IP(ip_bytes) if ip_bytes[0] >> 4 == 4 else IPv6(ip_bytes)


def _tcp_packets(capture, predicate):
    out = []
    for ifname, outgoing, data in capture.snapshot():
        p = _parse(data)
        if TCP in p and predicate(ifname, outgoing, p):
            out.append(p)
    return out


def _options(tcp):
    return {k: v for k, v in tcp.options if isinstance(k, str)}


def handshake_of(capture, cport):
    """The client's SYN and ACK and the server's SYN-ACK of one flow, as the
    gateway saw them on the client side."""
    def find():
        seen = _tcp_packets(capture, lambda i, o, p: i == "g0" and cport in (p[TCP].sport, p[TCP].dport))
        syn = next((p for p in seen if p[TCP].flags == "S"), None)
        synack = next((p for p in seen if p[TCP].flags == "SA"), None)
        ack = next((p for p in seen if p[TCP].flags == "A" and p[TCP].sport == cport and not bytes(p[TCP].payload)),
                   None)
        return syn and synack and ack and (syn, synack, ack)
    return wait_until(find, 20, "the flow's handshake in the capture")


def restore_elements(syn, synack, ack, protocol, policy_id=7, cur_dir=0):
    """The TCP state of both ends as DOV writes it (big-endian), the flow's
    protocol and policy id (host order)."""
    c, s = _options(syn[TCP]), _options(synack[TCP])
    els = [(0, struct.pack(">I", syn[TCP].seq + 1)), (1, struct.pack(">I", synack[TCP].seq + 1)),
           (2, struct.pack(">H", c["MSS"])), (3, struct.pack(">H", s["MSS"]))]
    if "WScale" in c:
        els.append((4, bytes([c["WScale"]])))
    if "WScale" in s:
        els.append((5, bytes([s["WScale"]])))
    if "SAckOK" in c:
        els.append((6, b"\x01"))
    if "SAckOK" in s:
        els.append((7, b"\x01"))
    els += [(8, b"\x01" if "Timestamp" in c else b"\x00"), (9, b"\x01" if "Timestamp" in s else b"\x00"),
            (PROTOCOL, bytes([protocol])), (11, struct.pack(">H", ack[TCP].window)),
            (12, struct.pack(">H", synack[TCP].window)), (13, bytes([cur_dir])),
            (POLICY_ID, struct.pack("<I", policy_id))]
    return els


def dov_packet(carrier, control_block, offset_value=0, prefix=b""):
    """carrier with the option pointing at the control block (kind 88, the
    block's offset in the payload) and the block as payload."""
    p = carrier.copy()
    tcp = p[TCP]
    tcp.options = [o for o in tcp.options if o[0] != "EOL"] + [("NOP", None), ("NOP", None),
                                                                (88, struct.pack(">H", offset_value))]
    tcp.remove_payload()
    tcp.add_payload(Raw(prefix + control_block))
    del tcp.chksum, tcp.dataofs
    if IP in p:
        p[IP].id = 0x4242  # the kernel fills a zero id of a raw packet itself
        del p[IP].len, p[IP].chksum, p[IP].ihl
    else:
        del p[IPv6].plen
    return p


class Flow:
    """One client connection taken over by the engine."""

    def __init__(self, gateway, stack, fam, protocol, extra_elements=(), leave_out=(),
                 expect=(("fd_rx", 2), ("fd_rx_err", 0), ("nfq_pkt_err", 0))):
        self.gateway, self.stack, self.fam = gateway, stack, fam
        self.server = gateway.addr(fam, "server")
        self.client_addr = gateway.addr(fam, "client")
        self.capture = nfqlib.Capture(gateway.gw_ns)
        base = stack.engine.counters()
        self.sock = in_netns(gateway.client_ns, socket.create_connection, (self.server, SERVER_PORT), 30)
        self.cport = self.sock.getsockname()[1]
        self.syn, self.synack, self.ack = handshake_of(self.capture, self.cport)
        els = restore_elements(self.syn, self.synack, self.ack, protocol) + list(extra_elements)
        self.block = block([e for e in els if e[0] not in leave_out])
        self.sent = dov_packet(self.ack, self.block)
        nfqlib.send_raw(gateway.gw_ns, raw(self.sent), fam, self.server)
        stack.engine.wait_counters(base, dict(expect), timeout=60)

    def first_data_to(self, ifname, src):
        """The first segment with data the gateway sent out of ifname from src."""
        return wait_until(lambda: next(iter(_tcp_packets(
            self.capture, lambda i, o, p: i == ifname and o and p.src == src and bytes(p[TCP].payload)
            and self.cport in (p[TCP].sport, p[TCP].dport))), None), 20, f"data out of {ifname}")

    def close(self):
        self.sock.close()
        self.capture.close()


def repaired_sockets(gateway):
    """Established TCP sockets of the gateway from `ss -tni`, keyed by
    (local, peer) with their info line."""
    out = nfqlib.run("ss", "-Htni", "state", "established", ns=gateway.gw_ns).stdout
    socks, key = {}, None
    for line in out.splitlines():
        if not line.startswith((" ", "\t")):
            f = line.split()
            key = (f[2], f[3])
        elif key:
            socks[key] = line
    return socks


def _endpoint(fam, addr, port):
    return f"{addr}:{port}" if fam == 4 else f"[{addr}]:{port}"


def check_repaired(gateway, flow):
    """Both repaired sockets established, with the smaller MSS of the two ends
    and each end's window scale the right way round."""
    fam, cport = flow.fam, flow.cport
    c, s = _options(flow.syn[TCP]), _options(flow.synack[TCP])
    client = _endpoint(fam, flow.client_addr, cport)
    server = _endpoint(fam, flow.server, SERVER_PORT)
    socks = wait_until(lambda: (lambda m: (client, server) in m and (server, client) in m and m)(
        repaired_sockets(gateway)), 10, "both repaired sockets in ss")
    mss = min(c["MSS"], s["MSS"])
    # wscale:<what the peer announced>,<what this end announced>
    for key, snd, rcv in (((client, server), s["WScale"], c["WScale"]), ((server, client), c["WScale"], s["WScale"])):
        info = socks[key]
        assert f"wscale:{snd},{rcv}" in info, info
        assert re.search(rf"\bmss:{mss}\b", info), info


def check_block_kept(flow):
    """The ACK went on to the server shortened to its headers: the same
    sequence numbers, no payload, so the control block never left."""
    def shortened():
        for p in _tcp_packets(flow.capture, lambda i, o, p: i == "g1" and o and p.src == flow.client_addr):
            if p[TCP].sport == flow.cport and p[TCP].flags == "A" and p[TCP].seq == flow.ack[TCP].seq:
                return p
        return None
    p = wait_until(shortened, 10, "the shortened ACK on the server side")
    assert bytes(p[TCP].payload) == b""
    for _, _, data in flow.capture.snapshot():
        assert flow.block not in data


@pytest.mark.parametrize("fam", [4, 6], ids=["ipv4", "ipv6"])
def test_plain_flow_is_taken_over(v3_stack, gateway, fam):
    listener = start_server(gateway, fam)
    flow = Flow(gateway, v3_stack, fam, protocol=0)
    try:
        check_repaired(gateway, flow)
        check_block_kept(flow)
        flow.sock.sendall(b"first bytes")
        assert recv_exact(flow.sock, 11) == b"first bytes"
        # The engine continues both connections where the handshake left them.
        up = flow.first_data_to("g1", flow.client_addr)
        assert (up[TCP].seq, up[TCP].ack) == (flow.syn[TCP].seq + 1, flow.synack[TCP].seq + 1)
        down = flow.first_data_to("g0", flow.server)
        assert (down[TCP].seq, down[TCP].ack) == (flow.synack[TCP].seq + 1, flow.syn[TCP].seq + 1 + 11)
        data = pattern(200000, seed=fam)
        flow.sock.sendall(data)
        assert recv_exact(flow.sock, len(data)) == data
    finally:
        flow.close()
        listener.close()
    v3_stack.engine.wait_counters({}, {"stm_open": 1})


def test_tls_is_intercepted_on_a_taken_flow(v3_stack, gateway, tls_env):
    listener = start_server(gateway, 4, tls_env)
    flow = Flow(gateway, v3_stack, 4, protocol=1)
    try:
        ctx = tlslib.client_ctx(tls_env.gateway["ca_cert"])
        tls = ctx.wrap_socket(flow.sock, server_hostname="localhost")
        issuer = tlslib.cert_info(tls.getpeercert(binary_form=True))["issuer"]
        assert issuer == tlslib.cert_info(tlslib.pem_to_der(tls_env.gateway["ca_cert"]))["subject"]
        tls.sendall(b"through the queue")
        assert recv_exact(tls, 17) == b"through the queue"
        tls.close()
    finally:
        flow.close()
        listener.close()
    v3_stack.engine.wait_counters({}, {"ssl": 1})


def test_large_control_block(v3_stack, gateway):
    """A queued packet far larger than a page (subscriber ids of 2 KiB each)
    is taken whole."""
    listener = start_server(gateway, 4)
    big = [(SRC_SUB_ID, b"s" * 2048), (DST_SUB_ID, b"d" * 2048)]
    flow = Flow(gateway, v3_stack, 4, protocol=0, extra_elements=big)
    try:
        assert len(raw(flow.sent)) > 4096
        flow.sock.sendall(b"big block")
        assert recv_exact(flow.sock, 9) == b"big block"
        check_block_kept(flow)
    finally:
        flow.close()
        listener.close()


def test_failed_hand_over_keeps_the_block_and_tells_no_one(v3_stack, gateway):
    """A block without protocol: both sockets are made, the worker refuses the
    flow. The block still stays in the gateway, and the sockets go without a
    FIN or RST to either end."""
    listener = start_server(gateway, 4)
    flow = Flow(gateway, v3_stack, 4, protocol=0, leave_out=(PROTOCOL,),
                expect=(("fd_rx", 0), ("fd_rx_err", 2), ("nfq_pkt_err", 1)))
    try:
        # The sockets were closed before the packet's verdict, which let the
        # shortened ACK out: by then anything they sent was captured.
        check_block_kept(flow)
        told = _tcp_packets(flow.capture, lambda i, o, p: o and flow.cport in (p[TCP].sport, p[TCP].dport)
                            and (p[TCP].flags.R or p[TCP].flags.F))
        assert told == []
    finally:
        flow.close()
        listener.close()


def _carrier(gateway, fam):
    """An ACK of a flow nobody opened."""
    ip = IP(src=gateway.addr(4, "client"), dst=gateway.addr(4, "server"), id=0x4242) if fam == 4 else \
        IPv6(src=gateway.addr(6, "client"), dst=gateway.addr(6, "server"))
    return ip / TCP(sport=40000, dport=SERVER_PORT + 1, seq=1000, ack=2000, flags="A", window=500)


GOOD_BLOCK = block([(0, struct.pack(">I", 1000)), (1, struct.pack(">I", 2000)), (2, struct.pack(">H", 1460)),
                    (3, struct.pack(">H", 1460)), (PROTOCOL, b"\x00")])


def _fix_ip_length(b):
    """The IP length (and IPv4 header checksum) of edited packet bytes, as the
    kernel writes them for a raw IPv4 packet anyway."""
    if b[0] >> 4 == 4:
        b[2:4] = struct.pack(">H", len(b))
        b[10:12] = b"\x00\x00"
        words = struct.unpack(">10H", bytes(b[:20]))
        total = sum(words)
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        b[10:12] = struct.pack(">H", ~total & 0xFFFF)
    else:
        b[4:6] = struct.pack(">H", len(b) - 40)
    return bytes(b)


def _bad_packets(gateway, fam):
    carrier = _carrier(gateway, fam)
    good = raw(dov_packet(carrier, GOOD_BLOCK))
    tcp_off = 20 if fam == 4 else 40

    def rebuilt(block_bytes=GOOD_BLOCK, offset_value=0, prefix=b""):
        return raw(dov_packet(carrier, block_bytes, offset_value, prefix))

    def set_byte(at, value, keep=None):
        """TCP header byte `at` set to value; the packet cut after `keep`
        bytes of TCP when given."""
        b = bytearray(good)
        b[tcp_off + at] = value
        if keep is not None:
            del b[tcp_off + keep:]
        return _fix_ip_length(b)

    blk = GOOD_BLOCK
    cases = [
        ("data offset past the packet", set_byte(12, 0xF0, keep=28)),
        ("data offset below the header", set_byte(12, 0x40)),
        ("option length past the options", set_byte(23, 0x28)),  # 88's length byte: 40
        ("no control block option", raw(carrier / Raw(blk))),
        ("block offset past the payload", rebuilt(offset_value=len(blk) + 1)),
        ("block offset at the payload's end", rebuilt(offset_value=len(blk))),
        ("wrong magic", rebuilt(b"XY" + blk[2:])),
        ("sequence of 2 bytes", rebuilt(block([(0, b"\x00\x01"), (PROTOCOL, b"\x00")]))),
        ("element past the block", rebuilt(blk[:2] + struct.pack(">H", 6) + blk[4:] + struct.pack(">HH", 17, 200) + b"x")),
        ("element count past the block", rebuilt(b"MZ\x00\x09" + blk[4:])),
        ("element type above 58", rebuilt(blk[:2] + struct.pack(">H", 6) + blk[4:] + struct.pack(">HH", 77, 5) + b"z")),
        ("6 KiB, block offset past the payload", rebuilt(offset_value=6000 + len(blk) + 1, prefix=b"p" * 6000)),
    ]
    if fam == 4:
        udp = IP(src=gateway.addr(4, "client"), dst=gateway.addr(4, "server"), id=0x4242) / UDP(dport=53) / \
            Raw(b"\x00" * 40)
        cases.append(("not tcp", raw(udp)))
    else:
        # A destination-options header claiming more bytes than follow.
        ext = bytearray(good)
        ext[6] = 60
        ext[40:40] = bytes([6, 200, 0, 0, 0, 0, 0, 0])
        cases.append(("extension header past the packet", _fix_ip_length(ext)))
    # A well-formed packet of another queue user is not DOV's either.
    cases.append(("another mark", good, OTHER_MARK))
    return cases


@pytest.mark.parametrize("fam", [4, 6], ids=["ipv4", "ipv6"])
def test_bad_packets_pass_unchanged_and_create_no_flow(v3_stack, gateway, fam):
    cases = _bad_packets(gateway, fam)
    capture = nfqlib.Capture(gateway.gw_ns)
    base = v3_stack.engine.counters()
    dst = gateway.addr(fam, "server")
    try:
        for case in cases:
            name, data = case[0], case[1]
            mark = case[2] if len(case) > 2 else DOV_MARK
            nfqlib.send_raw(gateway.gw_ns, data, fam, dst, mark)
            # Its verdict let it go on to the server exactly as it was.
            wait_until(lambda: any(i == "g1" and o and d == data for i, o, d in capture.snapshot()), 10,
                       f"'{name}' to leave the gateway unchanged")
    finally:
        capture.close()
    v3_stack.engine.wait_counters(base, {"nfq_pkt_err": len(cases), "fd_rx": 0, "fd_rx_err": 0})
    assert v3_stack.engine.alive()
    # A real flow is still taken.
    listener = start_server(gateway, fam)
    flow = Flow(gateway, v3_stack, fam, protocol=0)
    try:
        flow.sock.sendall(b"still serving")
        assert recv_exact(flow.sock, 13) == b"still serving"
    finally:
        flow.close()
        listener.close()
