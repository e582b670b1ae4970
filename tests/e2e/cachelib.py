"""Helpers of the web cache end-to-end tests: an nginx origin whose responses
the test sets per path and whose access log tells what reached it, s3rver as
the object store, redis (one node or a three-node cluster), and the engine's
web cache profile and rules.

    origin = CacheOrigin(dir, test_ca, [Page("/a", size=16384, cache_control="max-age=60")]).start()
    store = S3rver(dir).start()
    keys = cache_keys(store)                   # [VELKA_CACHE] of torvi_pxy.conf
    tables = cache_rules([cache_rule(1, {"min_use": 2})], urls=[cache_url(1, 1, "/a")])
    ...
    origin.count("/a"); store.get(path_from_a_log_record)

Every process is started on loopback and stopped by its pid. nginx and
redis-server cannot bind port 0 and report it, so they get ports from the
port pool (as e2elib.Nginx does); s3rver binds port 0 and prints its port."""

import dataclasses
import email.utils
import json
import os
import re
import subprocess
import tempfile
import urllib.error
import urllib.request

import e2elib
from e2elib import REPO, read_text, stop_process, wait_for
from policylib import cond, rule

# Fields of the origin's access log, one line per request, in this order.
ACCESS_FIELDS = ["method", "uri", "args", "status", "if_none_match", "if_modified_since", "range", "bytes", "protocol"]
_LOG_FORMAT = "|".join(["$request_method", "$uri", "$args", "$status", "$http_if_none_match",
                        "$http_if_modified_since", "$http_range", "$body_bytes_sent", "$server_protocol"])


@dataclasses.dataclass
class Page:
    """One path of the origin and the response it gets. body, or size bytes
    of e2elib.pattern (seeded by the path). last_modified: epoch seconds
    (the file's time; nginx answers a matching If-Modified-Since with 304);
    etag: the quoted tag (a matching If-None-Match gets 304). chunked sends
    the body without Content-Length. Ranges are served as 206 by nginx
    itself. headers: further (name, value) pairs."""
    path: str
    body: bytes = None
    size: int = 0
    content_type: str = "text/plain"
    cache_control: str = None
    expires: str = None
    etag: str = None
    last_modified: int = None
    vary: str = None
    set_cookie: str = None
    chunked: bool = False
    headers: tuple = ()

    def data(self):
        return self.body if self.body is not None else e2elib.pattern(self.size, seed=sum(self.path.encode()))


def http_date(epoch):
    return email.utils.formatdate(epoch, usegmt=True)


def _quoted(value):
    # Values go into nginx's configuration between single quotes.
    assert "'" not in value and "\\" not in value and "\n" not in value, value
    return f"'{value}'"


def _location(page, root):
    lines = ["etag off;", f"types {{ }} default_type {_quoted(page.content_type)};"]
    headers = [("Cache-Control", page.cache_control), ("Expires", page.expires), ("ETag", page.etag),
               ("Vary", page.vary), ("Set-Cookie", page.set_cookie), *page.headers]
    lines += [f"add_header {name} {_quoted(value)} always;" for name, value in headers if value is not None]
    if page.last_modified is None:
        lines += ["add_header Last-Modified '' always;", "if_modified_since off;"]
    else:
        lines.append("if_modified_since exact;")
    if page.etag is not None:
        lines.append(f"if ($http_if_none_match = {_quoted(page.etag)}) {{ return 304; }}")
    if page.chunked:
        # ssi drops the length: the body goes out chunked, unchanged.
        lines += ["ssi on;", "ssi_types *;", "ssi_last_modified on;"]
    body = "\n            ".join(lines)
    return f"""
        location = {page.path} {{
            root {root};
            {body}
        }}"""


class CacheOrigin:
    """nginx (e2elib.Nginx, plain HTTP and TLS with the test CA's server
    certificate; http2 adds h2 on the TLS port) serving the given pages.
    Bodies can be replaced while it runs (set_body); headers are fixed at
    construction."""

    def __init__(self, workdir, test_ca, pages, http2=False):
        self.dir = workdir
        self.root = os.path.join(workdir, "pages")
        os.makedirs(self.root, exist_ok=True)
        self.pages = {p.path: p for p in pages}
        for p in pages:
            self.set_body(p.path, p.data())
        self.nginx = e2elib.Nginx(workdir, self.root, test_ca["cert"], test_ca["key"])
        self.log_path = os.path.join(workdir, "access.log")
        conf = read_text(self.nginx.conf)
        conf = conf.replace("access_log off;", f"log_format cachee2e escape=none '{_LOG_FORMAT}';\n"
                                               f"    access_log {self.log_path} cachee2e;")
        conf = conf.replace("location / { }", "location / { }" + "".join(_location(p, self.root) for p in pages))
        if http2:
            conf = conf.replace(f"{self.nginx.https_port} ssl;", f"{self.nginx.https_port} ssl http2;")
        with open(self.nginx.conf, "w") as f:
            f.write(conf)

    def start(self):
        self.nginx.start()
        return self

    def stop(self):
        self.nginx.stop()

    @property
    def http(self):
        return f"127.0.0.1:{self.nginx.http_port}"

    @property
    def https(self):
        return f"127.0.0.1:{self.nginx.https_port}"

    def set_body(self, path, data, last_modified=None):
        """Replaces the body served for path (atomically: a request sees the
        old or the new one), keeping the page's Last-Modified time unless a
        new one (epoch seconds) is given."""
        p = self.pages[path]
        if last_modified is not None:
            p.last_modified = last_modified
        target = os.path.join(self.root, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target + ".tmp", "wb") as f:
            f.write(data)
        if p.last_modified is not None:
            os.utime(target + ".tmp", (p.last_modified, p.last_modified))
        os.replace(target + ".tmp", target)

    def requests(self, path=None):
        """Access log records (dicts of ACCESS_FIELDS), of one path or all.
        nginx writes a line when it finishes a request."""
        out = []
        for line in read_text(self.log_path).splitlines():
            f = line.split("|")
            if len(f) == len(ACCESS_FIELDS):
                rec = dict(zip(ACCESS_FIELDS, f))
                if path is None or rec["uri"] == path:
                    out.append(rec)
        return out

    def count(self, path):
        return len(self.requests(path))

    def wait_count(self, path, n, timeout=60):
        """Waits until the origin has seen n requests for path; returns them.
        nginx logs a request only after it has sent the answer, which the
        client may have read by then: a count is waited for, never read."""
        return wait_for(lambda: len(self.requests(path)) >= n and self.requests(path), timeout=timeout,
                        what=f"{n} origin request(s) for {path}")


# ---------------------------------------------------------------- object store

S3RVER_JS = os.path.join(REPO, "tools", "s3rver", "node_modules", "s3rver", "bin", "s3rver.js")


class S3rver:
    """s3rver (installed by scripts/deps.sh) on 127.0.0.1, port 0, with one
    bucket. It accepts unsigned requests, which is how the engine talks to it
    when no access key is configured."""

    def __init__(self, workdir, bucket="web-cache"):
        self.dir = os.path.join(workdir, "s3")
        self.bucket = bucket
        self.out_path = os.path.join(workdir, "s3rver.out")
        self.proc = None
        self.port = None

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        self._out = open(self.out_path, "ab")
        mark = os.path.getsize(self.out_path)
        self.proc = subprocess.Popen(["node", S3RVER_JS, "-d", self.dir, "-a", "127.0.0.1", "-p", "0",
                                      "--configure-bucket", self.bucket], stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._out)
        m = wait_for(lambda: re.search(r"listening on 127\.0\.0\.1:(\d+)", read_text(self.out_path)[mark:])
                     or (self.proc.poll() is not None and "exited"), timeout=60, what="s3rver start-up")
        assert self.proc.poll() is None, read_text(self.out_path)
        self.port = int(m.group(1))
        return self

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def get(self, url):
        """The object at an "http://host:port/bucket/..." path the engine
        reported, or None when the store has no such object."""
        assert url.startswith(f"http://{self.addr}/"), url
        try:
            with urllib.request.urlopen(url, timeout=60) as r:
                return r.read()
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    def objects(self):
        """Every object in the bucket: (body bytes, metadata dict as s3rver
        keeps it: lower-case header names such as "expires")."""
        out = []
        for root, _, files in os.walk(os.path.join(self.dir, self.bucket)):
            for f in files:
                if f.endswith("._S3rver_object"):
                    base = os.path.join(root, f[:-len("._S3rver_object")])
                    with open(base + "._S3rver_object", "rb") as data:
                        body = data.read()
                    meta = json.loads(read_text(base + "._S3rver_metadata.json") or "{}")
                    out.append((body, meta))
        return out

    def object_count(self):
        """Objects in the bucket (s3rver keeps one data file per object)."""
        n = 0
        for _, _, files in os.walk(os.path.join(self.dir, self.bucket)):
            n += sum(1 for f in files if f.endswith("._S3rver_object"))
        return n

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        if getattr(self, "_out", None):
            self._out.close()


def unreachable_store():
    """A reserved loopback port nothing listens on: a store that is down
    (connections are refused) without relying on a port staying free.
    Release it when done."""
    return e2elib.reserve_port()


# ---------------------------------------------------------------- redis

class RedisNode:
    """redis-server on 127.0.0.1 at a reserved port; cluster=True starts it
    in cluster mode with its bus on a second reserved port. unix=True has it
    listen on a unix socket only (.sock), in a short directory of its own:
    the rate limiter takes a server name of at most 64 bytes; remove
    .sock_dir when done."""

    def __init__(self, workdir, cluster=False, unix=False):
        self.sock = self.sock_dir = None
        if unix:
            self._ports, self.port = [], 0
            self.sock_dir = tempfile.mkdtemp(prefix="vrxrl")
            self.sock = os.path.join(self.sock_dir, "redis.sock")
            self.dir = os.path.join(workdir, "redis-unix")
        else:
            self._ports = [e2elib.reserve_port()] + ([e2elib.reserve_port()] if cluster else [])
            self.port = self._ports[0].port
            self.dir = os.path.join(workdir, f"redis-{self.port}")
        self.cluster = cluster
        self.proc = None

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        args = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir, "--save", "",
                "--appendonly", "no", "--daemonize", "no", "--logfile", os.path.join(self.dir, "redis.log")]
        if self.sock:
            args += ["--unixsocket", self.sock]
        if self.cluster:
            args += ["--cluster-enabled", "yes", "--cluster-port", str(self._ports[1].port),
                     "--cluster-config-file", os.path.join(self.dir, "nodes.conf"), "--cluster-node-timeout", "2000"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

        def up():
            assert self.proc.poll() is None, read_text(os.path.join(self.dir, "redis.log"))
            return (self.sock is None or os.path.exists(self.sock)) and self.cli("PING") == "PONG"

        wait_for(up, timeout=60, what=f"redis-server at {self.sock or self.port}")
        return self

    def cli(self, *args):
        where = ["-s", self.sock] if self.sock else ["-h", "127.0.0.1", "-p", str(self.port)]
        p = subprocess.run(["redis-cli", *where, *args], capture_output=True, timeout=60)
        return p.stdout.decode().strip()

    def stop(self, release=True):
        """SIGTERM; with release=False the ports stay ours for a start()
        on the same port."""
        stop_process(self.proc)
        self.proc = None
        if self.sock and os.path.exists(self.sock):
            os.unlink(self.sock)
        if release:
            for p in self._ports:
                p.release()


class RedisCluster:
    """Three masters on loopback sharing the slots, up once every node
    says the cluster is ok."""

    def __init__(self, workdir):
        self.nodes = [RedisNode(workdir, cluster=True) for _ in range(3)]

    def start(self):
        for n in self.nodes:
            n.start()
        addrs = [f"127.0.0.1:{n.port}" for n in self.nodes]
        p = subprocess.run(["redis-cli", "--cluster", "create", *addrs, "--cluster-replicas", "0", "--cluster-yes"],
                           capture_output=True, timeout=60)
        assert p.returncode == 0, p.stdout.decode() + p.stderr.decode()
        wait_for(lambda: all("cluster_state:ok" in n.cli("CLUSTER", "INFO") for n in self.nodes), timeout=60,
                 what="redis cluster state ok")
        return self

    def keys(self):
        """Every key of the cluster."""
        out = []
        for n in self.nodes:
            out += [k for k in n.cli("--scan").splitlines() if k]
        return out

    def stop(self):
        for n in self.nodes:
            n.stop()


# ---------------------------------------------------------------- engine profile

TORVI_CONF = os.path.join("conf", "torvi", "torvi_pxy.conf")


def store_keys(store, section):
    """The object cache client's keys of one profile section for this store
    (an S3rver, or a reserved port for a store that is down)."""
    port = store.port
    return {
        (section, "CACHE_BUCKET_NAME"): getattr(store, "bucket", "web-cache"),
        (section, "MINIO_IP_LIST"): "127.0.0.1",
        (section, "MINIO_LISTEN_PORT"): port,
        (section, "CACHE_S3_ACCESS_KEY"): "",
    }


def redis_keys(redis, section):
    """Store way 1 (metadata in redis) with this RedisNode or RedisCluster as
    seeds; way 2 is set by the caller when wanted."""
    nodes = redis.nodes if isinstance(redis, RedisCluster) else [redis]
    ports = sorted(n.port for n in nodes)
    # The client takes one port for every seed address: the cluster's nodes
    # are told apart by the slot map it reads from the first seed.
    return {
        (section, "CACHE_STORE_OBJECT_WAY"): 1,
        (section, "REDIS_CLUSTER_IP_LIST"): "127.0.0.1",
        (section, "REDIS_CLUSTER_PORT_RANGE"): ports[0],
    }


def cache_keys(store, redis=None, enable=1, extra=None):
    """[VELKA_CACHE] keys of torvi_pxy.conf for a web cache on this store
    (and redis), to pass as a stack's torvi profile overrides. Bloom files
    and statistics stay in the engine's working directory."""
    keys = {("VELKA_CACHE", "enable_cache"): enable}
    keys.update(store_keys(store, "VELKA_CACHE"))
    if redis is not None:
        keys.update(redis_keys(redis, "VELKA_CACHE"))
    for k, v in (extra or {}).items():
        keys[("VELKA_CACHE", k)] = v
    return keys


def log_upload_keys(store):
    """[LOG] keys that send the policy log's bodies to this store."""
    keys = {("LOG", "en_sendlog"): 1}
    keys.update(store_keys(store, "LOG"))
    return keys


def write_torvi_keys(workdir, keys):
    """Sets keys of the stack's torvi_pxy.conf (before the engine starts)."""
    e2elib.set_profile_keys(os.path.join(workdir, TORVI_CONF), keys)


def cache_rule(rule_id, params=None, bypass=False):
    """A "PXY_CACHE_COMPILE" rule; params is its JSON user region (a dict),
    bypass gives it the action byte 0x80 (never cached)."""
    return rule(rule_id, "0x80" if bypass else "0x01", params if params is not None else "")


def cache_url(item, rule_id, pattern, match="sub"):
    """A "PXY_CACHE_HTTP_URL" condition of a cache rule."""
    return cond(item, rule_id, pattern, match=match)


def cache_cookie(item, rule_id, pattern, match="sub"):
    """A "PXY_CACHE_HTTP_COOKIE" condition of a cache rule."""
    return cond(item, rule_id, pattern, match=match)


def cache_rules(rules, urls=(), cookies=()):
    """The cache tables, to add to a stack's rule file (policylib.write_tables
    or the tables of policylib.make_policy_stack)."""
    return {"PXY_CACHE_COMPILE": list(rules), "PXY_CACHE_HTTP_URL": list(urls),
            "PXY_CACHE_HTTP_COOKIE": list(cookies)}
