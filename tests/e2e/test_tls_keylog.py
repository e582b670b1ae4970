"""With log_master_key on, the key log written by the engine lets tshark
decrypt both legs of a captured flow (TLS 1.2: the log holds each session's
master key)."""

import os
import shutil
import signal
import stat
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
