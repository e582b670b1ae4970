"""Fixtures of the end-to-end tests: every test gets its own working
directory (conf/ copied from the repository with paths and ports set to its
own, resource/, log/), its own vrx and dovsim, and shares the session's
nginx and test CA. Every process started here is stopped by its pid.

Ports: dovsim binds port 0 for its listeners, its return port and its
watchdog port and reports what it got, and the engine's profile is then
given those; the engine's Prometheus port, which the profile must name
before the engine starts, is reserved from the port pool for the test."""

import os
import re

import pytest

import e2elib
import policylib
import tlslib
from e2elib import REPO

BDIR = e2elib.build_dir()
SANITIZED = e2elib.is_sanitizer_tree(BDIR)
# Size of the large transfers; the sanitizer tree is several times slower.
BIG_MB = int(os.environ.get("VRX_E2E_BIG_MB") or (48 if SANITIZED else 256))


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    return e2elib.make_test_ca(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture(scope="session")
def docroot(tmp_path_factory):
    d = tmp_path_factory.mktemp("docroot")
    (d / "index.html").write_bytes(b"<html><body>vrx e2e origin</body></html>\n")
    with open(d / "big.bin", "wb") as f:
        for i in range(BIG_MB):
            f.write(e2elib.pattern(1 << 20, seed=1000 + i))
    return d


@pytest.fixture(scope="session")
def nginx(tmp_path_factory, test_ca, docroot):
    n = e2elib.Nginx(str(tmp_path_factory.mktemp("nginx")), str(docroot), test_ca["cert"], test_ca["key"])
    n.start()
    yield n
    n.stop()


@pytest.fixture
def peer():
    p = e2elib.TcpPeer()
    yield p
    p.close()


@pytest.fixture(scope="session")
def gateway_ca(tmp_path_factory):
    """The gateway's CA pair, installed in every stack's working directory
    (the key keeper cannot start without it)."""
    return e2elib.make_gateway_ca(str(tmp_path_factory.mktemp("gateway-ca")))


class Stack:
    """vrx plus dovsim in one working directory."""

    def __init__(self, workdir, gateway_ca=None):
        self.workdir = workdir
        self.gateway_ca = gateway_ca
        self.engine = e2elib.Engine(BDIR, workdir)
        self.dovsim = e2elib.Dovsim(BDIR, workdir)
        self.expect_engine_alive = True
        self.scm_socket = "./run/scm.sock"
        self.prom = e2elib.reserve_port()
        self.prom_port = self.prom.port
        self.engine.prom_port = self.prom_port

    @property
    def conf(self):
        return os.path.join(self.workdir, "conf", "vrx", "vrx.conf")

    @property
    def zlog(self):
        return os.path.join(self.workdir, "conf", "vrx", "zlog.conf")

    def prepare(self, overrides=None, zlog=None):
        e2elib.copy_tree(os.path.join(REPO, "conf"), os.path.join(self.workdir, "conf"))
        e2elib.copy_tree(os.path.join(REPO, "resource"), os.path.join(self.workdir, "resource"))
        for d in ("log", "run"):
            os.makedirs(os.path.join(self.workdir, d), exist_ok=True)
        if self.gateway_ca:
            e2elib.install_gateway_ca(self.workdir, self.gateway_ca)
        keys = {
            ("system", "nr_worker_threads"): 2,
            ("STAT", "statsd_set_prometheus_port"): self.prom_port,
            ("STAT", "statsd_cycle"): 1,
            ("dov", "scm_socket_file"): self.scm_socket,
            ("dov", "ip"): "127.0.0.1",
            ("dov", "send_switch"): 1,
            ("dov", "watchdog_switch"): 1,
            # A small pool of EC keys: filling the shipped pool of 128 RSA
            # keys keeps two threads busy for most of a minute after every
            # start, which only slows the suite down.
            ("key_keeper", "key_type"): "ec",
            ("key_keeper", "key_pool_size"): 16,
        }
        keys.update(overrides or {})
        e2elib.set_profile_keys(self.conf, keys)
        # The shipped profile has the web cache on, against an object store
        # on this host; tests not about the cache run without it (the cache
        # tests turn it on with their own store: cachelib.cache_keys).
        e2elib.set_profile_keys(os.path.join(self.workdir, "conf", "torvi", "torvi_pxy.conf"),
                                {("VELKA_CACHE", "enable_cache"): 0})
        zkeys = {("", "min_level"): "info"}
        zkeys.update(zlog or {})
        set_root_keys(self.zlog, zkeys)

    def start(self, origins, dovsim_extra=()):
        self.start_dovsim(origins, dovsim_extra)
        self.engine.start()
        return self

    def start_dovsim(self, origins, extra=()):
        """dovsim before the engine: the engine's profile is given the return
        and watchdog ports dovsim got, and the watchdog port is up when the
        engine connects."""
        self.dovsim.start(origins, self.scm_socket, cmsg=True, watchdog=True, extra=extra)
        e2elib.set_profile_keys(self.conf, {("dov", "cmsg_port"): self.dovsim.cmsg_port,
                                            ("dov", "watchdog_port"): self.dovsim.watchdog_port})

    def port(self, origin_name):
        return self.dovsim.ports[origin_name]

    def check_and_stop(self):
        problems = []
        if self.engine.proc is not None:
            report = self.engine.sanitizer_report()
            if report:
                problems.append("sanitizer report from vrx:\n" + report)
            if self.expect_engine_alive and not self.engine.alive():
                problems.append(f"vrx died with {self.engine.proc.returncode}:\n{self.engine.stderr()[-3000:]}")
        self.dovsim.stop()
        self.engine.stop()
        self.prom.release()
        return problems


def set_root_keys(path, keys):
    """zlog.conf has no sections: "key = value" lines only."""
    lines = e2elib.read_text(path).splitlines()
    todo = {k: v for (_, k), v in keys.items()}
    out = []
    for line in lines:
        m = re.match(r"^\s*([^=#;\s]+)\s*=", line)
        if m and m.group(1) in todo:
            out.append(f"{m.group(1)} = {todo.pop(m.group(1))}")
        else:
            out.append(line)
    out += [f"{k} = {v}" for k, v in todo.items()]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


@pytest.fixture
def make_stack(tmp_path, gateway_ca):
    """make_stack(origins, overrides=None, zlog=None, dovsim_extra=(), start=True)
    origins maps a name to "127.0.0.1:PORT"; dovsim gets one listener per name."""
    stacks = []

    def make(origins=None, overrides=None, zlog=None, dovsim_extra=(), start=True):
        wd = tmp_path / f"stack{len(stacks)}"
        wd.mkdir()
        s = Stack(str(wd), gateway_ca)
        stacks.append(s)
        s.prepare(overrides, zlog)
        if start:
            s.start(origins or {}, dovsim_extra)
        return s

    yield make
    problems = []
    for s in stacks:
        problems += s.check_and_stop()
    if problems:
        pytest.fail("\n\n".join(problems))


@pytest.fixture
def stack(make_stack, peer, nginx):
    """The usual set-up: origins "peer" (the Python TCP peer), "http" and
    "https" (nginx)."""
    return make_stack({
        "peer": f"127.0.0.1:{peer.port}",
        "http": f"127.0.0.1:{nginx.http_port}",
        "https": f"127.0.0.1:{nginx.https_port}",
    })


# ---- TLS interception (helpers in tlslib.py)

@pytest.fixture(scope="session")
def tls_env(tmp_path_factory, test_ca, gateway_ca, docroot):
    """Certificates and the TLS nginx shared by the TLS tests."""
    env = tlslib.TlsEnv(str(tmp_path_factory.mktemp("tls")), test_ca, gateway_ca, str(docroot))
    yield env
    env.stop()


@pytest.fixture
def make_tls_stack(make_stack, tls_env):
    """make_tls_stack(origins, policy_id=1, policies=None, profiles=None,
    ja3=(), overrides=None, dovsim_extra=()): a stack whose engine trusts the
    test CA and decrypts by the given policy rows (default: policy 1 with the
    default profile and HTTP/2 allowed)."""
    made = []

    def make(origins, **kw):
        s = tlslib.make_tls_stack(make_stack, tls_env, origins, **kw)
        made.append(s)
        return s

    yield make
    for s in made:
        tlslib.stop_extras(s)


@pytest.fixture
def s_server(tls_env):
    """s_server(args=(), cert=None, key=None): an openssl s_server origin."""
    started = []

    def start(args=(), cert=None, key=None):
        srv = tls_env.s_server(args, cert, key)
        started.append(srv)
        return srv

    yield start
    for srv in started:
        srv.stop()


@pytest.fixture
def tls_echo(tls_env):
    """tls_echo(alpn=None, max_version=None): a TLS echo origin."""
    peers = []

    def make(**kw):
        p = tlslib.TlsEchoPeer(tls_env.pki.origin_cert, tls_env.pki.origin_key, **kw)
        peers.append(p)
        return p

    yield make
    for p in peers:
        p.close()


@pytest.fixture
def kafka(tmp_path):
    """testsupport's Kafka mock cluster; .bootstraps for the engine's
    profile, .records() for what the engine produced."""
    k = policylib.KafkaMock(BDIR, str(tmp_path)).start()
    yield k
    k.stop()
