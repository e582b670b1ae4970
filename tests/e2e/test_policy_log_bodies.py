"""Bodies of logged transactions in the object store: the policy log record
of a monitored transaction names where its request and response bodies were
stored, each transaction's bodies keep their own objects, a body over its
bound is left out, and with the store down the record still goes out."""

import hashlib
import os
import subprocess

import pytest

import cachelib
import policylib
from e2elib import wait_for
from policylib import OriginHandler, cond, rule

MONITOR = 7


class AnsweringHandler(OriginHandler):
    """Answers a POST with a short body of its own (not an echo), so that a
    request body logged in the response's place would show."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.requests.append(self.path)
        answer = b"answer to " + hashlib.sha256(body).hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/x-answer")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


@pytest.fixture
def origin():
    o = policylib.Origin()
    o.server.RequestHandlerClass = AnsweringHandler
    yield o
    o.close()


@pytest.fixture
def store(tmp_path):
    s = cachelib.S3rver(str(tmp_path), bucket="policy-log").start()
    yield s
    s.stop()


TABLES = {
    "PXY_CTRL_COMPILE": [rule(MONITOR, "0x01", {"protocol": "http"})],
    "ZTQ_FIELD_HTTP_URL": [cond(1, MONITOR, "/logged")],
}


def stack_with(make_stack, tls_env, kafka, origin, log_keys):
    torvi = {("LIMITS", "max_log_body"): 4096}
    torvi.update(log_keys)
    return policylib.make_policy_stack(make_stack, tls_env, kafka, {"plain": origin.addr}, TABLES, torvi=torvi)


def post(stack, agent, body, tmp_path):
    """POSTs body to /logged with agent as User-Agent (which tells the
    transactions' records apart: they share one URL)."""
    f = tmp_path / "req-body"
    f.write_bytes(body)
    url = f"http://127.0.0.1:{stack.port('plain')}/logged"
    p = subprocess.run(["curl", "-s", "-o", "-", "-A", agent, "-H", "Content-Type: text/x-request", "--data-binary",
                        f"@{f}", url], capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout


def record_of(kafka, agent):
    return kafka.wait_records(lambda r: r.get("common_policy_id") == MONITOR and r.get("http_user_agent") == agent)[0]


def test_logged_bodies_are_stored_per_transaction(make_stack, tls_env, kafka, origin, store, tmp_path):
    stack = stack_with(make_stack, tls_env, kafka, origin, cachelib.log_upload_keys(store))
    cases = [
        # client, request body, whether the request body is within max_log_body
        ("first", b"first request body " * 10, True),
        ("second", b"second request body " * 10, True),
        ("third", os.urandom(5000), False),
    ]
    paths = []
    for agent, body, req_logged in cases:
        answer = post(stack, agent, body, tmp_path)
        assert answer == b"answer to " + hashlib.sha256(body).hexdigest().encode()
        rec = record_of(kafka, agent)
        assert rec["common_sub_action"] == "monitor"
        assert store.get(rec["http_response_body"]) == answer, agent
        if req_logged:
            assert store.get(rec["http_request_body"]) == body, agent
            paths.append(rec["http_request_body"])
        else:
            assert "http_request_body" not in rec, "a body over max_log_body was stored"
        paths.append(rec["http_response_body"])
    # Transactions of one URL keep apart: a later one did not overwrite an
    # earlier one's bodies.
    assert len(set(paths)) == len(paths)
    first = record_of(kafka, "first")
    assert store.get(first["http_request_body"]) == cases[0][1]
    assert store.object_count() == len(paths)


def test_records_go_out_without_paths_when_the_store_is_down(make_stack, tls_env, kafka, origin, tmp_path):
    down = cachelib.unreachable_store()
    try:
        keys = cachelib.log_upload_keys(down)
        stack = stack_with(make_stack, tls_env, kafka, origin, keys)
        answer = post(stack, "down", b"body nobody stores", tmp_path)
        assert answer.startswith(b"answer to ")
        rec = record_of(kafka, "down")
        assert "http_request_body" not in rec and "http_response_body" not in rec
        log = lambda: stack.engine.log("torvi") + stack.engine.log()
        wait_for(lambda: "Upload req_body failed." in log() and "Upload resp_body failed." in log(), timeout=60,
                 what="the upload failures logged")
        # Logging goes on: the next transaction is recorded too.
        post(stack, "again", b"x", tmp_path)
        record_of(kafka, "again")
    finally:
        down.release()
