"""What a new intercepted flow costs the engine: the kind of leaf forged for
each client with key_type "auto", the key-exchange groups (no
HelloRetryRequest for clients that lead with X25519), and flows that end,
normally or with a reset, without a SIGPIPE in the engine."""

import re
import socket
import ssl
import struct

import pytest

import tlslib
from tlslib import TlsClient, client_ctx, s_client


def leaf_of(text):
    """Key size s_client saw in the server's certificate, the group of the
    key exchange, and how many ServerHello messages came (two mean a
    HelloRetryRequest)."""
    bits = re.search(r"^Server public key is (\d+) bit", text, re.M)
    temp = re.search(r"^Server Temp Key: (.*)$", text, re.M)
    verify = re.search(r"Verify return code:\s*(\d+)", text)
    return {"bits": int(bits.group(1)) if bits else None, "temp_key": temp.group(1) if temp else None,
            "server_hellos": len(re.findall(r"^<<< .*Handshake.*, ServerHello$", text, re.M)),
            "verify": verify.group(1) if verify else None}


def rsa_origin_cert(env, d):
    """An RSA-2048 origin certificate from the test CA: a server that can
    serve a client accepting only RSA-signed TLS 1.2 suites (the engine offers
    the server the client's suites)."""
    key, csr, cert, ext = (str(d / n) for n in ("rsa.key", "rsa.csr", "rsa.pem", "rsa.ext"))
    tlslib.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    tlslib.openssl("x509", "-req", "-in", csr, "-CA", env.test_ca["ca"], "-CAkey", env.test_ca["ca_key"],
                   "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


@pytest.fixture
def auto_stack(make_tls_stack, tls_env, s_server, tmp_path):
    cert, key = rsa_origin_cert(tls_env, tmp_path)
    rsa = s_server(["-www"], cert, key)
    return make_tls_stack({"main": tls_env.nginx.origin("main"), "rsa": rsa.origin},
                          # "auto" keeps a pool of each kind; RSA keys are slow to make.
                          overrides={("key_keeper", "key_type"): "auto", ("key_keeper", "key_pool_size"): 2})


# (case, origin, s_client arguments, bits of the leaf's key: 256 for EC
# P-256, 2048 for RSA)
LEAF_CASES = [
    ("tls13 default client", "main", ["-tls1_3"], 256),
    ("tls13 rsa-only signatures", "main", ["-tls1_3", "-sigalgs", "rsa_pss_rsae_sha256:rsa_pkcs1_sha256"], 2048),
    ("tls12 default client", "main", ["-tls1_2"], 256),
    # Up to TLS 1.2 such a client offers only RSA-signed suites, which the
    # engine offers the server in turn: an RSA origin serves them.
    ("tls12 rsa-only signatures", "rsa", ["-tls1_2", "-sigalgs", "RSA+SHA256:RSA-PSS+SHA256"], 2048),
    ("tls12 rsa-only suites", "rsa", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], 2048),
    ("tls12 default client, rsa origin", "rsa", ["-tls1_2"], 256),
]


def test_auto_key_type_forges_the_leaf_each_client_accepts(auto_stack, tls_env):
    env, stack = tls_env, auto_stack
    base = stack.engine.counters()
    for case, origin, args, bits in LEAF_CASES:
        _, text = s_client(stack.port(origin), "-servername", "localhost", "-CAfile", env.gateway["ca_cert"],
                           "-verify_return_error", *args)
        seen = leaf_of(text)
        assert seen["bits"] == bits, f"{case}: {text[-2000:]}"
        assert seen["verify"] == "0", f"{case}: {text[-2000:]}"
    # One keyring of each kind per origin certificate; the other clients
    # were served from the cache.
    stack.engine.wait_counters(base, {"kyr_new": 4, "kyr_ask": len(LEAF_CASES), "dssl_err": 0})


def test_auto_key_type_serves_python_clients_of_both_kinds(auto_stack, tls_env):
    """Python's ssl with OpenSSL's defaults, and the same client limited to
    an RSA-signed TLS 1.2 suite, both complete a request through the engine."""
    env, stack = tls_env, auto_stack
    for origin, ciphers, key_type in (("main", None, "id-ecPublicKey"),
                                      ("rsa", "ECDHE-RSA-AES128-GCM-SHA256", "rsaEncryption")):
        ctx = client_ctx(env.gateway["ca_cert"], max_version=ssl.TLSVersion.TLSv1_2 if ciphers else None, ciphers=ciphers)
        with TlsClient(stack.port(origin), ctx) as c:
            status, _ = c.http_get("/")
            der = c.der
        assert status == 200
        text = tlslib.run(["openssl", "x509", "-inform", "DER", "-noout", "-text"], input=der).stdout.decode()
        assert f"Public Key Algorithm: {key_type}" in text


# ssl_groups as shipped, then empty (the client leg accepts prime256v1 alone):
# the second proves the check can see a HelloRetryRequest.
@pytest.mark.parametrize("groups,server_hellos,temp_key", [
    (None, 1, "X25519"),
    ("", 2, "ECDH, prime256v1"),
], ids=["shipped-groups", "single-curve"])
def test_tls13_x25519_key_share_needs_no_hello_retry(make_tls_stack, tls_env, groups, server_hellos, temp_key):
    env = tls_env
    overrides = {} if groups is None else {("ssl", "ssl_groups"): groups}
    stack = make_tls_stack({"main": env.nginx.origin("main")}, overrides=overrides)
    _, text = s_client(stack.port("main"), "-tls1_3", "-msg", "-groups", "X25519:P-256", "-servername", "localhost",
                       "-CAfile", env.gateway["ca_cert"], "-verify_return_error")
    seen = leaf_of(text)
    assert seen["verify"] == "0", text[-2000:]
    assert seen["server_hellos"] == server_hellos, text[-3000:]
    assert seen["temp_key"].startswith(temp_key), seen


def reset_after(sock, first_bytes, recv):
    """Reads at least first_bytes, then closes with a reset (SO_LINGER 0)
    while the engine still has data to send this way."""
    got = 0
    while got < first_bytes:
        b = recv(1 << 16)
        assert b, f"closed after {got} bytes"
        got += len(b)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def test_flows_that_end_or_reset_raise_no_sigpipe(make_tls_stack, tls_env, peer):
    env = tls_env
    stack = make_tls_stack({"main": env.nginx.origin("main"), "plain": f"127.0.0.1:{peer.port}"})
    base = stack.engine.counters()
    port = stack.port("main")

    # Intercepted flows closed the usual way.
    for i in range(3):
        _, p = tlslib.curl("--cacert", env.gateway["ca_cert"], "--resolve", f"localhost:{port}:127.0.0.1",
                           "-o", "/dev/null", f"https://localhost:{port}/index.html?t=sigpipe-{i}", timeout=60)
        assert p.returncode == 0, p.stderr.decode()

    # Intercepted flows whose client hangs up right after the response
    # without a close notification, as load generators do.
    for i in range(3):
        with TlsClient(port, client_ctx(env.gateway["ca_cert"])) as c:
            status, _ = c.http_get(f"/index.html?t=sigpipe-hangup-{i}")
            assert status == 200

    # A plain flow whose client resets while the origin still sends.
    peer.mode = "source:" + str(64 << 20)
    with socket.create_connection(("127.0.0.1", stack.port("plain")), timeout=60) as s:
        s.sendall(b"x")  # a first byte that is no TLS record: a plain flow
        reset_after(s, 1 << 20, s.recv)

    stack.engine.wait_counters(base, {"stm_cls": 7}, timeout=60)
    assert stack.engine.counters()["SIGPIPE"] == base["SIGPIPE"]


def test_request_sent_with_the_clients_finished_is_answered(make_tls_stack, tls_env):
    """A TLS 1.3 client's Finished and its first request in one segment: the
    engine reads the client leg ahead from its handshake on, so the request
    arrives in the same socket read as the Finished and no readiness of the
    socket shows it afterwards; it must be relayed all the same."""
    env = tls_env
    stack = make_tls_stack({"main": env.nginx.origin("main")})
    ctx = client_ctx(env.gateway["ca_cert"], min_version=ssl.TLSVersion.TLSv1_3)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with socket.create_connection(("127.0.0.1", stack.port("main")), timeout=60) as sock:
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                data = sock.recv(65536)
                assert data, "the engine closed the connection during the handshake"
                incoming.write(data)
        tls.write(b"GET /index.html?t=with-finished HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        sock.sendall(outgoing.read())  # the Finished and the request together
        response = b""
        while True:
            try:
                chunk = tls.read(65536)
                if not chunk:  # the engine's close notification
                    break
                response += chunk
                continue
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                break
            data = sock.recv(65536)
            if not data:
                break
            incoming.write(data)
    assert response.startswith(b"HTTP/1.1 200"), response[:200]
    assert response.endswith(open(f"{env.docroot}/index.html", "rb").read())
    assert env.nginx.record("t=with-finished")["protocol"] == "TLSv1.3"
