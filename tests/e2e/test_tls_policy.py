"""Decryption policy and service memory: clients and servers that cannot be
intercepted are remembered and passed through, untrusted servers are shown
to the client as untrusted (or shut down with "Fail-Close"), and flows
without a policy are left alone."""

import socket
import ssl

import pytest

import tlslib
from tlslib import CERT_VERIFY, INTERCEPT_STATE, PINNING_STATE, SSL_ERROR, TlsClient, cert_info, client_ctx

JA3 = "0123456789abcdef0123456789abcdef"


def refused_handshake(port, ctx, sni="localhost"):
    """A handshake the client gives up on; returns its client port."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    client_port = raw.getsockname()[1]
    with pytest.raises((ssl.SSLError, OSError)):
        s = ctx.wrap_socket(raw, server_hostname=sni)
        # TLS 1.3: a server's refusal may only show at the first read.
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        if not s.recv(1):
            raise ConnectionError("closed")
    raw.close()
    return client_port


def test_client_rejecting_the_forged_certificate_is_passed_through_next(make_tls_stack, tls_env):
    env = tls_env
    stack = make_tls_stack({"main": env.nginx.origin("main")})
    base = stack.engine.counters()
    # This client trusts the origin's CA only, not the gateway's.
    own_ca = client_ctx(env.test_ca["ca"])
    first = refused_handshake(stack.port("main"), own_ca)
    m = tlslib.cmsg_of(stack, first)
    assert m[INTERCEPT_STATE] == 1 and m[SSL_ERROR] == "client-side protocol errors"

    with TlsClient(stack.port("main"), own_ca) as c:
        assert c.der == tlslib.pem_to_der(env.pki.origin_cert)  # the server's own certificate
        status, _ = c.http_get("/index.html?t=pinned")
        port = c.client_port
    assert status == 200
    m = tlslib.cmsg_of(stack, port)
    assert m[INTERCEPT_STATE] == 0 and m[PINNING_STATE] == 1
    assert tlslib.access_of(stack, port)["passthrough"]
    stack.engine.wait_counters(base, {"stm_cls": 2, "stm_byp": 1, "ssl_pinning": 1})

    # Another application of the same client (another offer) is intercepted.
    with TlsClient(stack.port("main"), client_ctx(env.gateway["ca_cert"], alpn=["http/1.1"])) as c:
        assert "Velkagate Trusted CA" in cert_info(c.der)["issuer"]


@pytest.mark.parametrize("bypass", [0, 1], ids=["intercepted", "bypassed"])
def test_root_not_installed_on_a_known_non_pinning_application(make_tls_stack, tls_env, bypass):
    """DOV's JA3 fingerprint names an application known not to pin: its
    rejection means the gateway CA is not installed there, which the profile
    decides whether to bypass."""
    env = tls_env
    stack = make_tls_stack({"main": env.nginx.origin("main")},
                           profiles={1: {"dynamic_bypass": {"trusted_root_cert_is_not_installed_on_client": bypass}}},
                           ja3=[(1, JA3, 0, 1)], dovsim_extra=["--tlv", f"55=text:{JA3}"])
    base = stack.engine.counters()
    own_ca = client_ctx(env.test_ca["ca"])
    first = refused_handshake(stack.port("main"), own_ca)
    # The engine learns of the refusal only when its worker reads the
    # client's alert, which may come after the next flow's ClientHello on
    # another worker; the returned control message says it has.
    assert tlslib.cmsg_of(stack, first)[INTERCEPT_STATE] == 1
    if bypass:
        with TlsClient(stack.port("main"), own_ca) as c:
            assert c.der == tlslib.pem_to_der(env.pki.origin_cert)
            port = c.client_port
        assert tlslib.cmsg_of(stack, port)[INTERCEPT_STATE] == 0
    else:
        port = refused_handshake(stack.port("main"), own_ca)
        assert tlslib.cmsg_of(stack, port)[INTERCEPT_STATE] == 1
    # A JA3 policy saying "not pinning" reports pinning state 0 and counts.
    assert tlslib.cmsg_of(stack, port)[PINNING_STATE] == 0
    stack.engine.wait_counters(base, {"stm_cls": 2, "app_no_pinning": 2})


@pytest.mark.parametrize("ask", ["-Verify", "-verify"], ids=["required", "optional"])
def test_server_asking_for_a_client_certificate_is_remembered(make_tls_stack, tls_env, s_server, ask):
    env = tls_env
    srv = s_server([ask, "1", "-CAfile", env.test_ca["ca"], "-www"])
    stack = make_tls_stack({"mauth": srv.origin})
    base = stack.engine.counters()
    pki = env.pki
    args = ["-servername", "localhost", "-CAfile", env.test_ca["ca"], "-cert", pki.client_cert, "-key",
            pki.client_key, "-ign_eof"]
    get = b"GET / HTTP/1.0\r\n\r\n"
    # First flow: the engine answers the request without a certificate.
    first, _ = tlslib.s_client(stack.port("mauth"), *args, stdin=get)
    assert tlslib.cmsg_of(stack, first)[INTERCEPT_STATE] == 1
    # Then the flow goes through untouched, client certificate and all.
    port, text = tlslib.s_client(stack.port("mauth"), *args, stdin=get)
    s = tlslib.s_client_summary(text)
    assert s["verify"] == "0" and "vrx e2e test CA" in s["issuer"], text
    assert "HTTP/1.0 200 ok" in text
    assert tlslib.cmsg_of(stack, port)[INTERCEPT_STATE] == 0
    stack.engine.wait_counters(base, {"stm_cls": 2, "ssl_mauth": 1})


def test_untrusted_server_is_forged_with_the_untrusted_ca(make_tls_stack, tls_env):
    env = tls_env
    lax = {"certificate_checks": {"approach": {"issuer": 0}}}
    stack = make_tls_stack({"rogue": env.nginx.origin("rogue")},
                           policies={1: {"decryption": 1}, 2: {"decryption": 2}},
                           profiles={1: tlslib.DEFAULT_PROFILE, 2: lax})
    base = stack.engine.counters()
    untrusted = cert_info(tlslib.pem_to_der(env.gateway["untrusted_cert"]))
    with TlsClient(stack.port("rogue"), client_ctx(verify=False)) as c:
        seen = cert_info(c.der)
        status, _ = c.http_get("/index.html?t=rogue")
        port = c.client_port
    assert seen["issuer"] == untrusted["subject"]
    assert seen["subject"] == cert_info(tlslib.pem_to_der(env.pki.rogue_cert))["subject"]
    assert status == 200
    m = tlslib.cmsg_of(stack, port)
    assert m[INTERCEPT_STATE] == 1 and m[CERT_VERIFY] == 0
    stack.engine.wait_counters(base, {"ssl_fk_crt": 1, "stm_cls": 1})
    # Every later flow too: the engine's own session with that server (TLS
    # 1.3 hands it over after the handshake) must not make it pass as valid.
    with TlsClient(stack.port("rogue"), client_ctx(verify=False)) as c:
        assert cert_info(c.der)["issuer"] == untrusted["subject"], "second flow to an untrusted server"
    # A client that trusts the gateway sees the failure too.
    refused_handshake(stack.port("rogue"), client_ctx(env.gateway["ca_cert"]))

    # A profile that allows untrusted issuers has it signed by the trusted CA.
    other = tlslib.add_dovsim(stack, {"rogue": env.nginx.origin("rogue")}, ["--policy-id", "2"])
    with TlsClient(other.ports["rogue"], client_ctx(env.gateway["ca_cert"])) as c:
        status, _ = c.http_get("/index.html?t=rogue-lax")
        port = c.client_port
    assert status == 200
    assert tlslib.cmsg_of(stack, port)[CERT_VERIFY] == 1


def test_fail_close_shuts_an_untrusted_server_down(make_tls_stack, tls_env):
    env = tls_env
    stack = make_tls_stack({"rogue": env.nginx.origin("rogue"), "main": env.nginx.origin("main")},
                           profiles={1: {"certificate_checks": {"fail_action": "Fail-Close"}}})
    base = stack.engine.counters()
    port = refused_handshake(stack.port("rogue"), client_ctx(verify=False))
    assert tlslib.cmsg_of(stack, port)[CERT_VERIFY] == 0
    stack.engine.wait_counters(base, {"ssl_fk_crt": 1, "stm_cls": 1, "stm_incpt": 0, "stm_byp": 0})
    # A trusted server under the same policy is intercepted as usual.
    with TlsClient(stack.port("main"), client_ctx(env.gateway["ca_cert"])) as c:
        assert c.http_get("/index.html?t=open")[0] == 200


def test_flows_without_a_policy_pass_through(make_tls_stack, tls_env):
    env = tls_env
    stack = make_tls_stack({"main": env.nginx.origin("main")}, policy_id=999,
                           policies={1: {"decryption": 1}, 2: {"decryption": 77}})
    own_ca = client_ctx(env.test_ca["ca"])
    for sim in (stack.dovsim, tlslib.add_dovsim(stack, {"main": env.nginx.origin("main")}, ["--policy-id", "2"])):
        # No security policy row (999), and a row naming no profile (2).
        with TlsClient(sim.ports["main"], own_ca) as c:
            assert c.der == tlslib.pem_to_der(env.pki.origin_cert)
            port = c.client_port
        assert tlslib.cmsg_of(stack, port)[INTERCEPT_STATE] == 0
        assert tlslib.access_of(stack, port)["passthrough"]
    log = stack.engine.log()
    assert "Failed to get intercept parameter of policy 999." in log
    assert "Failed to get decryption parameter of profile 77." in log
