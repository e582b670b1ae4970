"""The "HTTP2" plugin through the real engine: curl, nghttp, h2load and a
Python h2 client, through intercepted TLS with ALPN h2 and as h2c (prior
knowledge) on plain flows, to nginx and a Python h2 origin. The engine is
vrx_http_e2e, whose two test business plugins (the ones the HTTP/1 tests use,
unchanged) act as the request's "x-test" field asks and journal every event
they see."""

import gzip
import hashlib
import os
import re
import socket
import time

import h2.events
import pytest

import e2elib
import tlslib
from e2elib import pattern, wait_for
from h2origin import GZIP_TEXT, TEXT, H2Client, H2Origin
from test_http1 import FULL_ORDER, Journal, collapse


@pytest.fixture(autouse=True)
def test_engine(monkeypatch):
    monkeypatch.setattr(e2elib, "ENGINE_BINARY", ("plugin", "protocol", "http", "vrx_http_e2e"))


@pytest.fixture(scope="module")
def h2c_origin():
    o = H2Origin()
    yield o
    o.close()


@pytest.fixture(scope="module")
def h2tls_origin(tls_env):
    o = H2Origin(tls_env.pki.origin_cert, tls_env.pki.origin_key)
    yield o
    o.close()


@pytest.fixture
def h2stack(make_tls_stack, tls_env, h2c_origin, h2tls_origin):
    """Origins: "nginx" (TLS, h2 and http/1.1), "h2c" (plain, prior
    knowledge), "h2tls" (the Python origin behind TLS)."""
    return make_tls_stack({"nginx": tls_env.nginx.origin("main"), "h2c": h2c_origin.origin,
                           "h2tls": h2tls_origin.origin})


def curl_tls(stack, env, name, path, *args):
    port = stack.port(name)
    return tlslib.curl("--cacert", env.gateway["ca_cert"], "--resolve", f"localhost:{port}:127.0.0.1", "--http2",
                       *args, f"https://localhost:{port}{path}")


def curl_h2c(stack, path, *args):
    return tlslib.curl("--http2-prior-knowledge", *args, f"http://127.0.0.1:{stack.port('h2c')}{path}")


def http2_lines(stack, port):
    """The plugin's line per relayed HEADERS of one client port."""
    return [line for line in stack.engine.log("http2").splitlines() if re.search(r" %d \S+ \d+ [01] " % port, line)]


def test_curl_over_intercepted_tls_to_nginx(h2stack, tls_env, tmp_path):
    out = tmp_path / "big.out"
    local, p = curl_tls(h2stack, tls_env, "nginx", "/big.bin?t=h2-curl", "-o", str(out), "-w", "%{http_version}")
    assert p.returncode == 0, p.stderr.decode()
    assert p.stdout == b"2"
    assert tlslib.sha256_file(out) == tlslib.sha256_file(os.path.join(tls_env.docroot, "big.bin"))
    assert tls_env.nginx.record("t=h2-curl")["http"] == "HTTP/2.0"
    j = Journal(h2stack)
    j.wait_end(local)
    assert collapse(j.events(local, "B")) == ["BEGIN", "REQ_HDR", "RESP_HDR", "RESP_BODY_BEGIN", "RESP_BODY_CONT",
                                              "RESP_BODY_END", "RESP_END", "END"]
    digest, n = j.body(local, 1, "RESP")
    assert n == os.path.getsize(os.path.join(tls_env.docroot, "big.bin"))
    lines = wait_for(lambda: len(http2_lines(h2stack, local)) >= 2 and http2_lines(h2stack, local),
                     what="HEADERS log lines")
    assert " 0 request stream_id:1 GET localhost:%d/big.bin?t=h2-curl HTTP2.0 - " % h2stack.port("nginx") in lines[0]
    assert " 1 response stream_id:1 GET " in lines[1] and " HTTP2.0 200 " in lines[1]


def test_nghttp_many_concurrent_streams_on_one_connection(h2stack, tls_env):
    port = h2stack.port("nginx")
    urls = [f"https://localhost:{port}/index.html?t=multi{i}" for i in range(30)]
    p = tlslib.run(["nghttp", "-n", "-s", *urls], timeout=60, check=False)
    assert p.returncode == 0, p.stderr.decode()
    for i in range(30):
        assert tls_env.nginx.record(f"t=multi{i}")["status"] == "200"
    # One connection: every session belongs to one client port.
    recs = [r for r in tls_env.nginx.records() if "t=multi" in r["uri"]]
    assert len({r["port"] for r in recs}) == 1


def test_h2c_prior_knowledge_bodies_both_ways(h2stack, h2c_origin, tmp_path):
    data = pattern(300000, seed=7)
    up = tmp_path / "up.bin"
    up.write_bytes(data)
    local, p = curl_h2c(h2stack, "/upload", "--data-binary", f"@{up}", "-w", " %{http_version}")
    assert p.returncode == 0, p.stderr.decode()
    assert p.stdout == hashlib.md5(data).hexdigest().encode() + b" 2"
    j = Journal(h2stack)
    j.wait_end(local)
    assert collapse(j.events(local, "B")) == ["BEGIN", "REQ_HDR", "REQ_BODY_BEGIN", "REQ_BODY_CONT", "REQ_BODY_END",
                                              "REQ_END", "RESP_HDR", "RESP_BODY_BEGIN", "RESP_BODY_CONT",
                                              "RESP_BODY_END", "RESP_END", "END"]
    assert j.body(local, 1, "REQ") == (hashlib.md5(data).hexdigest(), len(data))

    out = tmp_path / "down.bin"
    local, p = curl_h2c(h2stack, "/body/3000000", "-o", str(out))
    assert p.returncode == 0, p.stderr.decode()
    assert out.read_bytes() == pattern(3000000, seed=3000000)


def test_gzip_body_decoded_for_plugins_and_relayed_as_sent(h2stack):
    c = H2Client(h2stack.port("h2c"))
    sid = c.request("/gzip")
    c.read_until(lambda c: c.ended(sid))
    heads, body = c.response(sid)
    c.close()
    assert heads["content-encoding"] == "gzip" and body == GZIP_TEXT
    j = Journal(h2stack)
    j.wait_end(c.port)
    assert j.body(c.port, sid, "RESP") == (hashlib.md5(TEXT).hexdigest(), len(TEXT))


def test_built_response_at_request_headers_never_reaches_the_origin(h2stack, h2c_origin):
    before = h2c_origin.count("/blocked")
    c = H2Client(h2stack.port("h2c"))
    sid = c.request("/blocked", headers=[("x-test", "respond")])
    c.read_until(lambda c: c.ended(sid))
    heads, body = c.response(sid)
    raw = c.of(h2.events.ResponseReceived, sid)[0].headers
    # The next request on the connection reaches the origin.
    sid2 = c.request("/after-blocked")
    c.read_until(lambda c: c.ended(sid2))
    assert c.response(sid2)[1] == b"h2 origin body\n"
    c.close()
    assert body == b"answered by the test plugin\n"
    assert raw[0] == (":status", "403")
    assert heads["x-vk-construct-by"].startswith("vrx/")
    assert heads["content-length"] == str(len(body)) and heads["content-type"] == "text/plain"
    assert h2c_origin.count("/blocked") == before


def test_replaced_response_and_streamed_built_body(h2stack):
    c = H2Client(h2stack.port("h2c"))
    sid = c.request("/replace", headers=[("x-test", "replace")])
    sid2 = c.request("/stream", headers=[("x-test", "stream")])
    c.read_until(lambda c: c.ended(sid) and c.ended(sid2))
    heads, body = c.response(sid)
    assert heads[":status"] == "299" and body == b"replaced by the test plugin\n"
    heads, body = c.response(sid2)
    assert heads[":status"] == "200" and body == b"streamed piece of a built body\n" * 5
    c.close()
    Journal(h2stack).wait_end(c.port, 2)


def test_detach_and_hidden_events(h2stack):
    c = H2Client(h2stack.port("h2c"))
    s1 = c.request("/detached", headers=[("x-test", "detach")])
    s2 = c.request("/hidden", headers=[("x-test", "hide")])
    c.read_until(lambda c: c.ended(s1) and c.ended(s2))
    c.close()
    j = Journal(h2stack)
    j.wait_end(c.port, 2)
    # A detached plugin gets nothing more of the session, but its end.
    assert j.events(c.port, "A", s1) == ["BEGIN", "REQ_HDR", "END"]
    assert "RESP_END" in j.events(c.port, "B", s1)
    # -1 hides that one event from the plugin after it, not the later ones.
    assert "REQ_HDR" not in j.events(c.port, "B", s2) and "RESP_HDR" in j.events(c.port, "B", s2)


def test_kill_closes_the_connection_and_ends_every_session(h2stack, h2c_origin):
    c = H2Client(h2stack.port("h2c"))
    first = c.request("/body/2000000")
    c.read_until(lambda c: c.of(h2.events.ResponseReceived, first))
    c.request("/killed", headers=[("x-test", "kill")])
    with pytest.raises((AssertionError, ConnectionResetError)):
        c.read_until(lambda c: False)
    c.close()
    j = Journal(h2stack)
    j.wait_end(c.port, 2)
    assert h2c_origin.count("/killed") == 0


def test_origin_edge_responses(h2stack):
    """A one-byte last DATA frame, trailers, a 304, a reset stream and HEAD."""
    c = H2Client(h2stack.port("h2c"))
    one = c.request("/onebyte")
    tr = c.request("/trailers")
    nm = c.request("/304")
    rst = c.request("/rst")
    head = c.request("/body/5000", method="HEAD")
    try:
        c.read_until(lambda c: all(c.ended(s) for s in (one, tr, nm, rst, head)))
    except TimeoutError:
        raise AssertionError([(s, c.ended(s), c.response(s)) for s in (one, tr, nm, rst, head)])
    assert c.response(one)[1] == b"abc"
    assert c.response(tr)[1] == b"body before trailers\n"
    assert [dict(e.headers) for e in c.of(h2.events.TrailersReceived, tr)] == [{"x-checksum": "e2e"}]
    assert c.response(nm)[0][":status"] == "304" and c.response(nm)[1] == b""
    assert [e.error_code for e in c.of(h2.events.StreamReset, rst)] == [8]
    assert c.response(head)[0][":status"] == "200" and c.response(head)[1] == b""
    c.close()
    j = Journal(h2stack)
    j.wait_end(c.port, 5)
    assert j.body(c.port, one, "RESP") == (hashlib.md5(b"abc").hexdigest(), 3)


def test_pushed_stream_is_relayed_and_its_session_ends_once(h2stack):
    c = H2Client(h2stack.port("h2c"))
    sid = c.request("/push")
    c.read_until(lambda c: c.ended(sid) and c.of(h2.events.PushedStreamReceived) and
                 c.ended(c.of(h2.events.PushedStreamReceived)[0].pushed_stream_id))
    pushed = c.of(h2.events.PushedStreamReceived)[0]
    assert dict(pushed.headers)[":path"] == "/pushed"
    assert c.response(pushed.pushed_stream_id)[1] == b"pushed body\n"
    assert c.response(sid)[1] == b"push parent\n"
    j = Journal(h2stack)
    j.wait_end(c.port, 2)
    c.close()
    ends = [t[2] for t in j.lines(c.port, "B") if t[3] == "END"]
    assert sorted(ends) == sorted([str(sid), str(pushed.pushed_stream_id)])


def test_settings_ack_and_ping_are_answered_once(h2stack):
    c = H2Client(h2stack.port("h2c"))
    c.conn.ping(b"12345678")
    c.flush()
    c.read_until(lambda c: c.of(h2.events.PingAckReceived) and c.of(h2.events.SettingsAcknowledged))
    sid = c.request("/after-ping")
    c.read_until(lambda c: c.ended(sid))
    c.conn.ping(b"87654321")
    c.flush()
    c.read_until(lambda c: len(c.of(h2.events.PingAckReceived)) == 2)
    c.close()
    # The origin's SETTINGS came once; our own was acknowledged once.
    assert len(c.of(h2.events.RemoteSettingsChanged)) == 1
    assert len(c.of(h2.events.SettingsAcknowledged)) == 1
    assert [e.ping_data for e in c.of(h2.events.PingAckReceived)] == [b"12345678", b"87654321"]


def test_window_granted_right_behind_the_request_headers(h2stack):
    """A client (httpx does this) that opens its stream's window in the same
    write as its HEADERS, before the engine has opened the stream upstream,
    and never again, since the window is then larger than the body: the
    grant must reach the origin, or the download stalls after 64 KiB."""
    c = H2Client(h2stack.port("h2c"))
    sid = c.conn.get_next_available_stream_id()
    c.conn.send_headers(sid, [(":method", "GET"), (":path", "/body/300000"), (":scheme", "http"),
                              (":authority", "origin")], end_stream=True)
    c.conn.increment_flow_control_window(1 << 24, stream_id=sid)
    c.conn.increment_flow_control_window(1 << 24)
    c.flush()
    c.read_until(lambda c: c.ended(sid))
    assert c.response(sid)[1] == pattern(300000, seed=300000)
    c.close()


def test_preface_in_two_pieces_is_recognised(h2stack):
    s = socket.create_connection(("127.0.0.1", h2stack.port("h2c")), timeout=60)
    port = s.getsockname()[1]
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c = H2Client(sock=s)
    first = c.conn.data_to_send()
    s.sendall(first[:10])
    # Wait until the engine holds the ten bytes (the flow was handed over).
    tlslib.handover_of(h2stack, port)
    s.sendall(first[10:])
    sid = c.request("/split-preface")
    c.read_until(lambda c: c.ended(sid))
    assert c.response(sid)[1] == b"h2 origin body\n"
    c.close()
    wait_for(lambda: any("request stream_id:1 GET origin/split-preface" in line for line in http2_lines(h2stack, port)),
             what="the plugin's request line")


@pytest.mark.parametrize("greeting", [b"hi\n", b"PRX"], ids=["short-text", "preface-lookalike"])
def test_short_non_http2_greeting_is_passed_through(make_stack, peer, greeting):
    stack = make_stack({"peer": f"127.0.0.1:{peer.port}"})
    s = e2elib.connect(stack.port("peer"))
    s.sendall(greeting)
    assert e2elib.recv_exact(s, len(greeting)) == greeting
    s.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture(scope="module")
def huge_file(tls_env):
    """A 1 GiB file in the shared document root (sparse: nginx reads zeros)."""
    path = os.path.join(tls_env.docroot, "huge.bin")
    with open(path, "wb") as f:
        f.truncate(1 << 30)
    yield "/huge.bin"
    os.unlink(path)


def test_slow_reader_does_not_make_the_engine_buffer_the_download(h2stack, tls_env, huge_file):
    """The client's windows (64 KiB) reach the server: a client that stops
    reading holds nginx back, and the engine's memory stops growing. (Judged
    from the moment the client stops rather than from idle: a sanitizer
    build keeps freed buffers of the first megabytes for a while.)"""
    port = h2stack.port("nginx")
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    s = tlslib.client_ctx(tls_env.gateway["ca_cert"], alpn=["h2"]).wrap_socket(raw, server_hostname="localhost")
    assert s.selected_alpn_protocol() == "h2"
    c = H2Client(sock=s)
    c.flush()
    sid = c.request(f"{huge_file}?t=slow-reader")
    got = lambda c: sum(len(e.data) for e in c.of(h2.events.DataReceived, sid))
    c.read_until(lambda c: got(c) >= 4 << 20)
    # Stop reading: no more WINDOW_UPDATE from the client. Whatever nginx may
    # still send has to fit in the windows it was given.
    stopped = rss_kib(h2stack.engine.pid)
    peak = stopped
    for _ in range(40):
        peak = max(peak, rss_kib(h2stack.engine.pid))
        time.sleep(0.1)
    c.close()
    assert peak - stopped < 8 << 10, f"engine grew by {(peak - stopped) >> 10} MiB while the client was not reading"


@pytest.fixture
def goaway_nginx(tmp_path, test_ca, docroot):
    """nginx speaking h2c that ends a connection with GOAWAY after 50 requests."""
    n = e2elib.Nginx(str(tmp_path / "nginx-goaway"), str(docroot), test_ca["cert"], test_ca["key"])
    with open(n.conf) as f:
        conf = f.read()
    conf = conf.replace(f"listen 127.0.0.1:{n.http_port};", f"listen 127.0.0.1:{n.http_port} http2;")
    conf = conf.replace("keepalive_timeout 5;", "keepalive_timeout 5;\n    keepalive_requests 50;")
    with open(n.conf, "w") as f:
        f.write(conf)
    n.start()
    yield n
    n.stop()


def h2load_succeeded(port):
    p = tlslib.run(["h2load", "-n", "200", "-c", "1", "-m", "10", f"http://127.0.0.1:{port}/index.html"],
                   timeout=60, check=False)
    out = p.stdout.decode()
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed", out)
    assert m, out + p.stderr.decode()
    return int(m.group(4)), int(m.group(5))


def test_goaway_with_streams_in_flight(make_tls_stack, goaway_nginx):
    direct = h2load_succeeded(goaway_nginx.http_port)
    stack = make_tls_stack({"h2c": f"127.0.0.1:{goaway_nginx.http_port}"})
    through = h2load_succeeded(stack.port("h2c"))
    # As many requests succeed through the engine as directly: every stream
    # the GOAWAY allowed completed, none was cut off by the engine.
    assert direct[0] >= 50 and through == direct
