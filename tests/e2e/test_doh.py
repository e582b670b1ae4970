"""The "DOH" plugin through the real engine on intercepted TLS: dnspython's
DoH client, plain httpx requests and curl --doh-url query a real DoH origin
(a TLS HTTP server forwarding to a dnslib resolver on loopback) through the
engine. Queries a rule resolves are answered by the engine and never reach
the origin; all others pass through unchanged. The engine here is
vrx_doh_e2e: the real engine with "HTTP", "HTTP2", "DOH" and, after them, a probe
plugin that journals the request events it is shown, where the policy
plugin would stand (plugin/business/doh/test/e2e/doh_probe_plugin.cc)."""

import base64
import gzip
import json
import os
import socket
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import dns.message
import dns.query
import dns.rdatatype
import h2.events
import httpx
import pytest
from dnslib import AAAA, MX, QTYPE, RR, A, DNSRecord
from dnslib.server import BaseResolver, DNSServer

import e2elib
import tlslib
from e2elib import REPO, wait_for
from h2origin import H2Client, H2Origin

ORIGIN_A = "203.0.113.99"
ORIGIN_AAAA = "2001:db8::99"
ORIGIN_TTL = 77


class _Resolver(BaseResolver):
    def resolve(self, request, handler):
        reply = request.reply()
        q = request.q
        if q.qtype == QTYPE.A:
            reply.add_answer(RR(q.qname, QTYPE.A, rdata=A(ORIGIN_A), ttl=ORIGIN_TTL))
        elif q.qtype == QTYPE.AAAA:
            reply.add_answer(RR(q.qname, QTYPE.AAAA, rdata=AAAA(ORIGIN_AAAA), ttl=ORIGIN_TTL))
        elif q.qtype == QTYPE.MX:
            reply.add_answer(RR(q.qname, QTYPE.MX, rdata=MX("mail.origin.example", 10), ttl=ORIGIN_TTL))
        return reply


class _QuietLogger:
    def __getattr__(self, name):
        return lambda *a, **k: None


class DohOrigin:
    """RFC 8484 server on 127.0.0.1 (port 0), TLS with the test origin's
    certificate, forwarding each query to the resolver over UDP: one listener
    speaks HTTP/1.1 (origin), another h2 by ALPN (h2_origin). Records the
    question names and raw targets it was asked, over either, and every
    request as (method, target, body)."""

    def __init__(self, cert, key):
        self.dns = DNSServer(_Resolver(), port=0, address="127.0.0.1", logger=_QuietLogger())
        self.dns.start_thread()
        self.resolver = self.dns.server.server_address
        self.queries = []
        self.targets = []
        self.requests = []
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _reply(self, method, body=b""):
                code, body, headers = origin.respond(method, self.path, body)
                self.send_response(code)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self._reply("GET")

            def do_POST(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    return self._reply("POST", self._chunked())
                self._reply("POST", self.rfile.read(int(self.headers.get("Content-Length", "0"))))

            def _chunked(self):
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    body += self.rfile.read(size)
                    self.rfile.readline()
                    if size == 0:
                        return body

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.h2 = H2Origin(cert, key, handler=self.respond)

    def respond(self, method, path, body):
        """(status, body, headers) for a request of either listener."""
        self.targets.append(path)
        self.requests.append((method, path, body))
        if method == "GET":
            if "dns=" not in path:
                return self._text(200, b"not a query\n")
            value = path.split("dns=", 1)[1].split("&", 1)[0]
            try:
                body = base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))
            except Exception:
                return self._text(400, b"bad dns parameter")
        try:
            record = DNSRecord.parse(body)
        except Exception:
            return self._text(400, b"bad query")
        self.queries.append(str(record.q.qname).rstrip("."))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(30)
            # The message alone: a body may carry bytes after it.
            s.sendto(record.pack(), self.resolver)
            answer = s.recv(65535)
        return 200, answer, [("content-type", "application/dns-message"), ("cache-control", f"max-age={ORIGIN_TTL}")]

    @staticmethod
    def _text(code, body):
        return code, body, [("content-type", "text/plain"), ("cache-control", f"max-age={ORIGIN_TTL}")]

    @property
    def origin(self):
        return f"127.0.0.1:{self.httpd.server_address[1]}"

    @property
    def h2_origin(self):
        return self.h2.origin

    def stop(self):
        self.h2.close()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.dns.stop()


@pytest.fixture
def doh_origin(tls_env):
    o = DohOrigin(tls_env.pki.origin_cert, tls_env.pki.origin_key)
    yield o
    o.stop()


def example_tables(extra_compile=(), extra_qnames=()):
    """The shipped example DoH rules, with the decryption policy the TLS
    stack needs, plus any rows given."""
    with open(os.path.join(REPO, "resource", "doh", "example_rules.json")) as f:
        example = json.load(f)["tables"]
    return {
        "ZTQ_SECURITY_COMPILE": tlslib.policy_rows({1: {"decryption": 1}}),
        "PXY_CTRL_COMPILE": example["PXY_CTRL_COMPILE"] + list(extra_compile),
        "ZTQ_FIELD_DOH_QNAME": example["ZTQ_FIELD_DOH_QNAME"] + list(extra_qnames),
    }


def doh_rule(rule_id, qname, resolution, do_log=1):
    return ([rule_id, 0, "0x30", do_log, 1, "", {"resolution": resolution}, 1],
            [100 + rule_id, rule_id, 1, "exact", 1, "", qname, 1])


# Rules the tests add to the shipped examples: curl's target resolved to
# loopback, and a rule an operator got wrong in three ways.
CURL_RULE = doh_rule(2001, "curl-target.example",
                     [{"qtype": "A", "answer": [{"atype": "A", "ttl": {"min": 45, "max": 45}, "value": "127.0.0.1"}]}])
BAD_RULE = doh_rule(2002, "bad-rule.example", [{"qtype": "A", "answer": [
    {"atype": "A", "ttl": {"min": 600, "max": 60}, "value": "192.0.2.50"},
    {"atype": "SRV", "ttl": {"min": 5, "max": 5}, "value": "x"},
    {"atype": "MX", "ttl": {"min": 5, "max": 5}, "value": "mail.example"},
    {"atype": "CNAME", "ttl": {"min": 5, "max": 5}, "value": "y" * 400},
    {"atype": "A", "ttl": {"min": 9, "max": 9}, "value": "not-an-address"}]}])


@pytest.fixture
def make_doh_stack(monkeypatch, make_stack, tls_env, doh_origin):
    """make_doh_stack(doh_keys=None, overrides=None, extra_origins=None): a
    TLS stack (policy 1 intercepts) with the example rules and the tests'
    own, the given conf/doh/doh.conf and conf/vrx/vrx.conf keys, and dovsim
    listeners for any further origins (name: "127.0.0.1:PORT")."""
    monkeypatch.setattr(e2elib, "ENGINE_BINARY", ("plugin", "business", "doh", "vrx_doh_e2e"))

    def make(doh_keys=None, overrides=None, extra_origins=None):
        keys = tlslib.tls_overrides(tls_env)
        keys.update(overrides or {})
        origins = {"doh": doh_origin.origin, "doh2": doh_origin.h2_origin, **(extra_origins or {})}
        s = make_stack(origins, overrides=keys, start=False)
        rules = [CURL_RULE, BAD_RULE]
        tlslib.write_rules(s.workdir, {1: {"decryption": 1}}, {1: tlslib.DEFAULT_PROFILE}, (),
                           example_tables([r[0] for r in rules], [r[1] for r in rules]))
        if doh_keys:
            e2elib.set_profile_keys(os.path.join(s.workdir, "conf", "doh", "doh.conf"), doh_keys)
        s.tls_env = tls_env
        s.start(origins, ["--policy-id", "1"])
        return s

    return make


@pytest.fixture
def doh_stack(make_doh_stack):
    return make_doh_stack()


def url(stack, origin="doh"):
    """The DoH URL through the engine to origin "doh" (HTTP/1.1) or "doh2" (h2)."""
    return f"https://127.0.0.1:{stack.port(origin)}/dns-query"


def client(stack, http2=False):
    return httpx.Client(verify=stack.tls_env.gateway["ca_cert"], timeout=60, http2=http2)


def ask(stack, qname, rdtype="A", post=False):
    q = dns.message.make_query(qname, rdtype)
    with client(stack) as session:
        return q, dns.query.https(q, url(stack), post=post, session=session, timeout=60)


def addresses(reply):
    return sorted(rr.to_text() for rrset in reply.answer for rr in rrset if rrset.rdtype in (1, 28))


def doh_log(stack):
    return stack.engine.log("doh")


def wait_doh_log(stack, text, timeout=60):
    """The DoH log once it holds text (lines reach the file a little after
    the reply reaches the client)."""
    return wait_for(lambda: text in doh_log(stack) and doh_log(stack), timeout=timeout, what=f"doh log line {text!r}")


def probe_journal(stack):
    return e2elib.read_text(os.path.join(stack.workdir, "log", "doh_probe.journal"))


@pytest.mark.parametrize("post", [False, True], ids=["GET", "POST"])
def test_a_query_a_rule_resolves_is_answered_by_the_engine(doh_stack, doh_origin, post):
    q, reply = ask(doh_stack, "tracker.ads.example", "A", post=post)
    assert reply.id == q.id and reply.rcode() == 0
    assert addresses(reply) == ["192.0.2.10", "192.0.2.11"]
    ttls = {rr.to_text(): rrset.ttl for rrset in reply.answer for rr in rrset}
    # dnspython puts both records in one RRset: its TTL is the smaller one.
    assert ttls["192.0.2.11"] == 60
    _, v6 = ask(doh_stack, "tracker.ads.example", "AAAA", post=post)
    assert addresses(v6) == ["2001:db8::10"]
    # Answered queries never reach the origin, GET or POST.
    assert doh_origin.queries.count("tracker.ads.example") == 0
    wait_doh_log(doh_stack, "Hit domain: tracker.ads.example")


def doh_request(c, target, wire, post, media="application/dns-message"):
    if post:
        return c.post(target, content=wire, headers={"Content-Type": media, "Accept": media})
    b64 = base64.urlsafe_b64encode(wire).rstrip(b"=").decode()
    return c.get(target + "?dns=" + b64, headers={"Accept": media})


@pytest.mark.parametrize("media", ["application/dns-message", "application/dns-udpwireformat"])
@pytest.mark.parametrize("post", [False, True], ids=["GET", "POST"])
def test_forged_reply_carries_the_media_type_and_the_smallest_ttl(doh_stack, doh_origin, media, post):
    q = dns.message.make_query("login.example.com", "A")
    with client(doh_stack) as c:
        r = doh_request(c, url(doh_stack), q.to_wire(), post, media)
    assert r.status_code == 200
    assert r.headers["content-type"] == media
    # CNAME and A of rule 1002, both TTL 30.
    assert r.headers["cache-control"] == "max-age=30"
    reply = dns.message.from_wire(r.content)
    assert reply.id == q.id
    kinds = sorted((rrset.rdtype, rr.to_text()) for rrset in reply.answer for rr in rrset)
    assert kinds == [(dns.rdatatype.A, "192.0.2.20"), (dns.rdatatype.CNAME, "portal.example.net.")]
    assert doh_origin.queries.count("login.example.com") == 0


def test_queries_without_an_answer_pass_through_unchanged(doh_stack, doh_origin):
    cases = [
        # (qname, type, the origin's answer, the engine's reason)
        ("www.origin.example", "A", [ORIGIN_A], "Doh no hit answer type, PASSTHROUGH"),
        ("tracker.ads.example", "MX", [], "Doh qtype not A/AAAA, PASSTHROUGH"),
        # Rule 1003 resolves AAAA only.
        ("v6only.example", "A", [ORIGIN_A], "Doh no hit answer type, PASSTHROUGH"),
    ]
    for qname, rdtype, expect, reason in cases:
        for post in (False, True):
            before = doh_origin.queries.count(qname)
            _, reply = ask(doh_stack, qname, rdtype, post=post)
            assert addresses(reply) == expect, (qname, rdtype, post)
            assert doh_origin.queries.count(qname) == before + 1
            if rdtype == "MX":
                assert [rr.to_text() for rrset in reply.answer for rr in rrset] == ["10 mail.origin.example."]
            wait_doh_log(doh_stack, reason)
    _, v6 = ask(doh_stack, "v6only.example", "AAAA")
    assert addresses(v6) == ["2001:db8::30"]


def test_broken_queries_pass_through_to_the_origin(doh_stack, doh_origin):
    two_questions = bytearray(dns.message.make_query("tracker.ads.example", "A").to_wire())
    two_questions[5] = 2  # qdcount 2: not a query the engine parses
    with client(doh_stack) as c:
        bad_b64 = c.get(url(doh_stack) + "?dns=!!!!", headers={"Accept": "application/dns-message"})
        unparsable = c.post(url(doh_stack), content=bytes(two_questions),
                            headers={"Content-Type": "application/dns-message"})
        short = c.get(url(doh_stack) + "?xdns=AAAA", headers={"Accept": "application/dns-message"})
    # The origin answered all three itself.
    assert bad_b64.status_code == 400
    assert unparsable.status_code == 400 and unparsable.content == b"bad query"
    assert short.status_code == 400 and short.content == b"bad query"
    assert "/dns-query?dns=!!!!" in doh_origin.targets and "/dns-query?xdns=AAAA" in doh_origin.targets
    wait_doh_log(doh_stack, "Doh base64 decode uri failed:/dns-query?dns=!!!!, PASSTHROUGH")
    wait_doh_log(doh_stack, "Doh parser request failed, PASSTHROUGH, data:" +
                 base64.b64encode(bytes(two_questions)).decode())


def test_a_post_body_over_the_bound_passes_untouched(doh_stack, doh_origin):
    body = dns.message.make_query("tracker.ads.example", "A").to_wire() + b"\0" * 70000
    with client(doh_stack) as c:
        r = c.post(url(doh_stack), content=body, headers={"Content-Type": "application/dns-message"})
    # The origin got the whole body (its parser takes the leading message).
    assert r.status_code == 200
    assert DNSRecord.parse(r.content).rr[0].rdata.toZone() == ORIGIN_A
    assert "tracker.ads.example" in doh_origin.queries
    wait_doh_log(doh_stack, "Doh request body over 65535 bytes, PASSTHROUGH")


H2_IDS = {"doh": "HTTP/1.1", "doh2": "h2"}


@pytest.mark.parametrize("origin", H2_IDS, ids=H2_IDS.values())
def test_a_post_is_held_from_the_origin_until_it_is_decided(doh_stack, doh_origin, origin):
    """An answered POST never reaches the origin; one the engine does not
    answer (with bytes after its message, or no body at all) reaches it
    with the body the client sent."""
    target = url(doh_stack, origin)
    answered = dns.message.make_query("tracker.ads.example", "A").to_wire()
    passed = dns.message.make_query("www.origin.example", "A").to_wire() + b"\0tail"
    with client(doh_stack, http2=origin == "doh2") as c:
        r_answered = doh_request(c, target, answered, post=True)
        r_passed = doh_request(c, target, passed, post=True)
        r_empty = c.post(target, content=b"", headers={"Content-Type": "application/dns-message"})
    assert r_answered.status_code == 200
    assert addresses(dns.message.from_wire(r_answered.content)) == ["192.0.2.10", "192.0.2.11"]
    assert r_passed.status_code == 200 and addresses(dns.message.from_wire(r_passed.content)) == [ORIGIN_A]
    assert r_empty.status_code == 400 and r_empty.content == b"bad query"
    # All three went over one connection, in order: the origin, which got
    # the later two, would have got the answered one before them.
    assert doh_origin.requests == [("POST", "/dns-query", passed), ("POST", "/dns-query", b"")]


def test_expect_100_continue_is_answered_when_the_engine_takes_the_post(doh_stack, doh_origin, tmp_path):
    """curl sends the body of an HTTP/1.1 POST with Expect: 100-continue only
    after a 100 (or its own timer, here 30 s: curl then says "Done waiting
    for 100-continue"). A DoH POST is held from the origin, so the engine
    answers the 100 itself; the origin's own 100 to the copy it gets later is
    not passed on a second time. An upload the engine leaves alone gets the
    origin's 100, relayed."""
    answered = dns.message.make_query("tracker.ads.example", "A")
    passed = dns.message.make_query("www.origin.example", "A")
    upload = os.urandom(3000)
    cases = [
        # (what, path, content type, body, check of the answer)
        ("answered", "/dns-query", "application/dns-message", answered.to_wire(),
         lambda code, body: code == 200 and addresses(dns.message.from_wire(body)) == ["192.0.2.10", "192.0.2.11"]),
        ("held, passed on", "/dns-query", "application/dns-message", passed.to_wire(),
         lambda code, body: code == 200 and addresses(dns.message.from_wire(body)) == [ORIGIN_A]),
        # The origin takes any POST for a query: this one is not.
        ("ordinary upload", "/upload", "application/octet-stream", upload,
         lambda code, body: code == 400 and body == b"bad query"),
    ]
    for what, path, media, body, check in cases:
        sent, out = tmp_path / "sent", tmp_path / "out"
        sent.write_bytes(body)
        _, p = tlslib.curl("--http1.1", "-v", "--cacert", doh_stack.tls_env.gateway["ca_cert"],
                           "--expect100-timeout", "30", "-H", "Expect: 100-continue", "-H", f"Content-Type: {media}",
                           "--data-binary", f"@{sent}", "-o", str(out), "-w", "%{http_code}",
                           f"https://127.0.0.1:{doh_stack.port('doh')}{path}")
        trace = p.stderr.decode(errors="replace")
        assert p.returncode == 0, (what, trace)
        assert check(int(p.stdout), out.read_bytes()), what
        assert "Done waiting for 100-continue" not in trace, (what, trace)
        assert trace.count("< HTTP/1.1 100 Continue") == 1, (what, trace)
    assert doh_origin.requests == [("POST", "/dns-query", passed.to_wire()), ("POST", "/upload", upload)]
    assert "tracker.ads.example" not in doh_origin.queries


def test_h2_expect_100_continue_is_answered_when_the_engine_takes_the_post(doh_stack, doh_origin):
    """The same over h2: the client sends its DATA once an interim 100
    HEADERS came; a held DoH POST gets it from the engine, answered by the
    engine or passed on to the origin."""
    ctx = ssl.create_default_context(cafile=doh_stack.tls_env.gateway["ca_cert"])
    ctx.set_alpn_protocols(["h2"])
    raw_sock = socket.create_connection(("127.0.0.1", doh_stack.port("doh2")), timeout=60)
    c = H2Client(sock=ctx.wrap_socket(raw_sock, server_hostname="127.0.0.1"))
    c.flush()
    try:
        for qname, expect in (("tracker.ads.example", ["192.0.2.10", "192.0.2.11"]), ("www.origin.example", [ORIGIN_A])):
            sid = c.conn.get_next_available_stream_id()
            c.conn.send_headers(sid, [(":method", "POST"), (":path", "/dns-query"), (":scheme", "https"),
                                      (":authority", "127.0.0.1"), ("content-type", "application/dns-message"),
                                      ("expect", "100-continue")])
            c.flush()
            c.read_until(lambda cl: cl.of(h2.events.InformationalResponseReceived, sid) or cl.ended(sid))
            c.conn.send_data(sid, dns.message.make_query(qname, "A").to_wire(), end_stream=True)
            c.flush()
            c.read_until(lambda cl: cl.ended(sid))
            head, body = c.response(sid)
            assert head[":status"] == "200" and addresses(dns.message.from_wire(body)) == expect, qname
            assert [dict(e.headers)[":status"] for e in c.of(h2.events.InformationalResponseReceived, sid)] == ["100"]
    finally:
        c.close()
    assert doh_origin.h2.count("/dns-query") == 1 and "tracker.ads.example" not in doh_origin.queries


@pytest.mark.parametrize("origin", H2_IDS, ids=H2_IDS.values())
def test_a_post_the_engine_cannot_take_reaches_the_origin_whole(doh_stack, doh_origin, origin):
    query = dns.message.make_query("tracker.ads.example", "A").to_wire()
    long_body = query + b"\0" * 70000
    coded = gzip.compress(query)
    cases = [
        # (what, content, extra headers, the origin's status)
        ("announced over the bound", long_body, {}, 200),
        ("unannounced, outgrowing the bound", (long_body[i:i + 8192] for i in range(0, len(long_body), 8192)), {},
         200),
        ("coded body", coded, {"Content-Encoding": "gzip"}, 400),
    ]
    with client(doh_stack, http2=origin == "doh2") as c:
        for what, content, extra, status in cases:
            r = c.post(url(doh_stack, origin), content=content,
                       headers={"Content-Type": "application/dns-message", **extra})
            assert r.status_code == status, what
            sent = coded if extra else long_body
            assert doh_origin.requests[-1] == ("POST", "/dns-query", sent), what
    # The origin answered the long queries itself (its parser takes the
    # leading message).
    assert doh_origin.queries.count("tracker.ads.example") == 2
    wait_doh_log(doh_stack, "Doh request body over 65535 bytes, PASSTHROUGH")
    wait_doh_log(doh_stack, "Doh request body encoded, PASSTHROUGH")


def test_an_h2_answer_ahead_of_the_servers_settings_follows_a_settings_frame(make_doh_stack, tls_env):
    """The engine answers a query on an h2 connection whose server has not
    sent its SETTINGS yet: the client must still get a SETTINGS frame before
    the answer, or it takes the connection for broken (h2load, nghttp2)."""
    release = threading.Event()
    late = H2Origin(tls_env.pki.origin_cert, tls_env.pki.origin_key, hold_preface=release)
    try:
        stack = make_doh_stack(extra_origins={"late": late.origin})
        ctx = ssl.create_default_context(cafile=tls_env.gateway["ca_cert"])
        ctx.set_alpn_protocols(["h2"])
        raw_sock = socket.create_connection(("127.0.0.1", stack.port("late")), timeout=60)
        sock = ctx.wrap_socket(raw_sock, server_hostname="127.0.0.1")
        assert sock.selected_alpn_protocol() == "h2"
        c = H2Client(sock=sock)
        c.flush()
        q = dns.message.make_query("login.example.com", "A")
        b64 = base64.urlsafe_b64encode(q.to_wire()).rstrip(b"=").decode()
        sid = c.request("/dns-query?dns=" + b64, headers=[("accept", "application/dns-message")])
        first = b""
        while len(first) < 9:
            data = sock.recv(65536)
            assert data, "connection closed by the engine"
            first += data
        frame_type, flags = first[3], first[4]
        c.events += c.conn.receive_data(first)
        c.read_until(lambda cl: cl.ended(sid))
        head, body = c.response(sid)
        c.close()
        assert (frame_type, flags & 1) == (4, 0), "the engine's first frame is not a SETTINGS frame"
        assert head[":status"] == "200" and dns.message.from_wire(body).id == q.id
        assert late.requests == []
    finally:
        release.set()
        late.close()


def test_curl_resolves_through_the_engines_answer(doh_stack, nginx):
    stack = doh_stack
    local, p = tlslib.curl("-4", "--doh-url", url(stack), "--cacert", stack.tls_env.gateway["ca_cert"],
                           "-o", "/dev/null", "-w", "%{http_code} %{remote_ip}",
                           f"http://curl-target.example:{nginx.http_port}/index.html")
    assert p.returncode == 0, p.stderr.decode()
    assert p.stdout.decode() == "200 127.0.0.1"
    wait_doh_log(stack, "Hit domain: curl-target.example")


def test_later_plugins_see_everything_but_the_answered_query(doh_stack, doh_origin):
    stack = doh_stack
    with client(stack) as c:
        # Looks like DoH (the media type in Accept) but is no query.
        looks = c.get(f"https://127.0.0.1:{stack.port('doh')}/index?look=1",
                      headers={"Accept": "application/dns-message"})
        q = dns.message.make_query("tracker.ads.example", "A")
        b64 = base64.urlsafe_b64encode(q.to_wire()).rstrip(b"=").decode()
        answered = c.get(url(stack) + "?dns=" + b64 + "&answered=1", headers={"Accept": "application/dns-message"})
        passed = c.get(url(stack) + "?dns=" + base64.urlsafe_b64encode(
            dns.message.make_query("www.origin.example", "A").to_wire()).rstrip(b"=").decode() + "&passed=1",
            headers={"Accept": "application/dns-message"})
    assert looks.status_code == answered.status_code == passed.status_code == 200
    assert looks.content == b"not a query\n"

    def events(mark):
        return [int(line.split()[1]) for line in probe_journal(stack).splitlines() if line.endswith(mark)]

    # The look-alike and the passed-through query: every request event.
    # The answered one: not its header, on which the engine answered it.
    wait_for(lambda: events("/index?look=1") == [1, 16] and events("&passed=1") == [1, 16], timeout=60,
             what="probe journal of the requests the engine did not answer")
    assert 1 not in events("&answered=1")


def test_bad_rules_are_logged_at_load_and_the_rest_keeps_working(doh_stack, doh_origin):
    for line in ['rule 2002: ttl range {"min":600,"max":60} ignored', "rule 2002: answer type SRV unknown, answer skipped",
                 "rule 2002: value of 400 bytes cut to 255",
                 'rule 2002: value "not-an-address" is not an IPv4 address, answer skipped']:
        wait_doh_log(doh_stack, line)
    # The 255-byte CNAME cannot be written (labels are at most 63 bytes), so
    # this rule's reply cannot be built and the query goes to the origin.
    _, reply = ask(doh_stack, "bad-rule.example", "A")
    assert addresses(reply) == [ORIGIN_A]
    wait_doh_log(doh_stack, "Doh cheat response failed: -1, PASSTHROUGH")
    # Other rules still answer.
    _, good = ask(doh_stack, "tracker.ads.example", "A")
    assert addresses(good) == ["192.0.2.10", "192.0.2.11"]
    assert doh_stack.engine.alive()


def test_answered_queries_are_counted_and_logged_to_kafka(make_doh_stack, kafka, doh_origin):
    stack = make_doh_stack(doh_keys={("kafka", "en_sendlog"): 1, ("kafka", "ENTRANCE_ID"): 7},
                           overrides={("kafka", "enable"): 1, ("kafka", "NIC_NAME"): "lo",
                                      ("kafka", "KAFKA_BROKERLIST"): kafka.bootstraps})
    base = stack.engine.counters()
    q = dns.message.make_query("tracker.ads.example", "A", use_edns=0)
    with client(stack) as session:
        reply = dns.query.https(q, url(stack), post=False, session=session, timeout=60)
    assert addresses(reply) == ["192.0.2.10", "192.0.2.11"]
    ask(stack, "v6only.example", "AAAA")  # answered by rule 1003, whose do_log is 0
    ask(stack, "www.origin.example", "A")  # passed through
    stack.engine.wait_counters(base, {"doh_sess": 3, "doh_hijack": 2, "doh_log": 1}, timeout=60)
    records = wait_for(kafka.records, timeout=60, what="the DoH record in Kafka")
    assert len(records) == 1
    r = records[0]
    expect = {
        "common_schema_type": "DoH", "doh_version": "http1", "common_policy_id": 1001, "common_service": 0,
        "common_action": 48, "common_sub_action": "redirect", "common_entrance_id": 7,
        "common_device_id": "DFT2201925000001", "common_sled_ip": "127.0.0.1", "common_address_type": 4,
        "common_client_ip": "127.0.0.1", "common_server_ip": "127.0.0.1", "common_l4_protocol": "IPv4_TCP",
        "common_link_id": 0, "common_stream_dir": 3, "doh_qname": "tracker.ads.example", "doh_qtype": 1,
        "doh_qclass": 1, "doh_message_id": q.id, "doh_qr": 0, "doh_rd": 1, "doh_qdcount": 1, "doh_arcount": 1,
        "doh_cname": "[]", "doh_sub": 1,
    }
    assert {k: r.get(k) for k in expect} == expect
    assert r["common_server_port"] == stack.port("doh")
    target = f"127.0.0.1:{stack.port('doh')}/dns-query?dns="
    assert r["doh_request_line"].startswith("GET " + target) and r["doh_request_line"].endswith(" HTTP/1.1")
    assert r["doh_url"].startswith(target) and r["doh_host"] == f"127.0.0.1:{stack.port('doh')}"
    # The query's one record: its EDNS OPT record.
    rr = json.loads(r["doh_rr"])["rr"]
    assert len(rr) == 1 and rr[0]["type"] == 41 and rr[0]["udp_payload"] == 1232 and rr[0]["version"] == 0
    assert r["common_start_time"] > 0 and "common_stream_trace_id" in r


def test_h2_queries_are_answered_and_passed_through(doh_stack, doh_origin):
    """DoH in h2 streams (ALPN h2 on the intercepted connection), on one
    kept-alive connection: a rule's query is answered by the engine, GET and
    POST; another goes to the h2 origin and its reply comes back."""
    target = url(doh_stack, "doh2")
    with client(doh_stack, http2=True) as c:
        for post in (False, True):
            q = dns.message.make_query("login.example.com", "A")
            r = doh_request(c, target, q.to_wire(), post)
            assert r.http_version == "HTTP/2"
            assert r.status_code == 200 and r.headers["content-type"] == "application/dns-message"
            # CNAME and A of rule 1002, both TTL 30.
            assert r.headers["cache-control"] == "max-age=30"
            reply = dns.message.from_wire(r.content)
            assert reply.id == q.id and reply.rcode() == 0
            kinds = sorted((rrset.rdtype, rr.to_text()) for rrset in reply.answer for rr in rrset)
            assert kinds == [(dns.rdatatype.A, "192.0.2.20"), (dns.rdatatype.CNAME, "portal.example.net.")]
        # As over HTTP/1.1, neither the GET nor the POST left the engine.
        assert doh_origin.h2.requests == []
        passed = doh_request(c, target, dns.message.make_query("www.origin.example", "A").to_wire(), False)
        assert passed.status_code == 200 and passed.headers["cache-control"] == f"max-age={ORIGIN_TTL}"
        assert addresses(dns.message.from_wire(passed.content)) == [ORIGIN_A]
        assert doh_origin.h2.count(passed.request.url.raw_path.decode()) == 1
        # dnspython's own DoH client on the same connection.
        v6 = dns.query.https(dns.message.make_query("tracker.ads.example", "AAAA"), target, post=False, session=c,
                             timeout=60)
        assert addresses(v6) == ["2001:db8::10"]
    assert "tracker.ads.example" not in doh_origin.queries
    wait_doh_log(doh_stack, "Hit domain: login.example.com")
