"""The traffic mirror: flows through the real engine are re-emitted on one
end of a veth pair whose other end sits in a network namespace made by the
test, where a packet socket captures them. tshark then reads the capture as
TCP: handshake, numbers, checksums, the clear text of each direction, and
the close."""

import itertools
import os
import re
import socket
import struct
import subprocess
import sys

import pytest

import e2elib
import tlslib
from e2elib import read_text, stop_process, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_MAC, SERVER_MAC = "02:00:00:00:0c:01", "02:00:00:00:5e:02"
TARGET_MACS = ["02:aa:00:00:00:01", "02:aa:00:00:00:02"]
_names = itertools.count()


def _run(*args, check=True, timeout=60):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, check=check)


def _netns_missing():
    name = f"vrxm-probe-{os.getpid()}"
    r = _run("ip", "netns", "add", name, check=False)
    if r.returncode != 0:
        return r.stderr.strip() or "ip netns add failed"
    _run("ip", "netns", "del", name, check=False)
    return None


_WHY_NO_NETNS = _netns_missing()
pytestmark = pytest.mark.skipif(_WHY_NO_NETNS is not None,
                                reason=f"network namespaces are not available here: {_WHY_NO_NETNS}")


class MirrorLink:
    """A veth pair: `device` stays here for the engine, its peer lives in a
    namespace of its own with a capture on it."""

    def __init__(self, workdir, mtu):
        n = next(_names)
        # The process id and the link's number with a dash between: joined
        # without one, pid 1234's link 56 and pid 12345's link 6 would share
        # a device name (devices live in the host's namespace, next to those
        # of every other test run). At most 14 characters with a 7-digit pid.
        tag = f"{os.getpid()}-{n}"
        self.ns, self.device, self.peer = f"vrxm-{tag}", f"vm{tag}a", f"vm{tag}b"
        self.pcap = os.path.join(workdir, f"mirror-{n}.pcap")
        self.capture = None
        _run("ip", "netns", "add", self.ns)
        _run("ip", "link", "add", self.device, "mtu", str(mtu), "type", "veth", "peer", "name", self.peer,
             "mtu", str(mtu), "netns", self.ns)
        # No address and no IPv6 on either end: only mirrored frames travel.
        _run("sysctl", "-qw", f"net.ipv6.conf.{self.device}.disable_ipv6=1")
        _run("ip", "netns", "exec", self.ns, "sysctl", "-qw", f"net.ipv6.conf.{self.peer}.disable_ipv6=1")
        _run("ip", "link", "set", self.device, "up")
        _run("ip", "-n", self.ns, "link", "set", self.peer, "up")
        out = os.path.join(workdir, f"capture-{n}.out")
        self._out = open(out, "wb")
        self.capture = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, sys.executable, os.path.join(HERE, "mirror_capture.py"), self.peer,
             self.pcap], stdout=self._out, stderr=subprocess.STDOUT)
        wait_for(lambda: "ready" in read_text(out) or self.capture.poll() is not None, timeout=60,
                 what="capture start")
        assert self.capture.poll() is None, read_text(out)

    def frames(self):
        data = open(self.pcap, "rb").read()
        out, at = [], 24
        while at + 16 <= len(data):
            n = struct.unpack("<I", data[at + 8:at + 12])[0]
            if at + 16 + n > len(data):
                break
            out.append(data[at + 16:at + 16 + n])
            at += 16 + n
        return out

    def segments(self, client_port):
        """(frame, flags) of the TCP segments of one flow."""
        found = []
        for f in self.frames():
            at = 12
            if f[at:at + 2] == b"\x81\x00":
                at += 4
            kind = f[at:at + 2]
            at += 2
            if kind == b"\x08\x00":
                tcp = at + (f[at] & 0x0f) * 4
            elif kind == b"\x86\xdd":
                tcp = at + 40
            else:
                continue
            sport, dport = struct.unpack("!HH", f[tcp:tcp + 4])
            if client_port in (sport, dport):
                found.append((f, f[tcp + 13]))
        return found

    def wait_closed(self, client_port, timeout=60):
        """Waits for both FINs and the last ACK of the flow."""
        def done():
            segs = self.segments(client_port)
            return sum(1 for _, fl in segs if fl & 1) == 2 and segs[-1][1] == 0x10
        wait_for(done, timeout=timeout, what=f"the mirrored close of client port {client_port}")

    def close(self):
        if self.capture is not None:
            stop_process(self.capture)
            self._out.close()
        _run("ip", "netns", "del", self.ns, check=False)
        _run("ip", "link", "del", self.device, check=False)


@pytest.fixture
def mirror_link(tmp_path):
    made = []

    def make(mtu=1500):
        link = MirrorLink(str(tmp_path), mtu)
        made.append(link)
        return link

    yield make
    for link in made:
        link.close()


# Only the layers the mirror builds are dissected: the payload's dissector,
# chosen by whatever ports the flow happened to get, would judge the clear
# text as another protocol and may call it malformed.
LAYERS = [a for p in ("frame", "eth", "ethertype", "vlan", "ip", "ipv6", "tcp", "data")
          for a in ("--enable-protocol", p)]


# tshark loads every dissector before it reads a frame and then analyses
# thousands of them: on a loaded machine that alone can take minutes.
TSHARK_TIMEOUT = 300


def tshark(pcap, *args):
    return _run("tshark", "-n", "-r", pcap, "--disable-protocol", "ALL", *LAYERS, "-o", "tcp.check_checksum:TRUE",
                "-o", "ip.check_checksum:TRUE", "-o", "tcp.analyze_sequence_numbers:TRUE", *args, timeout=TSHARK_TIMEOUT).stdout


# Faults of a capture tshark can point at (a window that fills is not one:
# the mirror acknowledges a side's data only when the other side sends).
FAULTS = ("tcp.analysis.lost_segment || tcp.analysis.ack_lost_segment || tcp.analysis.retransmission || "
          "tcp.analysis.out_of_order || tcp.analysis.duplicate_ack || tcp.checksum.status == \"Bad\" || "
          "ip.checksum.status == \"Bad\" || _ws.malformed || _ws.expert.severity == \"error\"")


def check_conversation(link, client_port, sent, received, mtu=1500):
    """The flow's frames as tshark reads them: a clean TCP conversation whose
    two directions carry exactly what the client sent and received."""
    link.wait_closed(client_port)
    port_filter = f"tcp.port == {client_port}"
    faults = tshark(link.pcap, "-Y", f"{port_filter} && ({FAULTS})")
    assert faults == "", faults
    rows = [line.split("\t") for line in tshark(link.pcap, "-Y", port_filter, "-T", "fields", "-e", "tcp.stream",
                                                "-e", "tcp.flags", "-e", "tcp.len").splitlines()]
    flags = [int(r[1], 16) for r in rows]
    assert flags[:3] == [0x02, 0x12, 0x10]
    assert flags[-4:] == [0x11, 0x10, 0x11, 0x10]
    assert max(int(r[2]) for r in rows) <= mtu - 60
    follow = tshark(link.pcap, "-q", "-z", f"follow,tcp,raw,{rows[0][0]}")
    c2s, s2c = bytearray(), bytearray()
    # Data lines are hex; those of the second node (the server) are indented.
    for line in follow.splitlines():
        if re.fullmatch(r"\t?[0-9a-f]+", line):
            (s2c if line.startswith("\t") else c2s).extend(bytes.fromhex(line.strip()))
    assert bytes(c2s) == sent
    assert bytes(s2c) == received
    return rows


def mirror_tables(profile_id, addrlist):
    return {"PXY_PROFILE_TRAFFIC_MIRROR": [[profile_id, f"mirror-{profile_id}", addrlist, 1]]}


def mirror_policy(enable=1, profile_id=5):
    mirror = {"enable": enable, "mirror_profile": profile_id} if enable else {"enable": 0}
    return {1: {"decryption": 1, "decrypt_mirror": mirror}}


def start_stack(make_tls_stack, tls_env, nginx, link, addrlist, dev_type=0, policies=None, extra=None,
                dovsim_extra=()):
    keys = {("traffic_mirror", "enable"): 1, ("traffic_mirror", "device"): link.device,
            ("traffic_mirror", "type"): dev_type}
    keys.update(extra or {})
    return make_tls_stack({"https": tls_env.nginx.origin("main"), "http": f"127.0.0.1:{nginx.http_port}"},
                          policies=policies or mirror_policy(), tables=mirror_tables(5, addrlist), overrides=keys,
                          dovsim_extra=["--tlv", f"26=mac:{CLIENT_MAC}", "--tlv", f"27=mac:{SERVER_MAC}",
                                        *dovsim_extra])


def request(path):
    return f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode()


def plain_get(port, path, host="127.0.0.1"):
    with socket.create_connection((host, port), timeout=60) as s:
        client_port = s.getsockname()[1]
        s.sendall(request(path))
        return client_port, request(path), e2elib.recv_all(s)


def tls_get(stack, port, path, host="127.0.0.1"):
    ctx = tlslib.client_ctx(cafile=stack.tls_env.gateway["ca_cert"])
    raw = socket.create_connection((host, port), timeout=60)
    client_port = raw.getsockname()[1]
    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(request(path))
        got = bytearray()
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            got += b
    return client_port, request(path), bytes(got)


SIZES = {"/mirror10.bin": 10 << 20, "/mirror1.bin": 1 << 20}


@pytest.fixture(scope="module")
def files(docroot):
    """Paths of a 10 MiB and a 1 MiB file on the origins."""
    for path, size in SIZES.items():
        f = docroot / path[1:]
        if not f.exists():
            f.write_bytes(e2elib.pattern(size, seed=size))
    return list(SIZES)


def body_of(path):
    return e2elib.pattern(SIZES[path], seed=SIZES[path])


@pytest.mark.parametrize("dev_type,path", [(0, "/mirror10.bin"), (1, "/mirror1.bin")], ids=["pcap", "quarn"])
def test_plain_and_intercepted_flows_are_clean_conversations(make_tls_stack, tls_env, nginx, mirror_link, files,
                                                             dev_type, path):
    link = mirror_link()
    stack = start_stack(make_tls_stack, tls_env, nginx, link, {"mac": [TARGET_MACS[0]]}, dev_type)
    plain = plain_get(stack.port("http"), "/index.html")
    tls = tls_get(stack, stack.port("https"), path)
    assert tls[2].endswith(body_of(path))
    for client_port, sent, received in (plain, tls):
        rows = check_conversation(link, client_port, sent, received)
    # Segments of the MTU at 1500: 1440 bytes of payload.
    assert max(int(r[2]) for r in rows) == 1440
    # A MAC target: untagged frames to that MAC, from the flow's own MACs.
    fields = tshark(link.pcap, "-Y", f"tcp.port == {tls[0]}", "-T", "fields", "-e", "eth.dst", "-e", "eth.src",
                    "-e", "vlan.id").splitlines()
    assert {tuple(f.split("\t")) for f in fields} == {(TARGET_MACS[0], CLIENT_MAC, ""),
                                                       (TARGET_MACS[0], SERVER_MAC, "")}


def start_v6_dovsim(stack, origin):
    """A DOV simulator listening on ::1, so that the flow's addresses (taken
    from the client side) are IPv6."""
    d = tlslib.add_dovsim(stack, {}, ["--listen", f"[::1]:0={origin}", "--policy-id", "1",
                                      "--tlv", f"26=mac:{CLIENT_MAC}", "--tlv", f"27=mac:{SERVER_MAC}"])
    port = int(wait_for(lambda: re.search(r"listening on \[::1\]:(\d+)", read_text(d.stderr_path)),
                        timeout=60, what="dovsim on ::1").group(1))
    return port


def test_vlan_targets_tag_ipv4_and_ipv6_flows(make_tls_stack, tls_env, nginx, mirror_link):
    link = mirror_link()
    stack = start_stack(make_tls_stack, tls_env, nginx, link, {"vlan": ["100", "200"]})
    v6_port = start_v6_dovsim(stack, tls_env.nginx.origin("main"))
    flows = [tls_get(stack, stack.port("https"), "/index.html")]
    flows += [tls_get(stack, v6_port, "/index.html", host="::1") for _ in range(2)]
    for client_port, sent, received in flows:
        check_conversation(link, client_port, sent, received)
        fields = {tuple(line.split("\t")) for line in tshark(
            link.pcap, "-Y", f"tcp.port == {client_port}", "-T", "fields", "-e", "vlan.id", "-e", "eth.src",
            "-e", "eth.dst", "-e", "ipv6.src").splitlines()}
        vlans = {f[0] for f in fields}
        assert len(vlans) == 1 and vlans <= {"100", "200"}, fields
        # Tagged frames keep the flow's own addressing.
        assert {(f[1], f[2]) for f in fields} == {(CLIENT_MAC, SERVER_MAC), (SERVER_MAC, CLIENT_MAC)}
        assert all((f[3] == "::1") == (client_port != flows[0][0]) for f in fields)


@pytest.mark.parametrize("mtu", [9000, 1280])
def test_segments_follow_the_device_mtu(make_tls_stack, tls_env, nginx, mirror_link, files, mtu):
    link = mirror_link(mtu)
    stack = start_stack(make_tls_stack, tls_env, nginx, link, {"mac": TARGET_MACS})
    client_port, sent, received = tls_get(stack, stack.port("https"), "/mirror1.bin")
    rows = check_conversation(link, client_port, sent, received, mtu=mtu)
    assert max(int(r[2]) for r in rows) == mtu - 60


def test_policy_rows_turn_mirroring_on_and_off_while_running(make_tls_stack, tls_env, nginx, mirror_link):
    """Policy 1 is switched; flows of policy 2, always mirrored, come after
    each flow of policy 1 on the engine's one worker: once such a flow's close
    is captured, every frame the flow before it had is captured too."""
    link = mirror_link()
    always = {"decryption": 1, "decrypt_mirror": {"enable": 1, "mirror_profile": 5}}

    def policies(enable):
        return {1: mirror_policy(enable=enable)[1], 2: always}
    stack = start_stack(make_tls_stack, tls_env, nginx, link, {"mac": [TARGET_MACS[1]]}, policies=policies(0),
                        extra={("system", "nr_worker_threads"): 1, ("nork", "effect_interval_s"): 1})
    http = f"127.0.0.1:{nginx.http_port}"
    barrier_port = tlslib.add_dovsim(stack, {"http": http}, ["--policy-id", "2", "--tlv", f"26=mac:{CLIENT_MAC}",
                                                            "--tlv", f"27=mac:{SERVER_MAC}"]).ports["http"]
    tables = mirror_tables(5, {"mac": [TARGET_MACS[1]]})

    def flow_then_barrier():
        flow = plain_get(stack.port("http"), "/index.html")
        barrier = plain_get(barrier_port, "/index.html")
        link.wait_closed(barrier[0])
        return flow, link.segments(flow[0]) != []

    flow, mirrored = flow_then_barrier()
    assert not mirrored
    tlslib.write_rules(stack.workdir, policies(1), {1: tlslib.DEFAULT_PROFILE}, extra_tables=tables)
    on = wait_for(lambda: (lambda f: f[0] if f[1] else None)(flow_then_barrier()), timeout=60,
                  what="a mirrored flow after the policy change")
    check_conversation(link, *on)
    tlslib.write_rules(stack.workdir, policies(0), {1: tlslib.DEFAULT_PROFILE}, extra_tables=tables)
    wait_for(lambda: not flow_then_barrier()[1], timeout=60, what="an unmirrored flow after the policy change")


@pytest.mark.parametrize("device,message", [
    ("", "[traffic_mirror]device is not defined."),
    ("vrxm-nothere0", "failed at traffic mirror device init."),
])
def test_start_up_fails_without_a_usable_device(make_stack, device, message):
    stack = make_stack(overrides={("traffic_mirror", "enable"): 1, ("traffic_mirror", "device"): device},
                       start=False)
    stack.expect_engine_alive = False
    code, err = stack.engine.run_to_exit()
    assert code == 1
    assert message in err


def test_device_down_costs_frames_not_flows(make_tls_stack, tls_env, nginx, mirror_link, files):
    link = mirror_link()
    stack = start_stack(make_tls_stack, tls_env, nginx, link, {"mac": [TARGET_MACS[0]]})
    _run("ip", "link", "set", link.device, "down")
    _, _, received = tls_get(stack, stack.port("https"), "/mirror1.bin")
    assert received.endswith(body_of("/mirror1.bin"))
    wait_for(lambda: stack.engine.counters().get("mirror_frames_lost", 0) > 500, timeout=60,
             what="lost mirror frames counted")
