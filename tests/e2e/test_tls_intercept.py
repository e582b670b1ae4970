"""Interception of real TLS traffic: the client talks to the origin through
both TLS legs, sees a certificate from the gateway CA that copies the
server's identity, and every byte arrives unchanged in both directions."""

import hashlib
import os

import pytest

import tlslib
from conftest import BIG_MB, SANITIZED
from e2elib import pattern
from tlslib import CERT_VERIFY, CLIENT_LATENCY, CLIENT_VERSION, INTERCEPT_STATE, PINNING_STATE, SERVER_LATENCY
from tlslib import SERVER_VERSION, SSL_ERROR, TlsClient, cert_info, client_ctx, curl

ECHO_MB = 16 if SANITIZED else 64


@pytest.fixture
def main_stack(make_tls_stack, tls_env):
    return make_tls_stack({"main": tls_env.nginx.origin("main")})


def test_client_sees_the_servers_identity_signed_by_the_gateway_ca(main_stack, tls_env):
    env, stack = tls_env, main_stack
    base = stack.engine.counters()
    with TlsClient(stack.port("main"), client_ctx(env.gateway["ca_cert"])) as c:
        seen = cert_info(c.der)
        status, body = c.http_get("/index.html?t=identity")
        info = c.info()
    origin = cert_info(tlslib.pem_to_der(env.pki.origin_cert))
    gateway = cert_info(tlslib.pem_to_der(env.gateway["ca_cert"]))
    assert seen["issuer"] == gateway["subject"]
    assert seen["subject"] == origin["subject"]
    assert seen["names"] == origin["names"] == ["DNS:localhost", "DNS:origin.e2e.test", "IP Address:127.0.0.1"]
    assert status == 200 and body == open(os.path.join(env.docroot, "index.html"), "rb").read()

    # Both legs carried the same version; the server side saw our SNI.
    srv = env.nginx.record("t=identity")
    assert srv["protocol"] == info["version"] and srv["sni"] == "localhost"

    m = tlslib.cmsg_of(stack, c.client_port)
    assert m[INTERCEPT_STATE] == 1 and m[CERT_VERIFY] == 1 and m[PINNING_STATE] == 0
    assert m[SERVER_VERSION] == m[CLIENT_VERSION] == info["version"]
    assert m[SERVER_LATENCY] >= 0 and m[CLIENT_LATENCY] >= 0
    assert SSL_ERROR not in m

    rec = tlslib.access_of(stack, c.client_port)
    assert not rec["passthrough"]
    assert rec["ssl"] == [f"{info['version']}:-", f"{info['version']}:localhost"]
    stack.engine.wait_counters(base, {"ssl": 1, "ussl_new": 1, "dssl_new": 1, "ussl_clsd": 1, "dssl_clsd": 1,
                                      "stm_incpt": 1, "stm_byp": 0, "ussl_err": 0, "dssl_err": 0, "stm_cls": 1})


@pytest.mark.parametrize("http2", [False, True], ids=["http1.1", "h2"])
def test_curl_downloads_byte_for_byte(main_stack, tls_env, tmp_path, http2):
    env, stack = tls_env, main_stack
    port = stack.port("main")
    out = tmp_path / "big.out"
    proto = ["--http2"] if http2 else ["--http1.1"]
    tag = f"t=curl-{'h2' if http2 else 'h1'}"
    local, p = curl("--cacert", env.gateway["ca_cert"], "--resolve", f"localhost:{port}:127.0.0.1", *proto,
                    "-o", str(out), "-w", "%{http_version} %{ssl_verify_result}",
                    f"https://localhost:{port}/big.bin?{tag}")
    assert p.returncode == 0, p.stderr.decode()
    version, verify = p.stdout.decode().split()
    assert version == ("2" if http2 else "1.1") and verify == "0"
    assert out.stat().st_size == BIG_MB << 20
    assert tlslib.sha256_file(out) == tlslib.sha256_file(os.path.join(env.docroot, "big.bin"))
    srv = env.nginx.record(tag)
    # The server chose the application protocol the client leg then selected.
    assert srv["alpn"] == ("h2" if http2 else "http/1.1")
    assert tlslib.cmsg_of(stack, local)[INTERCEPT_STATE] == 1


def test_nghttp_fetches_over_intercepted_h2(main_stack, tls_env):
    env, stack = tls_env, main_stack
    port = stack.port("main")
    p = tlslib.run(["nghttp", "-s", f"https://localhost:{port}/index.html?t=nghttp"], timeout=60, check=False)
    assert p.returncode == 0, p.stderr.decode()
    srv = env.nginx.record("t=nghttp")
    assert srv["alpn"] == "h2" and srv["http"] == "HTTP/2.0" and srv["status"] == "200"
    # nghttp prints its statistics, not the body, with -s; fetch the body too.
    p = tlslib.run(["nghttp", f"https://localhost:{port}/index.html"], timeout=60)
    assert p.stdout == open(os.path.join(env.docroot, "index.html"), "rb").read()


def test_s_client_verifies_the_forged_chain(main_stack, tls_env):
    env, stack = tls_env, main_stack
    port = stack.port("main")
    local, text = tlslib.s_client(port, "-servername", "localhost", "-CAfile", env.gateway["ca_cert"],
                                  "-verify_return_error", "-ign_eof",
                                  stdin=b"GET /index.html?t=sclient HTTP/1.1\r\nHost: localhost\r\n"
                                        b"Connection: close\r\n\r\n")
    s = tlslib.s_client_summary(text)
    assert s["verify"] == "0", text
    assert "Velkagate Trusted CA" in s["issuer"]
    assert open(os.path.join(env.docroot, "index.html"), "rb").read().decode() in text
    assert env.nginx.record("t=sclient")["status"] == "200"


@pytest.mark.parametrize("size", [1, 1000, ECHO_MB << 20], ids=["1B", "1kB", "large"])
def test_bytes_equal_both_ways(make_tls_stack, tls_env, tls_echo, size):
    env = tls_env
    peer = tls_echo()
    stack = make_tls_stack({"echo": peer.origin})
    data = pattern(size, seed=size)
    base = stack.engine.counters()
    with TlsClient(stack.port("echo"), client_ctx(env.gateway["ca_cert"])) as c:
        got, digest = tlslib.tls_exchange(c.s, data, size)
        port, info = c.client_port, c.info()
    assert got == size and digest == hashlib.sha256(data).hexdigest(), f"origin: {peer.errors}"
    assert peer.sessions[-1]["version"] == info["version"]
    assert tlslib.cmsg_of(stack, port)[INTERCEPT_STATE] == 1
    assert not tlslib.access_of(stack, port)["passthrough"]
    # The clear text went through the engine once each way.
    stack.engine.wait_counters(base, {"dstm_incpt_B": size, "ustm_incpt_B": size, "stm_cls": 1})
