"""The HTTP policy plugin through the real engine: rules loaded from the rule
file (and changed while it runs), decisions carried out on plain and
intercepted HTTP/1.1 flows from curl, each logged decision read back from the
Kafka mock cluster."""

import json
import os

import pytest

import policylib
import tlslib
from e2elib import REPO, wait_for
from policylib import cond, header, rule

GATEWAY_PAGE_404 = os.path.join(os.path.dirname(__file__), "..", "..", "resource", "torvi", "HTTP404.html")
BODY_MARK = b"forbidden-token"
COMPOUND_MARK = b"compound-body"


@pytest.fixture(scope="module")
def origin():
    o = policylib.Origin({
        "/body-deny": b"<html><body>" + BODY_MARK + b"</body></html>",
        "/compound": b"<html><body>" + COMPOUND_MARK + b"</body></html>",
        "/wiki": b"<html><body>Internal use only: the plans</body></html>",
        "/news": b"<html><head><title>n</title></head><body>today's news</body></html>",
    })
    yield o
    o.close()


@pytest.fixture(scope="module")
def origin2():
    o = policylib.Origin()
    yield o
    o.close()


# Rules of the common stack; profile files are named relative to the
# engine's working directory and written there before the rules load.
PAGES = {"page.tpl": b"<p>rule {{cfg_id}} says {{msg}}</p>", "page.raw": b"<p>raw page</p>\n"}


def base_tables(extra_rules=(), extra_urls=(), extra=None):
    tables = {
        "PXY_CTRL_COMPILE": [
            rule(101, "0x10", {"protocol": "http", "method": "block", "code": 404}),
            rule(102, "0x10", {"protocol": "http", "method": "block", "code": 403, "html_profile": 1,
                               "message": "no entry"}),
            rule(103, "0x30", {"protocol": "http", "method": "block", "code": 200, "html_profile": 2}),
            rule(104, "0x30", {"protocol": "http", "method": "redirect", "code": 302,
                               "to": "https://blocked.example/landing"}),
            rule(3, "0x10", {"protocol": "http", "method": "block", "code": 403}),
            rule(7, "0x01", {"protocol": "http"}),
            rule(5, "0x10", {"protocol": "http", "method": "block", "code": 403}),
            rule(9, "0x10", {"protocol": "http", "method": "block", "code": 451, "message": "nine"}),
            rule(110, "0x10", {"protocol": "http", "method": "block", "code": 403}),
            rule(120, "0x10", {"protocol": "http", "method": "block", "code": 403}, groups=3),
            *extra_rules,
        ],
        "ZTQ_FIELD_HTTP_URL": [
            cond(1, 101, "/deny404"),
            cond(2, 102, "/denypage"),
            cond(3, 103, "/rawpage"),
            cond(4, 104, "/go"),
            cond(5, 3, "/md"),
            cond(6, 5, "/two"),
            cond(7, 9, "/two"),
            *extra_urls,
        ],
        "ZTQ_FIELD_HTTP_REQ_HDR": [
            cond(20, 7, "policy-e2e", district="User-Agent"),
            cond(21, 120, "yes", district="X-Compound", group=2),
        ],
        "ZTQ_FIELD_HTTP_HOST": [cond(30, 120, "127.0.0.1", group=1)],
        "ZTQ_FIELD_HTTP_RES_CONTENT": [
            cond(40, 110, BODY_MARK.decode()),
            cond(41, 120, COMPOUND_MARK.decode(), group=3),
        ],
        "ZTQ_PROFILE_RESPONSE_PAGES": [
            [1, "tpl-page", "template", "./page.tpl", 1],
            [2, "raw-page", "html", "./page.raw", 1],
        ],
    }
    for name, rows in (extra or {}).items():
        tables.setdefault(name, []).extend(rows)
    return tables


@pytest.fixture
def policy_stack(make_stack, tls_env, kafka, origin):
    def make(tables=None, origins=None, torvi=None, zlog=None):
        return policylib.make_policy_stack(
            make_stack, tls_env, kafka,
            origins or {"plain": origin.addr, "tls": tls_env.nginx.origin("main")},
            tables if tables is not None else base_tables(), torvi=torvi, workfiles=PAGES, zlog=zlog)
    return make


def get(stack, path, tls=False, args=(), origin_name=None, h2=False):
    """curl through the engine: (client port, status, headers text, body).
    h2: HTTP/2 over the intercepted connection."""
    local, p = policylib.curl_stack(stack, path, args, tls=tls, h2=h2, origin_name=origin_name)
    out = p.stdout
    if p.returncode != 0:
        return local, None, "", out
    head, _, body = out.partition(b"\r\n\r\n")
    status = int(head.split()[1])
    return local, status, head.decode(errors="replace"), body


def records_of(kafka, policy_id, count=1):
    return kafka.wait_records(lambda r: r.get("common_policy_id") == policy_id, count)


def expanded_default_404(rule_id, msg):
    page = open(GATEWAY_PAGE_404, "rb").read()
    return page.replace(b"{{cfg_id}}", str(rule_id).encode()).replace(b"{{msg:h}}", msg.encode())


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "intercepted"])
def test_deny_answers_with_each_kind_of_page(policy_stack, kafka, origin, tls_env, tls):
    stack = policy_stack()
    cases = [
        # path, status, body, rule
        ("/deny404", 404, expanded_default_404(101, "NULL"), 101),
        ("/denypage", 403, b"<p>rule 1 says no entry</p>", 102),
        ("/rawpage", 200, PAGES["page.raw"], 103),
    ]
    for path, status, body, rule_id in cases:
        local, got, head, got_body = get(stack, path, tls=tls)
        assert got == status, (path, head)
        assert got_body == body, path
        assert b"\0" not in got_body
        assert header(head, "Content-Type") == "text/html; charset=utf-8"
        assert int(header(head, "Content-Length")) == len(body)
        if not tls:
            assert origin.count(path) == 0, f"{path} reached the origin"
    # Deny rules are logged; a manipulate rule of type block is not.
    for rule_id in (101, 102):
        rec = records_of(kafka, rule_id)[0]
        assert rec["common_sub_action"] == "deny" and rec["common_action"] == 48
        assert rec["common_schema_type"] == "HTTP" and rec["http_version"] == "http1"
        assert rec["common_client_ip"] == "127.0.0.1" and rec["common_l4_protocol"] == "IPv4_TCP"
        assert rec["http_url"].endswith("/deny404" if rule_id == 101 else "/denypage")
        assert rec["http_request_line"].startswith("GET ") and rec["http_request_line"].endswith(" HTTP/1.1")
        assert rec["common_start_time"] <= rec["common_end_time"]
        assert "common_stream_trace_id" in rec
    assert not [r for r in kafka.records() if r.get("common_policy_id") == 103]
    # Block pages of both kinds of rule count as denies.
    wait_for(lambda: stack.engine.counters().get("intcp_deny_num", 0) == 3, timeout=60, what="intcp_deny_num 3")


def test_redirect_replaces_the_answer(policy_stack, kafka, origin):
    stack = policy_stack()
    local, status, head, body = get(stack, "/go?x=1")
    assert status == 302
    assert header(head, "Location") == "https://blocked.example/landing"
    assert header(head, "Content-Length") == "0" and body == b""
    assert origin.count("/go") == 0
    rec = records_of(kafka, 104)[0]
    assert rec["common_sub_action"] == "redirect" and rec["http_action_file_size"] == 0
    assert rec["common_client_port"] == local


def test_monitor_and_deny_in_one_pass(policy_stack, kafka):
    stack = policy_stack()
    _, status, _, _ = get(stack, "/md", args=["-A", "policy-e2e/1"])
    assert status == 403
    recs = kafka.wait_records(lambda r: r.get("common_policy_id") in (3, 7), 2)
    # One record per recorded hit, the executed rule first.
    assert [r["common_policy_id"] for r in recs] == [3, 7]
    assert [r["common_sub_action"] for r in recs] == ["deny", "monitor"]
    # A monitor alone passes and is logged.
    _, status, _, _ = get(stack, "/monitored-only", args=["-A", "policy-e2e/2"])
    assert status == 200
    recs = kafka.wait_records(lambda r: r.get("common_policy_id") == 7, 2)
    assert recs[-1]["http_url"].endswith("/monitored-only") and recs[-1]["common_sub_action"] == "monitor"


def test_of_two_deny_rules_the_greater_id_executes(policy_stack, kafka):
    stack = policy_stack()
    _, status, _, body = get(stack, "/two")
    # Rule 9's code and the default 451 page with its id and message.
    assert status == 451 and b"rule 9)" in body and b"nine" in body
    assert records_of(kafka, 9)[0]["common_sub_action"] == "deny"
    assert not [r for r in kafka.records() if r.get("common_policy_id") == 5]


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "intercepted"])
def test_deny_found_in_the_response_body_kills_the_session(policy_stack, kafka, origin, tls):
    # The intercepted origin serves the e2e docroot; its index page carries
    # the text rule 111 looks for.
    stack = policy_stack(base_tables(
        extra_rules=[rule(111, "0x10", {"protocol": "http", "method": "block", "code": 403})],
        extra={"ZTQ_FIELD_HTTP_RES_CONTENT": [cond(42, 111, "vrx e2e origin")]}))
    before = origin.count("/body-deny")
    local, status, head, body = get(stack, "/index.html" if tls else "/body-deny", tls=tls)
    # The client never gets the whole page.
    assert status is None or (BODY_MARK not in body and b"vrx e2e origin" not in body)
    if not tls:
        assert origin.count("/body-deny") == before + 1
    rec = records_of(kafka, 111 if tls else 110)[0]
    assert rec["common_sub_action"] == "deny"
    assert tlslib.access_of(stack, local)["kill"]


def test_compound_rule_needs_host_header_and_body(policy_stack, kafka, origin):
    stack = policy_stack()
    # Host and body without the header, and host and header without the
    # body: rule 120 does not hit.
    _, status, _, body = get(stack, "/compound")
    assert status == 200 and COMPOUND_MARK in body
    _, status, _, _ = get(stack, "/plain-page", args=["-H", "X-Compound: yes"])
    assert status == 200
    # All three groups in one transaction: found in the body, killed.
    local, status, _, body = get(stack, "/compound", args=["-H", "X-Compound: yes"])
    assert status is None or COMPOUND_MARK not in body
    rec = records_of(kafka, 120)[0]
    assert rec["http_url"].endswith("/compound")
    assert tlslib.access_of(stack, local)["kill"]


def test_allow_at_session_begin_detaches(policy_stack, kafka, origin, origin2):
    # Rule 131 denies the path anywhere; rule 130, added while the engine
    # runs, allows every flow to the "allowed" listener's address (the
    # server address the engine sees is where the client connected).
    deny = dict(extra_rules=[rule(131, "0x10", {"protocol": "http", "method": "block", "code": 403})],
                extra_urls=[cond(50, 131, "/allowed-elsewhere")])
    stack = policy_stack(base_tables(**deny), origins={"plain": origin.addr, "allowed": origin2.addr})
    assert get(stack, "/allowed-elsewhere", origin_name="allowed")[1] == 403
    allowed_port = stack.port("allowed")
    policylib.write_tables(stack.workdir, base_tables(
        extra_rules=[*deny["extra_rules"], rule(130, "0x80")], extra_urls=deny["extra_urls"],
        extra={"ZTQ_SECURITY_ADDR": [[60, 130, 1, "any", "any", "127.0.0.1", str(allowed_port), 6, 1]]}))
    wait_for(lambda: get(stack, "/allowed-elsewhere", origin_name="allowed")[1] == 200, timeout=60, interval=0.5,
             what="the allow rule in force")
    assert origin2.count("/allowed-elsewhere") >= 1
    assert get(stack, "/allowed-elsewhere")[1] == 403
    rec = records_of(kafka, 130)[0]
    assert rec["common_sub_action"] == "allow" and rec["common_action"] == 48
    assert rec["common_server_port"] == allowed_port
    # Allowed flows are never scanned, so rule 131 never hits them.
    assert not [r for r in kafka.records() if r.get("common_policy_id") == 131 and
                r.get("common_server_port") == allowed_port and r["common_end_time"] >= rec["common_start_time"]
                and r.get("common_client_port") == rec["common_client_port"]]
    wait_for(lambda: "Bypass rules matched on http begin" in stack.engine.log("torvi"), timeout=60,
             what="the bypass line")


def test_enforcement_ratio_applies_to_about_its_share(policy_stack, kafka, origin):
    tables = base_tables(
        extra_rules=[rule(140, "0x30", {"protocol": "http", "method": "redirect", "code": 307, "to": "/elsewhere",
                                        "enforcement_ratio": 0.5})],
        extra_urls=[cond(70, 140, "/ratio")])
    stack = policy_stack(tables)
    n = 200
    port = stack.port("plain")
    urls = [a for i in range(n) for a in ("-o", "/dev/null", f"http://127.0.0.1:{port}/ratio?i={i}")]
    # One kept-alive connection: every transaction draws for itself.
    _, p = tlslib.curl("-s", "-w", "%{http_code}\n", *urls, timeout=120)
    codes = p.stdout.decode().split()
    assert len(codes) == n and set(codes) <= {"200", "307"}
    redirected = codes.count("307")
    assert 0.3 * n <= redirected <= 0.7 * n, redirected
    assert origin.count("/ratio") == n - redirected
    # Only enforced redirects are logged, one each.
    recs = records_of(kafka, 140, redirected)
    wait_for(lambda: len([r for r in kafka.records() if r.get("common_policy_id") == 140]) == redirected
             or None, timeout=5, what="no extra records")
    assert all(r["common_sub_action"] == "redirect" for r in recs)


def test_bad_rows_are_logged_and_traffic_flows(policy_stack, kafka, origin):
    tables = base_tables(
        extra_rules=[rule(150, "0x10", "{not json"),
                     rule(151, "0x10", {"protocol": "http", "method": "block", "code": 403, "html_profile": 9}),
                     rule(152, "0x30", {"protocol": "http", "method": "block", "code": 9999})],
        extra_urls=[cond(80, 150, "/badjson"), cond(81, 151, "/missing-page"), cond(82, 152, "/badcode")],
        extra={"ZTQ_PROFILE_RESPONSE_PAGES": [[9, "gone", "html", "./no-such-page.html", 1],
                                              ["x", "short-row"]]})
    stack = policy_stack(tables)
    log = lambda: stack.engine.log("torvi")
    # Each table is loaded on its own: all three lines are waited for.
    bad_rows = ("invalid policy parameter: id = 150", "Read file failed 9:gone:./no-such-page.html",
                "status code 9999 outside 100-599")
    wait_for(lambda: all(line in log() for line in bad_rows), what=f"bad rows logged: {bad_rows}")
    # A deny without a usable parameter is refused and the request passes.
    _, status, _, _ = get(stack, "/badjson")
    assert status == 200 and origin.count("/badjson") == 1
    assert "Invalid block rule 150" in log()
    _, status, _, _ = get(stack, "/badcode")
    assert status == 200
    # A page whose file is missing blocks with an empty page.
    _, status, _, body = get(stack, "/missing-page")
    assert status == 403 and body == b""
    assert stack.engine.alive()


def test_rules_changed_at_run_time_take_effect(policy_stack, kafka, origin):
    stack = policy_stack()
    _, status, _, _ = get(stack, "/later")
    assert status == 200
    policylib.write_tables(stack.workdir, base_tables(
        extra_rules=[rule(160, "0x10", {"protocol": "http", "method": "block", "code": 404})],
        extra_urls=[cond(90, 160, "/later")]))
    wait_for(lambda: get(stack, "/later")[1] == 404, timeout=60, interval=0.5, what="the new rule in force")
    assert records_of(kafka, 160)[0]["common_sub_action"] == "deny"


def test_shipped_example_policy(make_stack, tls_env, kafka, origin, tmp_path):
    """resource/torvi/example_policy.json, as docs/http-policy.md shows it,
    loaded whole (tables and attached files) into the rule file."""
    example = json.load(open(os.path.join(REPO, "resource", "torvi", "example_policy.json")))
    stack = policylib.make_policy_stack(make_stack, tls_env, kafka, {"plain": origin.addr},
                                        example["tables"], files=example["files"])
    _, status, head, body = get(stack, "/", args=["-H", "Host: www.casino.example"])
    assert status == 403
    assert body.startswith(b"<!DOCTYPE html>") and b"Blocked by policy 1</h1>" in body
    assert b"Gambling sites are not allowed here." in body
    _, status, head, _ = get(stack, "/old-portal/index.html")
    assert status == 302 and header(head, "Location") == "https://intranet.example/portal/"
    _, status, _, _ = get(stack, "/search", args=["-A", "sqlmap/1.7"])
    assert status == 200
    _, status, _, _ = get(stack, "/dl/setup.exe", args=["-H", "Host: files.example.net"])
    assert status == 451
    # Replace, insert and hijack, each on its own host or path.
    _, status, _, body = get(stack, "/wiki", args=["-H", "Host: wiki.corp.example"])
    assert status == 200 and body == b"<html><body>[redacted]: the plans</body></html>"
    script = example["files"]["banner.js"].encode()
    _, status, _, body = get(stack, "/news", args=["-H", "Host: news.example"])
    assert status == 200
    assert body == (b"<html><head><title>n</title></head><body>today's news"
                    b"<script type=\"text/javascript\" class=\"RQ_SCRIPT\">" + script + b"</script></body></html>")
    _, status, head, body = get(stack, "/tools/setup-latest.exe")
    assert status == 200 and body == example["files"]["approved-setup.exe"].encode()
    assert header(head, "Content-Disposition") == 'filename="setup.exe"'
    subs = {r["common_policy_id"]: r["common_sub_action"]
            for r in kafka.wait_records(lambda r: r.get("common_policy_id") in range(1000, 1008) and
                                        r.get("common_policy_id") != 1004, 7)}
    assert subs == {1000: "deny", 1001: "redirect", 1002: "monitor", 1003: "deny", 1005: "replace",
                    1006: "insert", 1007: "hijack"}
    sizes = {r["common_policy_id"]: r.get("http_action_file_size") for r in kafka.records()
             if r.get("common_policy_id") in (1006, 1007)}
    assert sizes == {1006: len(script), 1007: len(example["files"]["approved-setup.exe"])}


def test_http2_transactions_are_enforced_and_logged(policy_stack, kafka):
    """Intercepted h2: a deny page, a redirect and a pass on one client run,
    each decision logged with the HTTP/2 version."""
    stack = policy_stack()
    _, status, head, body = get(stack, "/deny404", h2=True)
    assert head.startswith("HTTP/2 ") and status == 404
    assert body == expanded_default_404(101, "NULL")
    _, status, head, _ = get(stack, "/go", h2=True)
    assert status == 302 and header(head, "location") == "https://blocked.example/landing"
    _, status, _, body = get(stack, "/index.html", h2=True)
    assert status == 200 and b"vrx e2e origin" in body
    for rule_id, sub in ((101, "deny"), (104, "redirect")):
        rec = records_of(kafka, rule_id)[0]
        assert rec["common_sub_action"] == sub and rec["http_version"] == "http2"
