"""With log_master_key on, the key log written by the engine lets tshark
decrypt both legs of a captured flow (TLS 1.2: the log holds each session's
master key)."""

import os
import shutil
import signal
import stat
import struct
import subprocess

import pytest

import tlslib
from e2elib import read_text, stop_process, wait_for


def start_capture(path, ports):
    if not shutil.which("dumpcap"):
        pytest.skip("dumpcap (package tshark) is not installed")
    flt = " or ".join(f"tcp port {p}" for p in ports)
    err = path + ".stderr"
    with open(err, "wb") as f:
        proc = subprocess.Popen(["dumpcap", "-i", "lo", "-f", flt, "-w", path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=f)
    try:
        wait_for(lambda: "Capturing on" in read_text(err) or proc.poll() is not None, timeout=60,
                 what="dumpcap")
    except AssertionError:
        stop_process(proc)
        raise
    if proc.poll() is not None:
        pytest.skip(f"cannot capture on the loopback interface here: {read_text(err).strip()[-300:]}")
    return proc


def ended_ports(path):
    """TCP ports seen in a FIN or RST in the pcapng file dumpcap is writing
    (Ethernet framing, as on the loopback interface). A block still being
    written at the end of the file is left for the next look."""
    with open(path, "rb") as f:
        data = f.read()
    ports, links, off = set(), [], 0
    while off + 12 <= len(data):
        kind, size = struct.unpack_from("<II", data, off)
        if size < 12 or off + size > len(data):
            break
        body = data[off + 8:off + size - 4]
        off += size
        if kind == 1:  # interface description: its link type
            links.append(struct.unpack_from("<H", body, 0)[0])
            continue
        if kind != 6 or len(body) < 20:  # only enhanced packet blocks carry packets
            continue
        iface, _, _, caplen, _ = struct.unpack_from("<IIIII", body, 0)
        pkt = body[20:20 + caplen]
        if iface >= len(links) or links[iface] != 1 or len(pkt) < 14:
            continue
        ethertype, ip = struct.unpack_from("!H", pkt, 12)[0], pkt[14:]
        if ethertype == 0x0800 and len(ip) >= 20:
            proto, tcp = ip[9], ip[(ip[0] & 15) * 4:]
        elif ethertype == 0x86DD and len(ip) >= 40:
            proto, tcp = ip[6], ip[40:]
        else:
            continue
        if proto == 6 and len(tcp) >= 14 and tcp[13] & 0x05:
            ports.update(struct.unpack_from("!HH", tcp, 0))
    return ports


def test_key_log_decrypts_a_captured_flow(make_tls_stack, tls_env, tmp_path):
    env = tls_env
    stack = make_tls_stack({"main": env.nginx.origin("main")},
                           overrides={("ssl", "log_master_key"): 1, ("ssl", "key_log_file"): "./sslkeylog.log"})
    client_side, server_side = stack.port("main"), env.nginx.ports["main"]
    pcap = str(tmp_path / "flow.pcapng")
    cap = start_capture(pcap, [client_side, server_side])
    try:
        local, p = tlslib.curl("--cacert", env.gateway["ca_cert"], "--http1.1", "--tls-max", "1.2",
                               "--resolve", f"localhost:{client_side}:127.0.0.1",
                               f"https://localhost:{client_side}/index.html?t=keylog", timeout=60)
        assert p.returncode == 0, p.stderr.decode()
        tlslib.access_of(stack, local)
        # dumpcap hands packets to its file in batches and drops the batch
        # it holds when interrupted: stop it only once the file shows both
        # connections ending.
        wait_for(lambda: {client_side, server_side} <= ended_ports(pcap), timeout=60,
                 what="both connections' ends in the capture file")
    finally:
        # dumpcap writes what it has and ends on SIGINT.
        stop_process(cap, sig=signal.SIGINT)

    keylog = os.path.join(stack.workdir, "sslkeylog.log")
    assert stat.S_IMODE(os.stat(keylog).st_mode) == 0o600
    # The engine flushes the key log on its TLS statistics timer (0.5 s),
    # not with each line: the lines may come a moment after the flow ended.
    wait_for(lambda: read_text(keylog).count("CLIENT_RANDOM ") >= 2, timeout=60,
             what="a key log line per leg")

    out = tlslib.run(["tshark", "-n", "-r", pcap, "-o", f"tls.keylog_file:{keylog}",
                      "-d", f"tcp.port=={client_side},tls", "-d", f"tcp.port=={server_side},tls",
                      "-Y", "http.request", "-T", "fields", "-e", "tcp.dstport", "-e", "http.request.uri"],
                     timeout=300).stdout.decode()  # tshark starts slowly on a loaded machine
    seen = sorted(line.split("\t") for line in out.splitlines() if line.strip())
    assert sorted([[str(client_side), "/index.html?t=keylog"], [str(server_side), "/index.html?t=keylog"]]) == seen
