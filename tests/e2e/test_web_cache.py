"""The web cache through the real engine: curl's requests go through dovsim
and vrx to an nginx origin whose cache headers each test sets; responses are
stored in s3rver (with redis beside it where a test says so) and served back
from there with "X-VK-Cache-Lookup: HIT". The origin's access log tells what
reached it, the object store's bucket what was stored, and the engine's
"vrx_cache" statistics what the cache counted."""

import os
import re
import signal
import time

import pytest

import cachelib
import policylib
import tlslib
from cachelib import CacheOrigin, Page, S3rver, cache_keys, cache_rule, cache_rules, cache_url, http_date
from conftest import BDIR
from e2elib import wait_for

# Long enough that no test sees a page go stale unless it means to.
FRESH = "max-age=600"
# A request that asks for a cached copy without revalidation.
CACHED_OK = ("-H", "Cache-Control: max-age=3600")


@pytest.fixture
def kafka(tmp_path):
    k = policylib.KafkaMock(BDIR, str(tmp_path)).start()
    yield k
    k.stop()


@pytest.fixture
def store(tmp_path):
    s = S3rver(str(tmp_path)).start()
    yield s
    s.stop()


@pytest.fixture
def cache_stack(make_stack, tls_env, kafka, tmp_path, test_ca):
    """cache_stack(pages, store, rules=(), urls=(), cookies=(), extra=None,
    redis=None): an engine with the web cache on that store, and the nginx
    origin serving the pages (origins "plain" and "tls")."""
    made = []

    def make(pages, store, rules=(), urls=(), cookies=(), extra=None, redis=None, http2=False):
        d = tmp_path / f"origin{len(made)}"
        d.mkdir()
        origin = CacheOrigin(str(d), test_ca, pages, http2=http2).start()
        made.append(origin)
        keys = {"cache_key_bloom_size": 10000, "cache_wait_ms": 3000}
        keys.update(extra or {})
        s = policylib.make_policy_stack(make_stack, tls_env, kafka, {"plain": origin.http, "tls": origin.https},
                                        cache_rules(rules, urls, cookies),
                                        torvi=cache_keys(store, redis=redis, extra=keys))
        s.origin = origin
        return s

    yield make
    for o in made:
        o.stop()


def get(stack, path, *args, tls=False, h2=False, timeout=30):
    """curl through the engine: (status or None, headers text, body, curl's exit code)."""
    port = stack.port("tls" if tls or h2 else "plain")
    if tls or h2:
        url = f"https://localhost:{port}{path}"
        extra = ["--http2" if h2 else "--http1.1", "--cacert", stack.tls_env.gateway["ca_cert"],
                 "--resolve", f"localhost:{port}:127.0.0.1"]
    else:
        url = f"http://127.0.0.1:{port}{path}"
        extra = []
    _, p = tlslib.curl("-D", "-", "-o", "-", *extra, *args, url, timeout=timeout)
    out = p.stdout
    head, _, body = out.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/"):
        return None, "", out, p.returncode
    return int(head.split()[1]), head.decode(errors="replace"), body, p.returncode


def header(head, name):
    m = re.search(rf"^{name}:\s*(.*?)\r?$", head, re.I | re.M)
    return m.group(1) if m else None


def is_hit(head):
    return header(head, "X-VK-Cache-Lookup") == "HIT"


def cache_counters(stack):
    """The web cache's statistics from the engine's Prometheus endpoint."""
    import urllib.request
    url = f"http://127.0.0.1:{stack.engine.prom_port}{stack.engine.prom_path}"
    with urllib.request.urlopen(url, timeout=5) as r:
        text = r.read().decode()
    values = {}
    for line in text.splitlines():
        m = re.match(r"^vrx_cache_([A-Za-z0-9_]+)(?:\{[^}]*\})? (-?[0-9.eE+]+)$", line)
        if m:
            values[m.group(1)] = float(m.group(2))
    return values


def wait_counter(stack, name, pred, what=None):
    return wait_for(lambda: pred(cache_counters(stack).get(name, 0)), timeout=15, what=what or name)


def wait_stored(store, n):
    wait_for(lambda: store.object_count() >= n, timeout=15, what=f"{n} object(s) in the bucket")


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "intercepted"])
def test_second_request_is_served_from_the_store(cache_stack, store, tls):
    page = Page("/a.bin", size=20000, cache_control=FRESH, etag='"v1"', content_type="application/octet-stream")
    stack = cache_stack([page], store)
    status, head, body, _ = get(stack, page.path, *CACHED_OK, tls=tls)
    assert status == 200 and body == page.data() and not is_hit(head)
    wait_stored(store, 1)
    status, head, body, _ = get(stack, page.path, *CACHED_OK, tls=tls)
    assert status == 200 and is_hit(head), head
    assert body == page.data()
    assert int(header(head, "Content-Length")) == len(page.data())
    assert header(head, "Content-Type") == "application/octet-stream"
    assert header(head, "Etag") == '"v1"'
    assert stack.origin.count(page.path) == 1
    wait_counter(stack, "hit_num", lambda v: v >= 1)
    assert os.path.exists(os.path.join(stack.workdir, "log", "cache.fs2"))
