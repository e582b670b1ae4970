"""Plain relaying through dovsim and vrx to real origins: exact bytes in both
directions, the access-log line and the counters of each flow."""

import hashlib
import os
import subprocess
import threading

from conftest import BIG_MB
from e2elib import connect, pattern, recv_all, recv_exact, wait_for


def curl(*args, timeout=120):
    r = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", str(timeout), *args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 10)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


def test_http_get_is_relayed_and_accounted(stack, docroot):
    base = stack.engine.counters()
    out = curl("-o", "/dev/stdout", "-w", "\n%{http_code} %{local_port} %{size_request} %{size_header} %{size_download}",
               f"http://127.0.0.1:{stack.port('http')}/index.html")
    body, _, meta = out.rpartition(b"\n")
    code, local_port, req, hdr, dl = (int(x) for x in meta.split())
    assert code == 200
    assert body == (docroot / "index.html").read_bytes()

    rec = stack.engine.wait_access(local_port)
    assert rec["client"] == ("127.0.0.1", local_port)
    assert rec["server"] == ("127.0.0.1", stack.port("http"))
    assert not rec["passthrough"] and not rec["kill"]
    assert rec["records"] == ["FD/EOF/DOWN", "FD/PEER/UP"]
    # Every field is a word: "-" for the TLS texts a plain flow lacks, and
    # nothing trails the last one.
    assert rec["line"].endswith(" - - FD/EOF/DOWN FD/PEER/UP - -"), repr(rec["line"])

    stack.engine.wait_counters(base, {
        "fd_rx": 2, "fd_rx_err": 0, "stm_open": 1, "stm_cls": 1, "plain": 1, "ssl": 0,
        "stm_incpt": 1, "stm_byp": 0, "dstm_eof": 1, "ustm_eof": 0, "fd_inst_cls": 2,
        "dstm_incpt_B": req, "ustm_incpt_B": hdr + dl, "stm_incpt_B": req + hdr + dl,
    })


def test_large_download_from_nginx_is_byte_exact(stack, docroot, tmp_path):
    want = hashlib.sha256((docroot / "big.bin").read_bytes()).hexdigest()
    dest = tmp_path / "big.out"
    curl("-o", str(dest), f"http://127.0.0.1:{stack.port('http')}/big.bin", timeout=300)
    assert os.path.getsize(dest) == BIG_MB << 20
    with open(dest, "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == want


def test_large_download_then_server_close_drains_to_the_client(stack, peer):
    n = BIG_MB << 20
    peer.mode = f"source:{n}"
    base = stack.engine.counters()
    c = connect(stack.port("peer"), timeout=60)
    port = c.getsockname()[1]
    got = recv_all(c)
    c.close()
    assert len(got) == n
    assert hashlib.sha256(got).digest() == hashlib.sha256(pattern(n, seed=7)).digest()
    # The origin closed right after its last byte: everything still reached the client.
    assert stack.engine.wait_access(port)["records"] == ["FD/EOF/UP", "FD/PEER/DOWN"]
    stack.engine.wait_counters(base, {"ustm_eof": 1, "dstm_eof": 0, "ustm_incpt_B": n, "stm_cls": 1})


def test_large_upload_is_byte_exact(stack, peer):
    n = BIG_MB << 20
    peer.mode = "sink"
    data = pattern(n, seed=3)
    c = connect(stack.port("peer"), timeout=60)
    c.sendall(n.to_bytes(8, "big"))
    c.sendall(data)
    digest = recv_exact(c, 32)
    c.close()
    assert digest == hashlib.sha256(data).digest()
    wait_for(lambda: peer.results, what="sink result")
    assert peer.results[0] == (n, hashlib.sha256(data).hexdigest())


def test_many_concurrent_flows(stack, peer):
    flows = 300
    base = stack.engine.counters()
    socks = [connect(stack.port("peer")) for _ in range(flows)]
    # A plain first byte: 0x16 would make dovsim hand the flow over as TLS.
    payloads = [b"F" + os.urandom(16383) for _ in range(flows)]
    for s, p in zip(socks, payloads):
        s.sendall(p)
    for i, (s, p) in enumerate(zip(socks, payloads)):
        assert recv_exact(s, len(p)) == p, f"flow {i}"
    for s in socks:
        s.close()
    stack.engine.wait_counters(base, {
        "fd_rx": 2 * flows, "stm_open": flows, "stm_cls": flows, "plain": flows, "ssl": 0, "dstm_eof": flows,
        "dstm_incpt_B": 16384 * flows, "ustm_incpt_B": 16384 * flows,
    }, timeout=60)


def test_parallel_bulk_transfers_stay_separate(stack, peer):
    # Several large flows at once across both workers; each must get exactly its own bytes.
    peer.mode = "echo"
    n, flows, errors = 8 << 20, 8, []

    def one(i):
        try:
            data = pattern(n, seed=100 + i)
            s = connect(stack.port("peer"), timeout=60)
            t = threading.Thread(target=s.sendall, args=(data,))
            t.start()
            got = recv_exact(s, n)
            t.join()
            s.close()
            if got != data:
                errors.append(i)
        except OSError as e:
            errors.append((i, e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(flows)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
