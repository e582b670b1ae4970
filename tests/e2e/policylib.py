"""Helpers of the HTTP policy end-to-end tests: the Kafka mock cluster that
receives the policy log, an HTTP origin that counts what reaches it, and
stacks whose rule file carries HTTP policy tables."""

import json
import os
import re
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import e2elib
import tlslib
from e2elib import read_text, stop_process, wait_for


class KafkaMock:
    """testsupport's kafka_mock_cluster: a one-broker mock cluster on
    loopback; its first output line names the brokers, every later line is
    one record produced to the policy-event topic."""

    def __init__(self, bdir, workdir):
        self.binary = os.path.join(bdir, "testsupport", "kafka_mock_cluster")
        self.out_path = os.path.join(workdir, "kafka.jsonl")
        self.stderr_path = os.path.join(workdir, "kafkamock.stderr")
        self.proc = None
        self.bootstraps = None

    def start(self):
        self._stderr = open(self.stderr_path, "ab")
        self._out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([self.binary, "POLICY-EVENT-LOG"], stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._stderr)
        m = wait_for(lambda: re.search(r"^bootstraps (\S+)", read_text(self.out_path), re.M)
                     or (self.proc.poll() is not None and "exited"), timeout=60, what="kafka_mock_cluster start-up")
        assert self.proc.poll() is None, read_text(self.stderr_path)
        self.bootstraps = m.group(1)
        return self

    def records(self):
        out = []
        for line in read_text(self.out_path).splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def wait_records(self, pred, count=1, timeout=60):
        """The records for which pred holds, once there are at least count."""
        def enough():
            got = [r for r in self.records() if pred(r)]
            return got if len(got) >= count else None
        return wait_for(enough, timeout=timeout, what=f"{count} policy log record(s)")

    def stop(self):
        stop_process(self.proc)
        for f in ("_stderr", "_out"):
            if getattr(self, f, None):
                getattr(self, f).close()


class OriginHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.server.requests.append(self.path)
        body = self.server.pages.get(self.path.split("?")[0], b"<html><head></head><body>origin page</body></html>")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Set-Cookie", "origin=1")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.requests.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Origin:
    """A plain HTTP origin that records the paths it was asked for; pages maps
    a path to the body served for it."""

    def __init__(self, pages=None):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), OriginHandler)
        self.server.daemon_threads = True
        self.server.requests = []
        self.server.pages = dict(pages or {})
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def count(self, path):
        return sum(1 for p in self.server.requests if p.split("?")[0] == path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def rule(rule_id, action, region=None, groups=1, do_log=1):
    """A control rule row; region is the user region (a dict becomes JSON)."""
    return [rule_id, 0, action, do_log, groups, "", region if region is not None else "", 1]


def cond(item, rule_id, pattern, match="sub", group=1, district="", nocase=1):
    """A string condition row."""
    return [item, rule_id, group, match, nocase, district, pattern, 1]


def write_tables(workdir, tables, files=None):
    """Replaces the HTTP policy tables (and attached files) of the stack's
    rule file; the rule engine reads the file again when it changes."""
    tlslib.write_rules(workdir, {1: {"decryption": 1}}, {1: tlslib.DEFAULT_PROFILE}, extra_tables=tables)
    if files:
        path = os.path.join(workdir, "resource", "nork", "static_rules.json")
        with open(path) as f:
            rules = json.load(f)
        rules["files"] = files
        with open(path + ".tmp", "w") as f:
            json.dump(rules, f, indent=1)
        os.replace(path + ".tmp", path)


def make_policy_stack(make_stack, tls_env, kafka, origins, tables, torvi=None, overrides=None, files=None,
                      workfiles=None, zlog=None):
    """A stack whose engine decrypts policy 1, loads these HTTP policy tables
    (with files attached to the rule file, and workfiles written into its
    working directory), re-reads its rule file every second and logs to the
    Kafka mock."""
    keys = tlslib.tls_overrides(tls_env)
    keys.update({
        ("kafka", "enable"): 1,
        ("kafka", "NIC_NAME"): "lo",
        ("kafka", "KAFKA_BROKERLIST"): kafka.bootstraps,
        ("NORK", "effect_interval_s"): 1,
    })
    keys.update(overrides or {})
    s = make_stack(origins, overrides=keys, zlog=zlog, start=False)
    for name, data in (workfiles or {}).items():
        with open(os.path.join(s.workdir, name), "wb") as f:
            f.write(data)
    write_tables(s.workdir, tables, files)
    # Logged bodies go to the object store given in torvi; by default to
    # one that is down (nothing listens on port 1): their uploads fail and
    # the records go out without the body paths.
    tkeys = {("LOG", "en_sendlog"): 1, ("LOG", "CACHE_BUCKET_NAME"): "policy-log",
             ("LOG", "MINIO_IP_LIST"): "127.0.0.1", ("LOG", "MINIO_LISTEN_PORT"): 1}
    tkeys.update(torvi or {})
    e2elib.set_profile_keys(os.path.join(s.workdir, "conf", "torvi", "torvi_pxy.conf"), tkeys)
    s.tls_env = tls_env
    s.extra_dovsims = []
    s.start(origins, ["--policy-id", "1"])
    return s


def curl_stack(stack, path, args=(), tls=False, h2=False, origin_name=None, timeout=60):
    """curl through the engine with the response head on standard output:
    (client port, completed process). tls/h2: HTTP/1.1 or HTTP/2 over the
    intercepted connection of the "tls" origin (or origin_name)."""
    port = stack.port(origin_name or ("tls" if tls or h2 else "plain"))
    if tls or h2:
        url = f"https://localhost:{port}{path}"
        extra = ["--http2" if h2 else "--http1.1", "--cacert", stack.tls_env.gateway["ca_cert"],
                 "--resolve", f"localhost:{port}:127.0.0.1"]
    else:
        url = f"http://127.0.0.1:{port}{path}"
        extra = []
    return tlslib.curl("-D", "-", "-o", "-", *extra, *args, url, timeout=timeout)


def header(head, name):
    """The value of the first field called name in a response head text."""
    m = re.search(rf"^{name}:\s*(.*?)\r?$", head, re.I | re.M)
    return m.group(1) if m else None
