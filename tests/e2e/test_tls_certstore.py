"""Certificate store mode: keyrings come from tools/certstore; when the store
is down, the health check fails once a second and after the fourth failure
new TLS flows pass through uninspected until the store answers again."""

import os
import re
import socket
import subprocess

import pytest

import e2elib
import tlslib
from e2elib import read_text, reserve_port, stop_process, wait_for
from tlslib import INTERCEPT_STATE, SSL_ERROR, TlsClient, client_ctx


class CertStore:
    """tools/certstore on the given port (0: the one it picked, read from its
    first line), with extra options such as a failure mode."""

    def __init__(self, workdir, ca, port, extra=()):
        self.binary = os.path.join(e2elib.build_dir(), "tools", "certstore", "certstore")
        self.workdir, self.ca, self.port, self.extra = workdir, ca, port, list(extra)
        self.proc = None

    def start(self):
        out = os.path.join(self.workdir, f"certstore.{self.port}.out")
        self._out = open(out, "ab")
        mark = os.path.getsize(out)
        self.proc = subprocess.Popen([self.binary, "--ca", self.ca, "--port", str(self.port), "-k", "ec", *self.extra],
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=subprocess.STDOUT)
        # A restart appends to the same file: only this start's lines count.
        wait_for(lambda: "certstore listening on" in read_text(out)[mark:] or self.proc.poll() is not None,
                 timeout=60, what="certstore")
        assert self.proc.poll() is None, read_text(out)[mark:]
        self.port = int(re.search(r"certstore listening on \S+:(\d+)", read_text(out)[mark:]).group(1))
        return self

    def stop(self):
        stop_process(self.proc)
        self._out.close()


@pytest.fixture
def store_ca(tmp_path):
    return e2elib.make_gateway_ca(str(tmp_path / "store-ca"), store=True)


def test_store_down_passes_new_flows_through(make_tls_stack, tls_env, store_ca, tmp_path):
    env = tls_env
    # The store comes back on the same port after a restart: a reserved one.
    reserved = reserve_port()
    port = reserved.port
    store = CertStore(str(tmp_path), store_ca["ca"], port).start()
    try:
        stack = make_tls_stack({"main": env.nginx.origin("main")}, overrides={
            ("key_keeper", "mode"): "store", ("key_keeper", "cert_store_host"): "127.0.0.1",
            ("key_keeper", "cert_store_port"): port})
        # The store's CA signs what the client sees.
        with TlsClient(stack.port("main"), client_ctx(store_ca["ca_cert"])) as c:
            assert c.http_get("/index.html?t=store-up")[0] == 200
            assert "Velkagate Store Trusted CA" in tlslib.cert_info(c.der)["issuer"]
        assert tlslib.cmsg_of(stack, c.client_port)[INTERCEPT_STATE] == 1

        store.stop()
        fails = "CertStore health check thread on fail: certstore is unavailable !!!"
        # Logged at the first failed check and again at the fourth, after
        # which new flows pass through.
        wait_for(lambda: stack.engine.log().count(fails) >= 2, timeout=60, what="four failed health checks")
        own_ca = client_ctx(env.test_ca["ca"])
        with TlsClient(stack.port("main"), own_ca) as c:
            assert c.der == tlslib.pem_to_der(env.pki.origin_cert)
            assert c.http_get("/index.html?t=store-down")[0] == 200
            down_port = c.client_port
        assert tlslib.cmsg_of(stack, down_port)[INTERCEPT_STATE] == 0
        assert tlslib.access_of(stack, down_port)["passthrough"]
        assert "CertStore is unavailable, PASSTHROUGH" in stack.engine.log()

        # One good health check ends it.
        store = CertStore(str(tmp_path), store_ca["ca"], port).start()
        ok = client_ctx(store_ca["ca_cert"])

        def intercepted():
            try:
                with TlsClient(stack.port("main"), ok) as c:
                    return c.http_get("/index.html?t=store-back")[0] == 200
            except (OSError, tlslib.ssl.SSLError):
                return False

        wait_for(intercepted, timeout=60, interval=0.5, what="interception after the store came back")
        back = "CertStore health check: certstore is available again after "
        wait_for(lambda: back in stack.engine.log(), timeout=60, what="the store's return in the log")
        # An outage of four checks or more: two lines for it, one for its end.
        log = stack.engine.log()
        assert log.count(fails) == 2 and log.count(back) == 1, log[-3000:]
    finally:
        store.stop()
        reserved.release()


@pytest.mark.parametrize("mode", ["hang-up", "silent", "refuses"])
def test_flow_without_a_keyring_is_the_key_keepers_failure(make_tls_stack, tls_env, store_ca, tmp_path, mode):
    """A flow the store gives no certificate for failed on neither side: its
    close record, its returned control message and the counters say the key
    keeper failed, not the client."""
    if mode == "refuses":
        # Healthy for the health check, 503 for every keyring request.
        store = CertStore(str(tmp_path), store_ca["ca"], 0, ["--status", "503"]).start()
        store.close = store.stop
    else:
        # There for the health check (it accepts) but gives no keyring:
        # "hang-up" closes every connection at once (the check reads its end
        # of file and passes; a keyring request fails), "silent" keeps them
        # open without a word (the request waits past the handshake time-out).
        store = e2elib.TcpPeer()
        store.mode = {"hang-up": "source:0", "silent": "silent"}[mode]
    try:
        stack = make_tls_stack({"main": tls_env.nginx.origin("main")}, overrides={
            ("key_keeper", "mode"): "store", ("key_keeper", "cert_store_host"): "127.0.0.1",
            # The silent store's case ends at this time-out, which must find
            # the server leg done even on a loaded machine.
            ("key_keeper", "cert_store_port"): store.port, ("ssl", "handshake_timeout_ms"): 5000})
        base = stack.engine.counters()
        raw = socket.create_connection(("127.0.0.1", stack.port("main")), timeout=60)
        port = raw.getsockname()[1]
        with pytest.raises((OSError, tlslib.ssl.SSLError)):
            with client_ctx(tls_env.test_ca["ca"]).wrap_socket(raw, server_hostname="localhost") as c:
                c.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                assert c.recv(1024)
        raw.close()

        rec = tlslib.access_of(stack, port)
        assert rec["records"] == ["KEYKEEPER/ERR/DOWN"], rec["line"]
        assert tlslib.cmsg_of(stack, port)[SSL_ERROR] == "key keeper failed"
        stack.engine.wait_counters(base, {"stm_cls": 1, "dstm_err": 0, "ustm_err": 0, "dssl_err": 0,
                                          "ssl_hs_tmo": 1 if mode == "silent" else 0})
        assert "Failed to create SSL downstream" in stack.engine.log()
    finally:
        store.close()
