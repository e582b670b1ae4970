"""Replace, insert and hijack rules of the HTTP policy plugin through the real
engine: dovsim hands curl's flows to vrx, which rewrites them on their way to
and from the origin (a Python origin that reports what it received, and nginx
with gzip on), over plain HTTP/1 and through intercepted TLS. The rate limiter
meters inserts and hijacks against a real redis-server."""

import gzip
import hashlib
import json
import os
import shutil
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import cachelib
import e2elib
import tlslib
from e2elib import read_text, wait_for

PAGE = (b"<html><head><title>t</title></head>"
        b"<body><p>foo one, foo two</p></body></html>\n")
JQUERY_PAGE = (b"<html><head><script src=\"/js/jquery.min.js\"></script><script>var a;</script></head>"
               b"<body>x</body></html>\n")
SCRIPT = b"window.vrxInserted=1;"
STYLE = b"body{color:red}"
HIJACK_FILE = bytes(range(256)) * 64
JS = b'<script type="text/javascript" class="RQ_SCRIPT">%s</script>'
CSS = b'<style type="text/css" class="RQ_SCRIPT">%s</style>'
HOLD_LIMIT = 65536
# Past the hold bound, with enough "foo" in it to show the rule did not run.
BIG_PAGE = b"<html><head></head><body>" + b"foo bar baz " * 20000 + b"</body></html>\n"
# Exponential backtracking for "(a+)+$" when the text ends in something else.
EVIL_PAGE = b"<html><head></head><body>" + b"a" * 30000 + b"!</body></html>\n"


# ---------------------------------------------------------------- origins

class ReportingOrigin(BaseHTTPRequestHandler):
    """Answers every request with a JSON report of what it received, in a
    body that also holds "foo", and an X-Reply field."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _answer(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else b""
        report = {"path": self.path, "probe": self.headers.get("X-Probe"), "body": body.decode("latin-1")}
        out = json.dumps(report).encode() + b"\nfoo and food\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("X-Reply", "reply-orig")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = _answer


@pytest.fixture(scope="module")
def reporting_origin():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), ReportingOrigin)
    srv.daemon_threads = True
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield f"127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()
    srv.server_close()


@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    d = tmp_path_factory.mktemp("torvi-pages")
    for name, body in (("page.html", PAGE), ("jquery.html", JQUERY_PAGE), ("big.html", BIG_PAGE),
                       ("evil.html", EVIL_PAGE), ("nobody.html", b"<html><head></head><p>no end</p></html>\n"),
                       ("data.json", b'{"foo": 1}\n')):
        (d / name).write_bytes(body)
    return d


@pytest.fixture(scope="module")
def gzip_nginx(tmp_path_factory, test_ca, pages):
    """nginx over the pages with gzip on (bodies of unknown length when
    compressed)."""
    n = e2elib.Nginx(str(tmp_path_factory.mktemp("gzip-nginx")), str(pages), test_ca["cert"], test_ca["key"])
    conf = read_text(n.conf).replace("sendfile on;", "sendfile on; gzip on; gzip_min_length 1; "
                                     "gzip_types text/plain application/json;")
    with open(n.conf, "w") as f:
        f.write(conf)
    n.start()
    yield n
    n.stop()


# ---------------------------------------------------------------- redis

@pytest.fixture
def redis(tmp_path):
    r = cachelib.RedisNode(str(tmp_path), unix=True).start()
    yield r
    if r.proc is not None:
        r.stop()
    shutil.rmtree(r.sock_dir, ignore_errors=True)


# ---------------------------------------------------------------- rules

def ctrl_rule(rule_id, region, action="0x30"):
    return [rule_id, 0, action, 1, 1, "", region, 1]


def url_condition(item, rule_id, fragment):
    return [item, rule_id, 1, "sub", 0, "", fragment, 1]


class Policy:
    """Control rules, each selected by a fragment of the url, and the insert
    and hijack profiles they name."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.rules, self.urls, self.inserts, self.hijacks = [], [], [], []

    def add(self, fragment, region):
        rid = 100 + len(self.rules)
        region = dict({"protocol": "http"}, **region)
        self.rules.append(ctrl_rule(rid, region))
        self.urls.append(url_condition(rid, rid, fragment))
        return rid

    def _resource(self, name, data):
        """Writes data to the resource file name; returns its path."""
        path = os.path.join(self.workdir, "resource", name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def insert_profile(self, pid, script, kind, position):
        path = self._resource(f"script-{pid}", script)
        self.inserts.append([pid, f"script-{pid}", kind, path, position, 1])
        return pid

    def hijack_profile(self, pid, download_name, content_type, data):
        path = self._resource(f"hijack-{pid}", data)
        self.hijacks.append([pid, f"hijack-{pid}", download_name, content_type, path, 1])
        return pid

    def tables(self):
        return {"PXY_CTRL_COMPILE": self.rules, "ZTQ_FIELD_HTTP_URL": self.urls,
                "PXY_PROFILE_INSERT_SCRIPTS": self.inserts, "PXY_PROFILE_HIJACK_FILES": self.hijacks}


def write_policy(workdir, policy):
    path = os.path.join(workdir, "resource", "nork", "static_rules.json")
    with open(path) as f:
        rules = json.load(f)
    rules.setdefault("tables", {}).update(policy.tables())
    with open(path + ".tmp", "w") as f:
        json.dump(rules, f)
    os.replace(path + ".tmp", path)


def torvi_keys(path, keys):
    e2elib.set_profile_keys(path, keys)


def plain_stack(make_stack, origins, build_policy, torvi=None):
    """A stack over plain HTTP whose policy is built by build_policy(policy)."""
    s = make_stack(origins, start=False)
    p = Policy(s.workdir)
    build_policy(p)
    write_policy(s.workdir, p)
    keys = {("ACTIONS", "body_hold_limit"): HOLD_LIMIT}
    keys.update(torvi or {})
    torvi_keys(os.path.join(s.workdir, "conf", "torvi", "torvi_pxy.conf"), keys)
    s.start(origins)
    s.policy = p
    return s


def curl(*args, timeout=60):
    return tlslib.curl("--http1.1", "-D", "-", *args, timeout=timeout)


def split_response(out):
    """(status, {lower-case name: [values]}, body) of curl -D - output."""
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return int(lines[0].split()[1]), fields, body


def get(port, path, *extra, host="127.0.0.1"):
    _, p = curl(*extra, f"http://{host}:{port}{path}")
    assert p.returncode == 0, p.stderr
    return split_response(p.stdout)


# ---------------------------------------------------------------- replace

def zones_policy(p):
    p.add("/zones/", {"method": "replace", "rules": [
        {"search_in": "http_req_uri", "find": "orig-path", "replace_with": "new-path"},
        {"search_in": "HTTP_REQ_HEADER", "find": "probe-(\\w+)", "replace_with": "probe-new-$1"},
        {"search_in": "http_req_body", "find": "body-orig", "replace_with": "body-new"},
        {"search_in": "http_resp_header", "find": "reply-orig", "replace_with": "reply-new"},
        {"search_in": "http_resp_body", "find": "foo", "replace_with": "bar"},
        {"search_in": "http_resp_body", "find": "bard", "replace_with": "second-sees-first"},
        {"search_in": "http_everywhere", "find": ".", "replace_with": "X"},
    ]})


def test_replace_in_every_zone(make_stack, reporting_origin):
    """One rule with a pattern for each zone: the origin sees the rewritten
    target, header and body; the client the rewritten field and body. A zone
    of an unknown name never applies."""
    s = plain_stack(make_stack, {"origin": reporting_origin}, zones_policy)
    status, fields, body = get(s.port("origin"), "/zones/orig-path?q=1", "-H", "X-Probe: probe-orig",
                               "--data-binary", "a=body-orig")
    assert status == 200
    assert fields["x-reply"] == ["reply-new"]
    report_line, rest = body.split(b"\n", 1)
    report = json.loads(report_line)
    assert report == {"path": "/zones/new-path?q=1", "probe": "probe-new-orig", "body": "a=body-new"}
    assert rest == b"bar and second-sees-first\n"
    assert fields["content-length"] == [str(len(body))]


def test_replace_of_a_post_the_doh_plugin_holds(make_stack, reporting_origin):
    """A POST with the DoH media type is held by the "DOH" plugin (registered
    before this one) as a built copy; a request replace rule then installs
    its own in its place. The origin gets the rewritten request; the copy the
    DoH plugin still feeds until the body is decided stays valid (the
    sanitizer tree catches any use of a freed one)."""
    s = plain_stack(make_stack, {"origin": reporting_origin}, zones_policy)
    status, _, body = get(s.port("origin"), "/zones/orig-path", "-H", "Content-Type: application/dns-message",
                          "--data-binary", "a=body-orig")
    assert status == 200
    report = json.loads(body.split(b"\n", 1)[0])
    assert report == {"path": "/zones/new-path", "probe": None, "body": "a=body-new"}
    assert s.engine.alive()


def test_replace_in_gzip_body_is_encoded_again(make_stack, gzip_nginx):
    def policy(p):
        p.add("/page.html", {"method": "replace", "rules": [
            {"search_in": "http_resp_body", "find": "foo", "replace_with": "bar"}]})

    s = plain_stack(make_stack, {"http": f"127.0.0.1:{gzip_nginx.http_port}"}, policy)
    want = PAGE.replace(b"foo", b"bar")
    # Raw: the client that accepts gzip gets the new text gzip-compressed.
    status, fields, body = get(s.port("http"), "/page.html", "-H", "Accept-Encoding: gzip")
    assert status == 200 and fields["content-encoding"] == ["gzip"]
    assert fields["content-length"] == [str(len(body))]
    assert gzip.decompress(body) == want
    # curl --compressed decodes it itself.
    _, fields, body = get(s.port("http"), "/page.html", "--compressed")
    assert body == want
    # A client that accepts nothing gets it uncompressed, without the
    # received Content-Encoding.
    _, fields, body = get(s.port("http"), "/page.html")
    assert body == want and "content-encoding" not in fields


def test_replace_through_intercepted_tls(make_tls_stack, tls_env):
    """The same rewriting inside an intercepted TLS flow."""
    docroot = tls_env.docroot
    os.makedirs(os.path.join(docroot, "torvi"), exist_ok=True)
    with open(os.path.join(docroot, "torvi", "page.html"), "wb") as f:
        f.write(PAGE)
    p = Policy(None)
    p.add("/torvi/page.html", {"method": "replace", "rules": [
        {"search_in": "http_resp_body", "find": "foo (\\w+)", "replace_with": "tls-$1"}]})
    s = make_tls_stack({"main": tls_env.nginx.origin("main")}, tables=p.tables())
    port = s.port("main")
    _, out = curl("--cacert", tls_env.gateway["ca_cert"], "--resolve", f"localhost:{port}:127.0.0.1",
                  f"https://localhost:{port}/torvi/page.html")
    assert out.returncode == 0, out.stderr
    assert split_response(out.stdout)[2] == PAGE.replace(b"foo one", b"tls-one").replace(b"foo two", b"tls-two")


def test_replace_at_half_ratio_is_whole_or_nothing_per_transaction(make_stack, gzip_nginx, tmp_path):
    """The enforcement draw holds for a whole transaction: over many
    kept-alive transactions each page is either rewritten everywhere or
    passed as it was, and every one completes."""
    def policy(p):
        p.add("/page.html", {"method": "replace", "enforcement_ratio": 0.5, "rules": [
            {"search_in": "http_resp_header", "find": "text/html", "replace_with": "text/html; x=1"},
            {"search_in": "http_resp_body", "find": "foo", "replace_with": "bar"}]})

    s = plain_stack(make_stack, {"http": f"127.0.0.1:{gzip_nginx.http_port}"}, policy)
    n = 40
    args = ["-D", str(tmp_path / "heads")]
    for i in range(n):
        args += ["-o", str(tmp_path / f"b{i}"), f"http://127.0.0.1:{s.port('http')}/page.html?i={i}"]
    _, p = tlslib.curl("--http1.1", *args)
    assert p.returncode == 0, p.stderr
    replaced = 0
    for i in range(n):
        body = (tmp_path / f"b{i}").read_bytes()
        assert body in (PAGE, PAGE.replace(b"foo", b"bar")), i
        replaced += body != PAGE
    assert 0 < replaced < n
    # The header rule ran exactly where the body rule did.
    assert (tmp_path / "heads").read_text().count("text/html; x=1") == replaced


# ---------------------------------------------------------------- insert

INSERT_CASES = [
    # (kind, position, page, expected body)
    ("js", "after_page_load", PAGE, PAGE.replace(b"</body>", JS % SCRIPT + b"</body>")),
    ("css", "after_page_load", PAGE, PAGE.replace(b"</body>", CSS % STYLE + b"</body>")),
    ("js", "before_page_load", PAGE, PAGE.replace(b"</head>", JS % SCRIPT + b"</head>")),
    ("css", "before_page_load", PAGE, PAGE.replace(b"</head>", CSS % STYLE + b"</head>")),
    ("js", "before_page_load", JQUERY_PAGE,
     JQUERY_PAGE.replace(b"jquery.min.js\"></script>", b"jquery.min.js\"></script>" + JS % SCRIPT)),
]


def test_insert_at_each_position(make_stack, gzip_nginx):
    pages = {b"": "page.html", JQUERY_PAGE: "jquery.html"}

    def policy(p):
        for i, (kind, position, page, _) in enumerate(INSERT_CASES):
            pid = p.insert_profile(i + 1, SCRIPT if kind == "js" else STYLE, kind, position)
            p.add(f"/{pages.get(page, 'page.html')}?case={i}", {"method": "insert", "insert_profile": pid})
        pid = p.insert_profile(50, SCRIPT, "js", "after_page_load")
        p.add("/nobody.html", {"method": "insert", "insert_profile": pid})
        p.add("/data.json", {"method": "insert", "insert_profile": pid})

    s = plain_stack(make_stack, {"http": f"127.0.0.1:{gzip_nginx.http_port}"}, policy)
    port = s.port("http")
    for i, (kind, position, page, want) in enumerate(INSERT_CASES):
        for extra in ((), ("--compressed",)):
            _, _, body = get(port, f"/{pages.get(page, 'page.html')}?case={i}", *extra)
            assert body == want, (kind, position, extra)
    # No insertion point, or not HTML: the body passes as it was.
    assert get(port, "/nobody.html")[2] == b"<html><head></head><p>no end</p></html>\n"
    assert get(port, "/data.json")[2] == b'{"foo": 1}\n'


# ---------------------------------------------------------------- hijack

def test_hijack_sends_the_file(make_stack, gzip_nginx):
    def policy(p):
        p.add("/page.html?named", {"method": "hijack", "hijack_profile": p.hijack_profile(
            7, "update.exe", "application/x-msdownload", HIJACK_FILE)})
        p.add("/page.html?unnamed", {"method": "hijack", "hijack_profile": p.hijack_profile(
            8, "null", "application/octet-stream", HIJACK_FILE)})

    s = plain_stack(make_stack, {"http": f"127.0.0.1:{gzip_nginx.http_port}"}, policy)
    status, fields, body = get(s.port("http"), "/page.html?named")
    assert status == 200 and body == HIJACK_FILE
    assert fields["content-type"] == ["application/x-msdownload"]
    assert fields["content-disposition"] == ['filename="update.exe"']
    assert fields["content-length"] == [str(len(HIJACK_FILE))]
    status, fields, body = get(s.port("http"), "/page.html?unnamed")
    assert status == 200 and body == HIJACK_FILE and "content-disposition" not in fields


# ---------------------------------------------------------------- bounds

def test_huge_bodies_pass_whole_and_catastrophic_patterns_stop(make_stack, gzip_nginx):
    """A body over the hold bound goes on unchanged (announced by its length,
    or growing past the bound while compressed); a pattern with exponential
    backtracking is cut off by the match limit and the page passes."""
    def policy(p):
        p.add("/big.html", {"method": "replace", "rules": [
            {"search_in": "http_resp_body", "find": "foo", "replace_with": "XXX"}]})
        p.add("/evil.html", {"method": "replace", "rules": [
            {"search_in": "http_resp_body", "find": "(a+)+$", "replace_with": "x"},
            {"search_in": "http_resp_body", "find": "!", "replace_with": "?"}]})

    s = plain_stack(make_stack, {"http": f"127.0.0.1:{gzip_nginx.http_port}"}, policy)
    port = s.port("http")
    for extra in ((), ("--compressed",)):
        _, _, body = get(port, "/big.html", *extra)
        assert hashlib.sha256(body).hexdigest() == hashlib.sha256(BIG_PAGE).hexdigest(), extra
        # Unbounded, the first rule would run for ages and curl give up.
        _, _, body = get(port, "/evil.html", *extra)
        assert body == EVIL_PAGE.replace(b"!", b"?"), extra
    # One notice per message over the bound, not one per piece.
    wait_for(lambda: s.engine.log("torvi").count("over body_hold_limit") == 2, what="two over-bound notices")


# ---------------------------------------------------------------- rate limiter

def limiter_keys(redis):
    return {("ratelimit", "enable"): 1, ("ratelimit", "redis_server"): redis.sock,
            ("ratelimit", "token_name"): "vrx_tokens"}


def insert_policy(p):
    pid = p.insert_profile(1, SCRIPT, "js", "after_page_load")
    p.add("/page.html", {"method": "insert", "insert_profile": pid})


INSERTED = PAGE.replace(b"</body>", JS % SCRIPT + b"</body>")


def test_rate_limiter_grants_refuses_and_goes_on_through_a_redis_outage(make_stack, gzip_nginx, redis):
    redis.cli("SET", "vrx_tokens", "0")
    s = plain_stack(make_stack, {"http": f"127.0.0.1:{gzip_nginx.http_port}"}, insert_policy,
                    torvi=limiter_keys(redis))
    port = s.port("http")
    # An empty bucket: the page passes as the origin sent it.
    for _ in range(3):
        assert get(port, "/page.html")[2] == PAGE
    wait_for(lambda: "No token is available to send data, profile_id = 1" in s.engine.log("torvi"),
             what="the refusal in the log")
    # Tokens in redis: the producer moves them into the bucket, inserts go on.
    redis.cli("SET", "vrx_tokens", str(len(SCRIPT) * 4))
    wait_for(lambda: get(port, "/page.html")[2] == INSERTED, timeout=60, what="an insert once tokens exist")
    wait_for(lambda: redis.cli("GET", "vrx_tokens") == "0", timeout=60, what="tokens taken from redis")
    # redis gone: the limiter feeds its minimum and inserts go on at a low
    # rate; they still do once redis is back.
    redis.stop()
    wait_for(lambda: get(port, "/page.html")[2] == INSERTED, timeout=60, what="inserts while redis is down")
    redis.start()
    wait_for(lambda: get(port, "/page.html")[2] == INSERTED, timeout=60, what="inserts after the restart")


def test_rate_limiter_with_redis_down_at_start_up_still_grants(make_stack, gzip_nginx, redis):
    redis.stop()
    s = plain_stack(make_stack, {"http": f"127.0.0.1:{gzip_nginx.http_port}"}, insert_policy,
                    torvi=limiter_keys(redis))
    wait_for(lambda: get(s.port("http"), "/page.html")[2] == INSERTED, timeout=60, what="inserts without redis")


def test_rate_limiter_meters_hijacked_files(make_stack, gzip_nginx, redis):
    redis.cli("SET", "vrx_tokens", str(len(HIJACK_FILE) - 1))

    def policy(p):
        p.add("/page.html", {"method": "hijack", "hijack_profile": p.hijack_profile(
            3, "f.bin", "application/octet-stream", HIJACK_FILE)})

    s = plain_stack(make_stack, {"http": f"127.0.0.1:{gzip_nginx.http_port}"}, policy, torvi=limiter_keys(redis))
    port = s.port("http")
    wait_for(lambda: redis.cli("GET", "vrx_tokens") == "0", timeout=60, what="tokens taken from redis")
    # One token short of the file: the server's page passes.
    assert get(port, "/page.html")[2] == PAGE
    redis.cli("SET", "vrx_tokens", "1")
    wait_for(lambda: get(port, "/page.html")[2] == HIJACK_FILE, timeout=60, what="the hijack once tokens suffice")
