"""Session reuse on both legs: toward the client by session ID and by ticket
(ticket keys rotate at wall-clock multiples of a short period here, and a
ticket stays readable for one rotation but not two), toward the server from
the engine's own session cache."""

import pytest

import tlslib

GET = b"GET /index.html?t=%s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
# Seconds between ticket-key rotations in these tests: each step must fall
# in its own period, which leaves it 4 s (and the engine's rotation timer
# 2.5 s of lateness) on a loaded machine.
PERIOD = 10


def s_get(stack, tag, *args):
    port, text = tlslib.s_client(stack.port("main"), "-servername", "localhost", "-CAfile",
                                 stack.tls_env.gateway["ca_cert"], "-ign_eof", *args, stdin=GET % tag.encode())
    s = tlslib.s_client_summary(text)
    assert s["verify"] == "0" and "200 OK" in text, text
    return port, s


@pytest.mark.parametrize("args,counter", [
    (["-tls1_2", "-no_ticket"], "dsess_hitn"),
    (["-tls1_2"], "dtkt_reuse"),
    (["-tls1_3"], "dtkt_reuse"),
], ids=["tls12-session-id", "tls12-ticket", "tls13-ticket"])
def test_client_leg_resumes(make_tls_stack, tls_env, tmp_path, args, counter):
    stack = make_tls_stack({"main": tls_env.nginx.origin("main")})
    sess = str(tmp_path / "sess.pem")
    base = stack.engine.counters()
    _, first = s_get(stack, "res-1", *args, "-sess_out", sess)
    assert first["new"]
    _, again = s_get(stack, "res-2", *args, "-sess_in", sess)
    assert again["reused"] and again["protocol"] == first["protocol"]
    stack.engine.wait_counters(base, {"stm_cls": 2})
    # (A TLS 1.3 client whose key share the engine does not take offers its
    # ticket twice, once per ClientHello.) Waited for: the TLS counters are
    # published by a timer of their own.
    tlslib.wait_for(lambda: stack.engine.counters().get(counter, 0) - base.get(counter, 0) >= 1,
                    what=f"{counter} counted")


def test_ticket_survives_one_rotation_not_two(make_tls_stack, tls_env, tmp_path):
    stack = make_tls_stack({"main": tls_env.nginx.origin("main")},
                           overrides={("ssl", "stek_rotation_time"): PERIOD})
    sess = str(tmp_path / "sess.pem")
    lo, hi = PERIOD * 0.25, PERIOD * 0.6  # well away from the rotation instants

    base = stack.engine.counters()
    k = tlslib.wait_phase(PERIOD, lo, hi)
    _, first = s_get(stack, "rot-0", "-tls1_2", "-sess_out", sess)
    assert first["new"]

    assert wait_period(k + 1, lo, hi)
    _, one = s_get(stack, "rot-1", "-tls1_2", "-sess_in", sess)
    assert one["reused"]  # the key is now the previous one: still accepted
    stack.engine.wait_counters(base, {"dtkt_reuse": 1, "dtkt_notfnd": 0, "stm_cls": 2})

    assert wait_period(k + 2, lo, hi)
    _, two = s_get(stack, "rot-2", "-tls1_2", "-sess_in", sess)
    assert two["new"] and not two["reused"]  # its key is gone: full handshake
    stack.engine.wait_counters(base, {"dtkt_reuse": 1, "dtkt_notfnd": 1, "stm_cls": 3})


def wait_period(k, lo, hi):
    while True:
        now = tlslib.wait_phase(PERIOD, lo, hi)
        if now >= k:
            return now == k
        tlslib.time.sleep(hi - lo)


def test_server_leg_reuses_the_engines_session(make_tls_stack, tls_env):
    stack = make_tls_stack({"main": tls_env.nginx.origin("main")})
    base = stack.engine.counters()
    # Two independent clients: the second one's server leg resumes the
    # session the first flow left in the upstream cache.
    s_get(stack, "up-1", "-tls1_2")
    s_get(stack, "up-2", "-tls1_2")
    assert tls_env.nginx.record("t=up-1")["reused"] == "."
    assert tls_env.nginx.record("t=up-2")["reused"] == "r"
    stack.engine.wait_counters(base, {"stm_cls": 2, "usess_hitn": 1, "usess_query": 2})
