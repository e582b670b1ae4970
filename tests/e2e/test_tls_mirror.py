"""The server-side leg offers what the client offered (versions, cipher
suites, SNI, ALPN) and the client-side leg takes what the server chose. The
nginx origin logs its side of each handshake, s_client and Python's ssl
show the client's."""

import socket
import ssl

import pytest

import tlslib
from tlslib import CLIENT_VERSION, INTERCEPT_STATE, SERVER_VERSION, SSL_ERROR, TlsClient, client_ctx

GET = b"GET /index.html?t=%s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


def s_get(stack, name, tag, *args):
    port, text = tlslib.s_client(stack.port(name), "-CAfile", stack.tls_env.gateway["ca_cert"], "-ign_eof",
                                 *args, stdin=GET % tag.encode())
    return port, tlslib.s_client_summary(text), text


@pytest.mark.parametrize("server,client_args,version", [
    ("tls12", [], "TLSv1.2"),           # a TLS 1.3 client and a TLS 1.2-only server
    ("main", [], "TLSv1.3"),
    ("main", ["-tls1_2"], "TLSv1.2"),   # the client's own bound reaches the server
], ids=["server-tls12", "both-tls13", "client-tls12"])
def test_version_is_the_servers_on_both_legs(make_tls_stack, tls_env, server, client_args, version):
    stack = make_tls_stack({server: tls_env.nginx.origin(server)})
    tag = f"ver-{server}-{len(client_args)}"
    port, s, text = s_get(stack, server, tag, "-servername", "localhost", *client_args)
    assert s["protocol"] == version and s["verify"] == "0", text
    assert tls_env.nginx.record(tag)["protocol"] == version
    m = tlslib.cmsg_of(stack, port)
    assert m[SERVER_VERSION] == m[CLIENT_VERSION] == version


def test_cipher_suites_and_sni_are_mirrored(make_tls_stack, tls_env):
    stack = make_tls_stack({"main": tls_env.nginx.origin("main")})
    offer = ["ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-SHA256"]
    port, s, text = s_get(stack, "main", "ciph", "-tls1_2", "-cipher", ":".join(offer),
                          "-servername", "origin.e2e.test")
    assert s["verify"] == "0", text
    srv = tls_env.nginx.record("t=ciph")
    # The server saw exactly the client's suites (OpenSSL's renegotiation
    # signalling value aside), chose one of them, and so did the client leg.
    assert [c for c in srv["ciphers"].split(":") if "SCSV" not in c] == offer
    assert srv["cipher"] in offer and s["cipher"] in offer
    assert srv["sni"] == "origin.e2e.test"
    rec = tlslib.access_of(stack, port)
    assert rec["ssl"] == ["TLSv1.2:-", "TLSv1.2:origin.e2e.test"]


def test_no_sni_reaches_the_server_as_none(make_tls_stack, tls_env):
    stack = make_tls_stack({"main": tls_env.nginx.origin("main")})
    port, s, text = s_get(stack, "main", "nosni", "-noservername")
    # Without a name the client cannot check the host; the chain still verifies.
    assert s["verify"] == "0", text
    assert tls_env.nginx.record("t=nosni")["sni"] in ("", "-")
    v = s["protocol"]
    assert tlslib.access_of(stack, port)["ssl"] == [f"{v}:-", f"{v}:-"]


def test_alpn(make_tls_stack, tls_env, s_server):
    """ "h2" chosen by the server and offered by the client is selected on the
    client leg; a server that chose none leaves the client leg without ALPN;
    a profile without HTTP/2 offers the server no ALPN at all."""
    plain = s_server(["-www"])  # answers without ALPN
    h11 = s_server(["-www", "-alpn", "http/1.1"])
    nginx = tls_env.nginx
    stack = make_tls_stack({"main": nginx.origin("main"), "tls12": nginx.origin("tls12"),
                            "plain": plain.origin, "h11": h11.origin},
                           policies={1: {"decryption": 1}, 2: {"decryption": 2}},
                           profiles={1: {"protocol_version": {"allow_http2": 1}},
                                     2: {"protocol_version": {"allow_http2": 0}}})
    offer = ["-alpn", "h2,http/1.1", "-servername", "localhost"]

    # (The request line is no HTTP/2: the server answers nothing, which is
    # enough here; test_tls_intercept fetches over HTTP/2.)
    _, s, text = s_get(stack, "main", "alpn-h2", *offer)
    assert s["alpn"] == "h2", text

    # nginx without HTTP/2 picks http/1.1 from the same offer.
    _, s, text = s_get(stack, "tls12", "alpn-h11", *offer)
    assert s["alpn"] == "http/1.1", text
    assert nginx.record("t=alpn-h11")["alpn"] == "http/1.1"

    _, s, text = s_get(stack, "h11", "alpn-s", *offer)
    assert s["alpn"] == "http/1.1", text

    _, s, text = s_get(stack, "plain", "alpn-none", *offer)
    assert s["no_alpn"] and s["alpn"] is None, text

    # Policy 2: HTTP/2 not allowed, so no ALPN goes to the server.
    other = tlslib.add_dovsim(stack, {"main": nginx.origin("main")}, ["--policy-id", "2"])
    port, text = tlslib.s_client(other.ports["main"], "-CAfile", tls_env.gateway["ca_cert"], "-ign_eof", *offer,
                                 stdin=GET % b"alpn-off")
    s = tlslib.s_client_summary(text)
    assert s["verify"] == "0" and s["no_alpn"], text
    assert nginx.record("t=alpn-off")["alpn"] in ("", "-")


def test_version_bounds_of_the_decryption_profile(make_tls_stack, tls_env):
    nginx = tls_env.nginx
    bounded = {"protocol_version": {"mirror_client": 0, "min": "tls12", "max": "tls12", "allow_http2": 1}}
    only13 = {"protocol_version": {"mirror_client": 0, "min": "tls13", "max": "tls13"}}
    stack = make_tls_stack({"main": nginx.origin("main")}, policy_id=3,
                           policies={3: {"decryption": 3}, 4: {"decryption": 4}},
                           profiles={3: bounded, 4: only13})
    # A TLS 1.3 client is held to TLS 1.2 on both legs.
    with TlsClient(stack.port("main"), client_ctx(tls_env.gateway["ca_cert"])) as c:
        assert c.info()["version"] == "TLSv1.2"
        status, _ = c.http_get("/index.html?t=bound12")
        port = c.client_port
    assert status == 200
    assert nginx.record("t=bound12")["protocol"] == "TLSv1.2"
    assert tlslib.cmsg_of(stack, port)[SERVER_VERSION] == "TLSv1.2"

    # TLS 1.3 only: the server leg is TLS 1.3 even though the client offers
    # at most TLS 1.2, and the client leg then cannot agree with the client.
    other = tlslib.add_dovsim(stack, {"main": nginx.origin("main")}, ["--policy-id", "4"])
    raw = socket.create_connection(("127.0.0.1", other.ports["main"]), timeout=60)
    port = raw.getsockname()[1]
    ctx = client_ctx(tls_env.gateway["ca_cert"], max_version=ssl.TLSVersion.TLSv1_2)
    with pytest.raises((ssl.SSLError, OSError)):
        ctx.wrap_socket(raw, server_hostname="localhost")
    raw.close()
    m = tlslib.cmsg_of(stack, port)
    assert m[INTERCEPT_STATE] == 1 and m[SERVER_VERSION] == "TLSv1.3"
    assert m[SSL_ERROR] == "client-side protocol errors" and CLIENT_VERSION not in m
