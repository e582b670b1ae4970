"""The web cache through the real engine: curl's requests go through dovsim
and vrx to an nginx origin whose cache headers each test sets; responses are
stored in s3rver (with redis beside it where a test says so) and served back
from there with "X-VK-Cache-Lookup: HIT". The origin's access log tells what
reached it, the object store's bucket what was stored, and the engine's
"vrx_cache" statistics what the cache counted."""

import email.utils
import gzip
import os
import re
import signal
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import cachelib
import policylib
import tlslib
from cachelib import CacheOrigin, Page, S3rver, cache_keys, cache_rule, cache_rules, cache_url, http_date
from e2elib import wait_for
from policylib import header

# Long enough that no test sees a page go stale unless it means to.
FRESH = "max-age=600"
# A request that asks for a cached copy without revalidation.
CACHED_OK = ("-H", "Cache-Control: max-age=3600")


@pytest.fixture
def store(tmp_path):
    s = S3rver(str(tmp_path)).start()
    yield s
    s.stop()


@pytest.fixture
def cache_stack(make_stack, tls_env, kafka, tmp_path, test_ca):
    """cache_stack(pages, store, rules=(), urls=(), cookies=(), extra=None,
    redis=None, http2=False, overrides=None): an engine with the web cache
    on that store (extra: more VELKA_CACHE keys; overrides: vrx.conf keys),
    and the nginx origin serving the pages (origins "plain" and "tls")."""
    made = []

    def make(pages, store, rules=(), urls=(), cookies=(), extra=None, redis=None, http2=False, overrides=None):
        d = tmp_path / f"origin{len(made)}"
        d.mkdir()
        origin = CacheOrigin(str(d), test_ca, pages, http2=http2).start()
        made.append(origin)
        keys = {"cache_key_bloom_size": 10000, "cache_wait_ms": 3000}
        keys.update(extra or {})
        s = policylib.make_policy_stack(make_stack, tls_env, kafka, {"plain": origin.http, "tls": origin.https},
                                        cache_rules(rules, urls, cookies),
                                        torvi=cache_keys(store, redis=redis, extra=keys), overrides=overrides)
        s.origin = origin
        return s

    yield make
    for o in made:
        o.stop()


def get(stack, path, *args, tls=False, h2=False, timeout=60):
    """curl through the engine: (status or None, headers text, body, curl's exit code)."""
    _, p = policylib.curl_stack(stack, path, args, tls=tls, h2=h2, timeout=timeout)
    out = p.stdout
    head, _, body = out.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/"):
        return None, "", out, p.returncode
    return int(head.split()[1]), head.decode(errors="replace"), body, p.returncode


def is_hit(head):
    return header(head, "X-VK-Cache-Lookup") == "HIT"


def cache_counters(stack):
    """The web cache's statistics from the engine's Prometheus endpoint."""
    url = f"http://127.0.0.1:{stack.engine.prom_port}{stack.engine.prom_path}"
    with urllib.request.urlopen(url, timeout=30) as r:
        text = r.read().decode()
    values = {}
    for line in text.splitlines():
        m = re.match(r"^vrx_cache_([A-Za-z0-9_]+)(?:\{[^}]*\})? (-?[0-9.eE+]+)$", line)
        if m:
            values[m.group(1)] = float(m.group(2))
    return values


def wait_counter(stack, name, pred, what=None):
    return wait_for(lambda: pred(cache_counters(stack).get(name, 0)), timeout=60, what=what or name)


def wait_released(stack):
    """No session held by the cache any more. The policy plugin publishes
    "suspending" with the statistics cycle, so a snapshot taken just after a
    hit can still show the suspension it resumed from: wait for a cycle that
    shows none (a session truly left held keeps it above 0)."""
    wait_for(lambda: stack.engine.counters().get("suspending", -1) == 0, timeout=60, what="no session held")


def wait_stored(store, n):
    wait_for(lambda: store.object_count() >= n, timeout=60, what=f"{n} object(s) in the bucket")


MODES = [dict(), dict(tls=True), dict(h2=True)]
MODE_IDS = ["plain", "intercepted", "h2"]


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_second_request_is_served_from_the_store(cache_stack, store, mode):
    page = Page("/a.bin", size=20000, cache_control=FRESH, etag='"v1"', content_type="application/octet-stream")
    stack = cache_stack([page], store, http2=True)
    status, head, body, _ = get(stack, page.path, *CACHED_OK, **mode)
    assert status == 200 and body == page.data() and not is_hit(head)
    wait_stored(store, 1)
    status, head, body, _ = get(stack, page.path, *CACHED_OK, **mode)
    assert status == 200 and is_hit(head), head
    assert body == page.data()
    assert int(header(head, "Content-Length")) == len(page.data())
    assert header(head, "Content-Type") == "application/octet-stream"
    assert header(head, "Etag") == '"v1"'
    assert len(stack.origin.wait_count(page.path, 1)) == 1
    # A miss then a hit: two reads, one of them found (each counted once).
    counters = wait_for(lambda: (c := cache_counters(stack)).get("cache_read", 0) >= 2 and c, timeout=60,
                        what="two cache reads")
    assert counters.get("hit_num") == 1 and counters.get("cache_hit") == 0.5, counters
    assert os.path.exists(os.path.join(stack.workdir, "log", "cache.fs2"))
    wait_released(stack)


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_revalidation_asks_the_origin_and_a_304_serves_the_stored_copy(cache_stack, store, mode):
    lm = int(time.time()) - 86400
    page = Page("/r.txt", size=8000, cache_control=FRESH, etag='"r1"', last_modified=lm)
    stack = cache_stack([page], store, http2=True)
    # No cache directive in the request: the stored copy is checked first.
    status, head, body, _ = get(stack, page.path, **mode)
    assert status == 200 and body == page.data() and not is_hit(head)
    wait_stored(store, 1)
    status, head, body, _ = get(stack, page.path, **mode)
    assert status == 200 and is_hit(head), head
    assert body == page.data()
    first, second = stack.origin.wait_count(page.path, 2)
    assert first["if_none_match"] in ("", "-") and first["status"] == "200"
    assert second["if_none_match"] == '"r1"' and second["if_modified_since"] == http_date(lm)
    assert second["status"] == "304"
    # The client's own conditions are replaced, not passed on beside ours.
    status, head, body, _ = get(stack, page.path, "-H", 'If-None-Match: "other"', **mode)
    assert status == 200 and is_hit(head) and body == page.data()
    assert stack.origin.wait_count(page.path, 3)[2]["if_none_match"] == '"r1"'


def test_expired_object_is_fetched_again(cache_stack, store):
    page = Page("/e.bin", size=4000, cache_control="max-age=1", content_type="application/octet-stream")
    stack = cache_stack([page], store)
    get(stack, page.path, *CACHED_OK)
    wait_stored(store, 1)
    stored_at = time.time()
    wait_for(lambda: time.time() > stored_at + 2.5, timeout=60, what="the stored copy to expire")
    status, head, body, _ = get(stack, page.path, *CACHED_OK)
    assert status == 200 and not is_hit(head) and body == page.data()
    assert len(stack.origin.wait_count(page.path, 2)) == 2


def test_min_use_two_stores_on_the_second_request(cache_stack, store):
    page = Page("/m.bin", size=5000, cache_control=FRESH, content_type="application/octet-stream")
    # Uses are counted per worker: one worker sees every request here.
    stack = cache_stack([page], store, extra={"min_use": 2}, overrides={("system", "nr_worker_threads"): 1})
    for _ in range(2):
        status, head, body, _ = get(stack, page.path, *CACHED_OK)
        assert status == 200 and not is_hit(head) and body == page.data()
    wait_stored(store, 1)
    status, head, body, _ = get(stack, page.path, *CACHED_OK)
    assert status == 200 and is_hit(head) and body == page.data()
    assert len(stack.origin.wait_count(page.path, 2)) == 2
    # Three reads, one upload.
    wait_counter(stack, "cache_read", lambda v: v == 3)
    assert cache_counters(stack).get("cache_write") == 1


def test_size_bounds(cache_stack, store):
    sizes = {1023: False, 1024: True, 4096: True, 4097: False}
    pages = [Page(f"/s{n}", size=n, cache_control=FRESH) for n in sizes]
    stack = cache_stack(pages, store, extra={"max_cache_obj_size": 4096})
    for p in pages:
        assert get(stack, p.path, *CACHED_OK)[2] == p.data()
    wait_stored(store, 2)
    wait_counter(stack, "write_bypass", lambda v: v == 2)
    for p, n in zip(pages, sizes):
        status, head, body, _ = get(stack, p.path, *CACHED_OK)
        assert body == p.data() and is_hit(head) == sizes[n], p.path
    assert store.object_count() == 2


def test_ignored_query_parameters_and_cookie_in_the_key(cache_stack, store):
    params = {"cache_key": {"ignore_qs": ["utm"], "cookie": "sid"}, "cache_cookied_cont": 1}
    pages = [Page("/q", size=2000, cache_control=FRESH), Page("/k", size=2000, cache_control=FRESH)]
    stack = cache_stack(pages, store, rules=[cache_rule(1, params)], urls=[cache_url(1, 1, "127.0.0.1")])
    cases = [
        # path, request headers, served from the store
        ("/q?a=1&utm=x", (), False),
        ("/q?a=1&utm=y", (), True),      # only the ignored parameter differs
        ("/q?a=1&UTM=z&b=2", (), False),  # another parameter set
        ("/q?a=1&b=2", (), True),
        ("/q?a=1b&c=2", (), False),      # separators kept: not the same as a=1&bc=2
        ("/q?a=1&bc=2", (), False),
        ("/k", ("-H", "Cookie: x=1; sid=abc"), False),
        ("/k", ("-H", "Cookie: sid=abc"), True),
        ("/k", ("-H", "Cookie: SID=abc; y=2"), True),  # the name in any case
        ("/k", ("-H", "Cookie: sid=other"), False),
    ]
    stored = 0
    for path, hdrs, hit in cases:
        status, head, body, _ = get(stack, path, *CACHED_OK, *hdrs)
        assert status == 200 and is_hit(head) == hit, (path, hdrs)
        assert body == pages[0 if path.startswith("/q") else 1].data()
        if not hit:
            stored += 1
            wait_stored(store, stored)


def test_dynamic_urls_are_cached_only_when_a_rule_says_so(cache_stack, store):
    pages = [Page(p, size=2000, cache_control=FRESH) for p in ("/x.aspx", "/cgi-bin/x", "/y.aspx", "/a.asp.html")]
    stack = cache_stack(pages, store, rules=[cache_rule(1, {"cache_dyn_url": 1})], urls=[cache_url(1, 1, "/y.aspx")])
    expect = {"/x.aspx": False, "/cgi-bin/x": False, "/y.aspx": True, "/a.asp.html": True}
    for p in pages:
        get(stack, p.path, *CACHED_OK)
    wait_stored(store, 2)
    for p in pages:
        status, head, body, _ = get(stack, p.path, *CACHED_OK)
        assert body == p.data() and is_hit(head) == expect[p.path], p.path
    assert store.object_count() == 2


def test_bypass_rule_keeps_pages_out(cache_stack, store):
    pages = [Page("/no/a", size=2000, cache_control=FRESH), Page("/yes/a", size=2000, cache_control=FRESH)]
    stack = cache_stack(pages, store, rules=[cache_rule(1, bypass=True)], urls=[cache_url(1, 1, "/no/")])
    for _ in range(2):
        for p in pages:
            assert get(stack, p.path, *CACHED_OK)[2] == p.data()
        wait_stored(store, 1)
    assert len(stack.origin.wait_count("/no/a", 2)) == 2 and len(stack.origin.wait_count("/yes/a", 1)) == 1


# Response headers, whether the response is stored, and whether the stored
# copy answers a request that allows a direct read. Copies the origin must
# confirm before every use are stored but never answer unconfirmed (these
# pages have no validators to confirm them with: the origin answers).
FRESHNESS_ROWS = [
    ("max-age", dict(cache_control="max-age=600"), True, True),
    ("s-maxage", dict(cache_control="s-maxage=600, max-age=0"), True, True),
    ("no-store", dict(cache_control="no-store"), False, False),
    ("No-Store", dict(cache_control="No-Store"), False, False),
    ("private", dict(cache_control="private, max-age=600"), False, False),
    ("Private", dict(cache_control="Private"), False, False),
    ("no-cache", dict(cache_control="no-cache"), True, False),
    ("max-age=0", dict(cache_control="max-age=0"), True, False),
    ("s-maxage=0", dict(cache_control="s-maxage=0, max-age=600"), True, False),
    ("must-revalidate", dict(cache_control="max-age=60, must-revalidate"), True, True),
    ("must-revalidate, no time left", dict(cache_control="must-revalidate"), True, False),
    ("expires", dict(expires=http_date(time.time() + 3600)), True, True),
    ("no directive", dict(), True, True),
    ("pragma no-cache", dict(headers=(("Pragma", "no-cache"),)), True, False),
    ("pragma with private", dict(cache_control="private", headers=(("Pragma", "x"),)), False, False),
    ("chunked", dict(cache_control="max-age=600", chunked=True), False, False),
    ("set-cookie", dict(cache_control="max-age=600", set_cookie="s=1"), False, False),
    ("vary accept-encoding", dict(cache_control="max-age=600", vary="Accept-Encoding"), True, True),
    ("vary user-agent", dict(cache_control="max-age=600", vary="User-Agent"), False, False),
    ("html", dict(cache_control="max-age=600", content_type="text/html"), False, False),
]


def test_freshness_rows_decide_what_is_stored(cache_stack, store):
    pages = [Page(f"/f{i}", size=2000, **kw) for i, (_, kw, _, _) in enumerate(FRESHNESS_ROWS)]
    stack = cache_stack(pages, store)
    for p in pages:
        assert get(stack, p.path, *CACHED_OK)[2] == p.data()
    stored = sum(1 for row in FRESHNESS_ROWS if row[2])
    wait_stored(store, stored)
    refused = len(FRESHNESS_ROWS) - stored
    wait_counter(stack, "write_forbid", lambda v: v == refused)
    for p, (name, _, _, served) in zip(pages, FRESHNESS_ROWS):
        status, head, body, _ = get(stack, p.path, *CACHED_OK)
        assert body == p.data() and is_hit(head) == served, name
    assert store.object_count() == stored


# Responses the origin says must never be used unconfirmed.
MUST_CONFIRM = ["max-age=0", "no-cache", "no-cache, max-age=600", "must-revalidate", "s-maxage=0, max-age=600"]


@pytest.mark.parametrize("direct,mode", [("request max-age", {}), ("no_revalidate rule", {}),
                                         ("request max-age", dict(h2=True))],
                         ids=["request max-age", "no_revalidate rule", "request max-age, h2"])
def test_copies_the_origin_must_confirm_are_revalidated_before_every_use(cache_stack, store, direct, mode):
    """Such a copy is stored, but whatever lets a request read the store
    directly (its own max-age, a rule's no_revalidate), each use asks the
    origin first: a 304 serves the copy, a changed page reaches the client
    and replaces the copy. It is kept for revalidate_obj_life, not for the
    store's week-long default."""
    lm = int(time.time()) - 86400
    pages = [Page(f"/mc{i}", size=3000, cache_control=cc, last_modified=lm) for i, cc in enumerate(MUST_CONFIRM)]
    if direct == "no_revalidate rule":
        # A request without directives, read directly under the rule.
        stack = cache_stack(pages, store, rules=[cache_rule(1, {"no_revalidate": 1})], urls=[cache_url(1, 1, "/mc")],
                            http2=True)
        args = ()
    else:
        stack = cache_stack(pages, store, http2=True)
        args = CACHED_OK
    for p in pages:
        status, head, body, _ = get(stack, p.path, *args, **mode)
        assert status == 200 and body == p.data() and not is_hit(head)
    wait_stored(store, len(pages))

    def asked(p, n, since, status):
        rec = stack.origin.wait_count(p.path, n)[n - 1]
        assert (rec["if_modified_since"], rec["status"]) == (http_date(since), status), (p.cache_control, rec)

    # Confirmed with a 304: the stored copy answers.
    for p in pages:
        status, head, body, _ = get(stack, p.path, *args, **mode)
        assert status == 200 and is_hit(head) and body == p.data(), p.cache_control
        asked(p, 2, lm, "304")
    # Changed at the origin: the client gets the new page, which replaces the copy.
    changed = {p.path: b"changed " + p.data() for p in pages}
    for p in pages:
        stack.origin.set_body(p.path, changed[p.path], last_modified=lm + 60)
        status, head, body, _ = get(stack, p.path, *args, **mode)
        assert status == 200 and not is_hit(head) and body == changed[p.path], p.cache_control
        asked(p, 3, lm, "200")
    wait_for(lambda: sorted(b for b, _ in store.objects()) == sorted(changed.values()), timeout=60,
             what="the changed pages stored in place of the old copies")
    for p in pages:
        status, head, body, _ = get(stack, p.path, *args, **mode)
        assert status == 200 and is_hit(head) and body == changed[p.path], p.cache_control
        asked(p, 4, lm + 60, "304")
    objects = wait_for(lambda: (o := store.objects()) and all("expires" in m for _, m in o) and o, timeout=60,
                       what="the objects' metadata")
    for _, meta in objects:
        expires = email.utils.parsedate_to_datetime(meta["expires"]).timestamp()
        assert expires < time.time() + 3600 + 120, meta


def test_never_stored_whatever_a_rule_says(cache_stack, store):
    force = {"force_caching": 1, "ignore_res_nocache": 1, "ignore_req_nocache": 1, "cache_cookied_cont": 1}
    rows = [
        # page fields, request headers, stored
        (dict(set_cookie="session=s3cr3t"), (), False),
        (dict(cache_control="private"), (), False),
        (dict(cache_control="max-age=600", vary="Cookie"), (), False),
        (dict(cache_control="max-age=600"), ("-H", "Authorization: Bearer t0ken"), False),
        (dict(cache_control="public, max-age=600"), ("-H", "Authorization: Bearer t0ken"), True),
        (dict(cache_control="no-store"), (), True),  # the flags relax no-store
    ]
    pages = [Page(f"/n{i}", size=2000, **kw) for i, (kw, _, _) in enumerate(rows)]
    stack = cache_stack(pages, store, rules=[cache_rule(1, force)], urls=[cache_url(1, 1, "/n")])
    for p, (_, hdrs, _) in zip(pages, rows):
        assert get(stack, p.path, *CACHED_OK, *hdrs)[2] == p.data()
    stored = sum(1 for r in rows if r[2])
    wait_stored(store, stored)
    wait_counter(stack, "write_forbid", lambda v: v == len(rows) - stored)
    for p, (kw, hdrs, expect) in zip(pages, rows):
        status, head, body, _ = get(stack, p.path, *CACHED_OK, *hdrs)
        assert body == p.data() and is_hit(head) == expect, kw
    assert store.object_count() == stored


def test_vary_accept_encoding_keys_by_the_encoding(cache_stack, store):
    page = Page("/v.txt", size=3000, cache_control=FRESH, vary="Accept-Encoding")
    stack = cache_stack([page], store)
    gz = ("-H", "Accept-Encoding: gzip")
    assert not is_hit(get(stack, page.path, *CACHED_OK, *gz)[1])
    wait_stored(store, 1)
    status, head, body, _ = get(stack, page.path, *CACHED_OK)
    assert not is_hit(head) and body == page.data()
    status, head, body, _ = get(stack, page.path, *CACHED_OK, *gz)
    assert is_hit(head) and body == page.data()
    assert header(head, "Content-Encoding") is None


def test_store_down_every_page_comes_from_the_origin(cache_stack):
    down = cachelib.unreachable_store()
    try:
        pages = [Page(f"/d{i}", size=3000, cache_control=FRESH, etag=f'"d{i}"') for i in range(3)]
        stack = cache_stack(pages, down)
        for args in ((), CACHED_OK):
            for p in pages:
                status, head, body, _ = get(stack, p.path, *args)
                assert status == 200 and body == p.data() and not is_hit(head)
        assert all(len(stack.origin.wait_count(p.path, 2)) == 2 for p in pages)
        # Both the meta reads and the object reads failed at the store.
        wait_counter(stack, "read_err", lambda v: v >= 6)
        wait_released(stack)
    finally:
        down.release()


def _signal(proc, sig):
    os.kill(proc.pid, sig)


@pytest.mark.parametrize("paused", ["object_store", "redis"])
def test_store_paused_then_gone_holds_no_client(cache_stack, store, tmp_path, paused):
    redis = cachelib.RedisNode(str(tmp_path)).start()
    try:
        pages = [Page(f"/p{i}", size=3000, cache_control=FRESH, etag=f'"p{i}"') for i in range(3)]
        stack = cache_stack(pages, store, redis=redis, extra={"cache_wait_ms": 700})
        # Stored while everything answers; metadata goes to redis.
        get(stack, pages[0].path)
        wait_for(lambda: redis.cli("DBSIZE") not in ("", "0"), timeout=60, what="metadata in redis")
        proc = store.proc if paused == "object_store" else redis.proc
        _signal(proc, signal.SIGSTOP)
        try:
            # Meta reads (redis) and object reads (object store) get no answer.
            for p in pages:
                status, head, body, _ = get(stack, p.path, *(CACHED_OK if paused == "object_store" else ()))
                assert status == 200 and body == p.data() and not is_hit(head)
            wait_counter(stack, "reading" if paused == "object_store" else "pending", lambda v: v >= 1)
        finally:
            _signal(proc, signal.SIGCONT)
        (store.stop if paused == "object_store" else redis.stop)()
        # Gone: connections are refused. (A stored copy that cannot be read
        # just after the origin confirmed it with 304 aborts the client's
        # transaction, so the object store's case asks for no revalidation.)
        for p in pages:
            status, head, body, _ = get(stack, p.path, *(CACHED_OK if paused == "object_store" else ()))
            assert status == 200 and body == p.data()
        wait_for(lambda: "cache lookup timed out" in stack.engine.log("torvi"), timeout=60, what="time-out logged")
        wait_released(stack)
        # The reads held by the pause have ended, and the statistics say so.
        wait_counter(stack, "reading" if paused == "object_store" else "pending", lambda v: v == 0)
    finally:
        redis.stop()


@pytest.mark.parametrize("cluster", [False, True], ids=["redis", "redis-cluster"])
def test_small_objects_kept_in_redis_are_served(cache_stack, store, tmp_path, cluster):
    redis = (cachelib.RedisCluster if cluster else cachelib.RedisNode)(str(tmp_path)).start()
    try:
        page = Page("/small.bin", size=4000, cache_control=FRESH, content_type="application/octet-stream")
        stack = cache_stack([page], store, redis=redis, extra={"CACHE_STORE_OBJECT_WAY": 2})
        get(stack, page.path, *CACHED_OK)
        wait_for(lambda: (redis.keys() if cluster else redis.cli("--scan").split()), timeout=60,
                 what="the object in redis")
        status, head, body, _ = get(stack, page.path, *CACHED_OK)
        assert status == 200 and is_hit(head) and body == page.data()
        assert store.object_count() == 0
        assert len(stack.origin.wait_count(page.path, 1)) == 1
    finally:
        redis.stop()


class CuttingStore(BaseHTTPRequestHandler):
    """An object store that has every object, announces its whole length
    and sends half of it before closing the connection."""
    protocol_version = "HTTP/1.1"
    length = 200000

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(self.length))
        self.send_header("Expires", http_date(time.time() + 3600))
        self.send_header("x-amz-meta-lm", str(int(time.time())))
        self.end_headers()
        self.wfile.write(b"x" * (self.length // 2))
        self.wfile.flush()
        self.close_connection = True


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_read_failing_mid_body_aborts_the_client(cache_stack, mode):
    server = ThreadingHTTPServer(("127.0.0.1", 0), CuttingStore)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()

    class Fake:
        port = server.server_address[1]
        bucket = "web-cache"

    try:
        page = Page("/cut.bin", size=3000, cache_control=FRESH)
        stack = cache_stack([page], Fake, http2=True)
        status, head, body, rc = get(stack, page.path, *CACHED_OK, timeout=60, **mode)
        # The client learns at once that the answer was cut (a reset of the
        # connection, or of the h2 stream; with or without the head,
        # depending on how far it got): never a short body taken whole, nor
        # left waiting for bytes that never come (curl's 28).
        assert rc in (18, 52, 56, 92), rc
        if status is not None:
            assert is_hit(head) and int(header(head, "Content-Length")) == CuttingStore.length
            assert len(body) < CuttingStore.length
        assert stack.origin.count(page.path) == 0
        # The engine goes on serving.
        status, head, body, rc = get(stack, "/index.html", **mode)
        assert status is not None
    finally:
        server.shutdown()
        server.server_close()


def test_nghttp_hit_and_miss_side_by_side_on_one_connection(cache_stack, store):
    """A stream held for the cache holds no other stream of its connection."""
    cached = Page("/one.bin", size=30000, cache_control=FRESH, content_type="application/octet-stream")
    other = Page("/two.bin", size=50000, cache_control="no-store", content_type="application/octet-stream")
    stack = cache_stack([cached, other], store, http2=True)
    port = stack.port("tls")

    def nghttp(*paths):
        return tlslib.run(["nghttp", "-v", "-n", "-H", "cache-control: max-age=3600",
                           *(f"https://localhost:{port}{p}" for p in paths)], timeout=60, check=False)

    # Stored from nghttp's own request: its Accept-Encoding is part of the key.
    assert nghttp(cached.path).returncode == 0
    wait_stored(store, 1)
    p = nghttp(cached.path, other.path)
    out = p.stdout.decode(errors="replace")
    assert p.returncode == 0, p.stderr.decode()
    assert len(re.findall(r"recv \(stream_id=\d+\) :status: 200", out)) == 2
    assert len(re.findall(r"recv \(stream_id=\d+\) x-vk-cache-lookup: HIT", out, re.I)) == 1, out
    # Bytes of DATA received per stream.
    got = {}
    for length, sid in re.findall(r"recv DATA frame <length=(\d+), flags=0x0\d, stream_id=(\d+)>", out):
        got[sid] = got.get(sid, 0) + int(length)
    assert sorted(got.values()) == [len(cached.data()), len(other.data())]
    assert len(stack.origin.wait_count(cached.path, 1)) == 1 and len(stack.origin.wait_count(other.path, 1)) == 1


@pytest.mark.parametrize("limit", ["get_concurrency_max", "put_concurrency_max", "suspend_max"])
def test_each_concurrency_limit_guards_its_own_operation(cache_stack, store, limit):
    page = Page("/l.bin", size=3000, cache_control=FRESH, content_type="application/octet-stream")
    # suspend_max -1: not even one transaction may be held.
    stack = cache_stack([page], store, extra={limit: -1 if limit == "suspend_max" else 0})
    for _ in range(2):
        status, head, body, _ = get(stack, page.path, *CACHED_OK)
        assert status == 200 and body == page.data() and not is_hit(head)
    if limit == "get_concurrency_max":
        # No read may start; the request goes to the origin (and, its copy
        # not known to be missing, is not stored).
        wait_counter(stack, "read_throt", lambda v: v == 2)
        assert cache_counters(stack).get("cache_read", 0) == 0
    elif limit == "suspend_max":
        # The cache is not asked at all: no read, no store.
        wait_counter(stack, "write_forbid", lambda v: v == 0, what="statistics")
        assert cache_counters(stack).get("cache_read", 0) == 0 and store.object_count() == 0
        assert len(stack.origin.wait_count(page.path, 2)) == 2
    else:
        # Reads go on (and miss); no upload may start.
        wait_counter(stack, "cache_read", lambda v: v == 2)
        wait_counter(stack, "write_throt", lambda v: v == 2)
        assert store.object_count() == 0


def test_encoded_response_is_stored_decoded_and_served_without_its_coding(cache_stack, store):
    # Text that compresses to more than the smallest stored size.
    text = os.urandom(20000).hex().encode()
    page = Page("/z.txt", body=gzip.compress(text), cache_control=FRESH, headers=(("Content-Encoding", "gzip"),))
    stack = cache_stack([page], store)
    status, head, body, _ = get(stack, page.path, *CACHED_OK)
    assert status == 200 and body == page.data() and header(head, "Content-Encoding") == "gzip"
    wait_stored(store, 1)
    status, head, body, _ = get(stack, page.path, *CACHED_OK)
    assert status == 200 and is_hit(head)
    assert header(head, "Content-Encoding") is None
    assert body == text and int(header(head, "Content-Length")) == len(text)


def test_forced_response_without_length_is_cancelled(cache_stack, store):
    page = Page("/chunked.txt", size=5000, cache_control=FRESH, chunked=True)
    stack = cache_stack([page], store, rules=[cache_rule(1, {"force_caching": 1})],
                        urls=[cache_url(1, 1, "/chunked")])
    status, head, body, _ = get(stack, page.path, *CACHED_OK)
    assert status == 200 and body == page.data() and header(head, "Content-Length") is None
    # Stored under force, but 5000 bytes came where none were announced.
    wait_counter(stack, "write_cancel", lambda v: v == 1)
    assert store.object_count() == 0
