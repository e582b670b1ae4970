"""A gateway in three network namespaces of the test's own, for the
netfilter-queue intake: client -- gateway -- server, joined by two veth
pairs. The gateway forwards only the TCP handshake of the test port; after
it, packets of a flow reach the gateway's own (repaired, transparent) sockets
through a socket match and a local route, the usual set-up of a transparent
proxy. The test plays DOV: it copies the client's handshake ACK, adds the
control block and the option pointing at it, and sends it from the gateway
with DOV's mark, which a rule queues to queue 1.

Sockets of the test live in a namespace when a thread that has entered it
(setns) creates them; in_netns() runs a function that way."""

import ctypes
import os
import socket
import struct
import subprocess
import threading
import time

CLONE_NEWNET = 0x40000000
SO_MARK = 36
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

DOV_MARK = 100
OTHER_MARK = 200  # another user of queue 1
SERVER_PORT = 8080

_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def run(*args, check=True, ns=None, input=None):
    if ns:
        args = ("ip", "netns", "exec", ns, *args)
    r = subprocess.run(args, capture_output=True, text=True, timeout=60, input=input)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def _enter(ns):
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"setns({ns}): {os.strerror(err)}")
    finally:
        os.close(fd)


def in_netns(ns, fn, *args, **kw):
    """fn(*args, **kw) on a thread inside namespace ns; its result or error."""
    out = {}

    def body():
        try:
            _enter(ns)
            out["value"] = fn(*args, **kw)
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def start_in_netns(ns, fn, *args):
    """fn(*args) on a daemon thread inside ns (servers, captures)."""
    ready = threading.Event()

    def body():
        _enter(ns)
        ready.set()
        fn(*args)

    t = threading.Thread(target=body, daemon=True)
    t.start()
    ready.wait(60)
    return t


def why_unavailable():
    """None when this machine lets the test make namespaces, veth pairs and a
    queue rule; else the reason."""
    name = f"vrxq-probe-{os.getpid()}"
    r = run("ip", "netns", "add", name, check=False)
    if r.returncode != 0:
        return "cannot create network namespaces: " + (r.stderr.strip() or "ip netns add failed")
    try:
        r = run("iptables", "-w", "-t", "mangle", "-A", "OUTPUT", "-m", "mark", "--mark", str(DOV_MARK), "-j", "NFQUEUE",
                "--queue-num", "1", ns=name, check=False)
        if r.returncode != 0:
            return "cannot queue packets to a netfilter queue: " + r.stderr.strip()
        r = run("nft", "add table inet probe; add chain inet probe p { type filter hook prerouting priority mangle; }; "
                "add rule inet probe p meta l4proto tcp socket transparent 1 meta mark set 1", ns=name, check=False)
        if r.returncode != 0:
            return "no socket match in nftables: " + r.stderr.strip()
        return None
    except FileNotFoundError as e:
        return f"missing tool: {e.filename}"
    finally:
        run("ip", "netns", "del", name, check=False)


class Gateway:
    """The three namespaces and their addresses; v6 picks the address family
    of the flows (both families are configured)."""

    _serial = 0

    ADDR = {
        4: {"client": "10.77.1.2", "gw_c": "10.77.1.1", "server": "10.77.2.2", "gw_s": "10.77.2.1", "plen": 24},
        6: {"client": "fd77:1::2", "gw_c": "fd77:1::1", "server": "fd77:2::2", "gw_s": "fd77:2::1", "plen": 64},
    }

    def __init__(self):
        Gateway._serial += 1
        tag = f"{os.getpid()}-{Gateway._serial}"
        self.client_ns, self.gw_ns, self.server_ns = f"vrxq-c-{tag}", f"vrxq-g-{tag}", f"vrxq-s-{tag}"
        self.made = []

    def _ns(self, ns, *args):
        return run(*args, ns=ns)

    def setup(self, test_rules=True):
        """The namespaces, links, routes and the steering to the gateway's
        transparent sockets; with test_rules also what the tests play DOV
        with (handshake-only forwarding, queue rules for marked packets the
        test sends from the gateway)."""
        for ns in (self.client_ns, self.gw_ns, self.server_ns):
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            self._ns(ns, "ip", "link", "set", "lo", "up")
        # The server side runs jumbo frames: a queued packet may then be far
        # larger than a page, and the smaller MSS of the two ends must win.
        self._link("c0", self.client_ns, "client", "g0", "gw_c", 1500)
        self._link("s0", self.server_ns, "server", "g1", "gw_s", 9000)
        for fam in (4, 6):
            a = self.ADDR[fam]
            flag = [] if fam == 4 else ["-6"]
            self._ns(self.client_ns, "ip", *flag, "route", "add", "default", "via", a["gw_c"])
            self._ns(self.server_ns, "ip", *flag, "route", "add", "default", "via", a["gw_s"])
            # Packets marked by the socket match are delivered locally.
            self._ns(self.gw_ns, "ip", *flag, "rule", "add", "fwmark", "1", "lookup", "100")
            self._ns(self.gw_ns, "ip", *flag, "route", "add", "local", "0.0.0.0/0" if fam == 4 else "::/0",
                     "dev", "lo", "table", "100")
        for key in ("net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1", "net.ipv4.conf.all.rp_filter=0",
                    "net.ipv4.conf.default.rp_filter=0",
                    # Repaired connections run without timestamps; with them
                    # off no room is kept for them in each segment.
                    "net.ipv4.tcp_timestamps=0"):
            self._ns(self.gw_ns, "sysctl", "-qw", key)
        run("nft", "-f", "-", ns=self.gw_ns, input=self._steering())
        if test_rules:
            run("nft", "-f", "-", ns=self.gw_ns, input=self._handshake_only())
            for tool in ("iptables", "ip6tables"):
                for mark in (DOV_MARK, OTHER_MARK):
                    # -w: the legacy iptables takes a lock shared by every
                    # namespace of the host (other test runs included) and
                    # fails at once without it.
                    self._ns(self.gw_ns, tool, "-w", "-t", "mangle", "-A", "OUTPUT", "-m", "mark", "--mark", str(mark),
                             "-j", "NFQUEUE", "--queue-num", "1")
        return self

    def _link(self, inner, inner_ns, inner_role, outer, outer_role, mtu):
        run("ip", "link", "add", inner, "mtu", str(mtu), "netns", inner_ns, "type", "veth", "peer", "name", outer,
            "mtu", str(mtu), "netns", self.gw_ns)
        for ns, dev, role in ((inner_ns, inner, inner_role), (self.gw_ns, outer, outer_role)):
            for fam in (4, 6):
                a = self.ADDR[fam]
                extra = [] if fam == 4 else ["nodad"]
                self._ns(ns, "ip", "addr", "add", f"{a[role]}/{a['plen']}", "dev", dev, *extra)
            self._ns(ns, "ip", "link", "set", dev, "up")

    @staticmethod
    def _steering():
        return """
table inet vrxq {
    chain steer {
        type filter hook prerouting priority mangle; policy accept;
        meta l4proto tcp socket transparent 1 meta mark set 1 accept
    }
}"""

    @staticmethod
    def _handshake_only():
        # Until the engine owns a flow, nothing but its handshake passes: the
        # client's first bytes wait for their retransmission.
        return f"""
table inet vrxq_test {{
    chain forward_handshake {{
        type filter hook forward priority filter; policy accept;
        tcp dport {SERVER_PORT} tcp flags & syn == 0 drop
        tcp sport {SERVER_PORT} tcp flags & syn == 0 drop
    }}
}}"""

    def addr(self, fam, role):
        return self.ADDR[fam][role]

    def teardown(self):
        for ns in reversed(self.made):
            run("ip", "netns", "del", ns, check=False)
        self.made = []


class Capture:
    """Every IP packet seen on the gateway's interfaces (both directions),
    as (interface name, outgoing, IP bytes), collected by a thread."""

    def __init__(self, gw_ns):
        self.packets = []
        self._lock = threading.Lock()
        self._stop = False
        self.sock = in_netns(gw_ns, lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL)))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.settimeout(0.2)
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        while not self._stop:
            try:
                frame, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            ifname, proto, pkttype = addr[0], addr[1], addr[2]
            if ifname == "lo" or proto not in (0x0800, 0x86DD):
                continue
            with self._lock:
                self.packets.append((ifname, pkttype == PACKET_OUTGOING, frame[14:]))

    def snapshot(self):
        with self._lock:
            return list(self.packets)

    def close(self):
        self._stop = True
        self._thread.join(5)
        self.sock.close()


def send_raw(gw_ns, packet_bytes, fam, dst, mark=DOV_MARK):
    """Sends a complete IP packet from the gateway with a mark, as DOV's
    injected packet would be."""
    def send():
        if fam == 4:
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        else:
            s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
        with s:
            s.setsockopt(socket.SOL_SOCKET, SO_MARK, mark)
            s.sendto(packet_bytes, (dst, 0))
    in_netns(gw_ns, send)


# ---- control blocks

def element(t, value):
    return struct.pack(">HH", t, 4 + len(value)) + value


def block(elements):
    """A control block in wire form from [(type, value bytes)]."""
    return b"MZ" + struct.pack(">H", len(elements)) + b"".join(element(t, v) for t, v in elements)


def wait_until(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.05)
