"""docs/getting-started.md is run as written: its sh blocks, in order, in one
bash shell started in the repository, with the working directory in a
temporary folder and the statistics port reserved for the run. A guide whose
commands stop working, or whose steps stop giving the results it promises,
fails here."""

import os
import re
import signal
import subprocess

import pytest

import e2elib
from e2elib import REPO, read_text, reserve_port

GUIDE = os.path.join(REPO, "docs", "getting-started.md")
SKIP_MARK = "<!-- not run by the suite:"
BLOCK_RE = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S)


def guide_blocks(text):
    """The sh blocks in order, each with whether the suite runs it (a block
    right after the skip comment is shown, not run)."""
    out = []
    for m in BLOCK_RE.finditer(text):
        before = text[:m.start()].rstrip().splitlines()
        skipped = bool(before) and before[-1].startswith(SKIP_MARK)
        out.append((m.group(1), not skipped))
    return out


def script_of(blocks):
    """One bash script: each block announced on stderr, so a failure names
    the block it happened in."""
    parts = ["set -euo pipefail"]
    for i, (body, _) in enumerate(blocks, 1):
        parts.append(f"echo '== guide block {i}' >&2")
        parts.append(body)
    return "\n".join(parts) + "\n"


def stop_leftovers(work):
    """Every process the guide started and did not stop (it failed half way):
    by the ids in its pid files, and only while the id still names a process
    running in the guide's folder."""
    run = os.path.join(work, "run")
    if not os.path.isdir(run):
        return []
    left = []
    for name in os.listdir(run):
        if not name.endswith(".pid"):
            continue
        try:
            pid = int(read_text(os.path.join(run, name)).strip())
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except (ValueError, OSError):
            continue
        if cwd == work or cwd.startswith(work + os.sep):
            left.append(name)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    return left


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def heading_anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, marks
    other than "-" and "_" dropped, blanks as "-"."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_guide_links_name_docs_and_headings_that_exist():
    """Every document the guide points its reader to is there, and so is
    the section a link names."""
    links = re.findall(r"\]\(([^)#\s]+\.md)(?:#([^)\s]+))?\)", read_text(GUIDE))
    assert links
    for doc, anchor in links:
        path = os.path.join(os.path.dirname(GUIDE), doc)
        assert os.path.exists(path), f"the guide links {doc}, which does not exist"
        if anchor:
            anchors = {heading_anchor(h) for h in re.findall(r"^#+ (.*)$", read_text(path), re.M)}
            assert anchor in anchors, f"{doc} has no section #{anchor}"


def test_guide_blocks_are_marked():
    """The guide's only skipped block is the one that installs and builds;
    every other command a reader runs is run here."""
    blocks = guide_blocks(read_text(GUIDE))
    skipped = [body for body, run in blocks if not run]
    assert len(skipped) == 1 and "scripts/build.sh" in skipped[0], skipped


def test_getting_started_guide_runs_as_written(tmp_path):
    bdir = e2elib.build_dir()
    for binary in ("platform/vrx", "tools/dovsim/dovsim", "tools/certstore/certstore"):
        assert os.path.exists(os.path.join(bdir, binary)), f"the guide names {binary}"
        assert f"build/{binary}" in read_text(GUIDE)
    work = str(tmp_path / "work")
    prom = reserve_port()
    env = dict(os.environ, WORK=work, PROM_PORT=str(prom.port), VRX_BUILD_DIR=bdir)
    env.pop("NOTIFY_SOCKET", None)
    script = script_of([b for b in guide_blocks(read_text(GUIDE)) if b[1]])
    # Files, not pipes: the processes the guide starts in the background
    # inherit them, and a pipe would stay open for as long as they run.
    out_path, err_path = str(tmp_path / "guide.out"), str(tmp_path / "guide.err")
    with open(out_path, "wb") as out_f, open(err_path, "wb") as err_f:
        proc = subprocess.Popen(["bash", "-c", script], cwd=REPO, env=env, stdin=subprocess.DEVNULL,
                                stdout=out_f, stderr=err_f)
    try:
        proc.wait(timeout=600)
    except subprocess.TimeoutExpired:
        e2elib.stop_process(proc, signal.SIGKILL)
    finally:
        left = stop_leftovers(work)
        prom.release()
    out, err = read_text(out_path), read_text(err_path)
    log = read_text(os.path.join(work, "log", "vrx.log"))
    assert proc.returncode == 0, f"status {proc.returncode}\n{err[-4000:]}\n{out[-2000:]}\n{log[-3000:]}"
    assert not left, f"the guide left processes running: {left}"
    assert "sanitizer" not in read_text(os.path.join(work, "vrx.stderr")).lower()

    # What the guide promises its reader, step by step.
    # The origin direct, intercepted, and fetched by a name only the DoH rule knows.
    assert out.count("Hello through Velkagate") >= 3
    assert "Private reports stay inside." in out  # the HTTP policy rule's block page
    issuers = re.findall(r"^\* +issuer: (.*)$", out, re.M)
    assert issuers == ["O=Velkagate; CN=Velkagate Trusted CA",      # intercepted (policy 0)
                       "CN=First hour origin CA",                   # policy 9 unknown: passed through
                       "O=Velkagate; CN=Velkagate Trusted CA",      # policy 9 of one's own
                       "O=Velkagate; CN=Velkagate Store Trusted CA"], out
    assert re.search(r"^\* SSL connection using TLSv1\.2 ", out, re.M), out
    assert re.search(r" access: \d+ \d+ \d+ 127\.0\.0\.1 \d+ 127\.0\.0\.1 \d+ - - \S+ \S+ TLSv1\.3:- TLSv1\.3:localhost$",
                     out, re.M), out
    assert re.search(r"^18 VRX_CMSG_SSL_INTERCEPT_STATE 1$", out, re.M), out
    prom_lines = dict(re.findall(r"^vrx3a_(\w+) (\d+)$", out, re.M))
    assert prom_lines.get("ssl") == "2" and prom_lines.get("kyr_new") == "1", prom_lines
    # Each leg: its comment line, then five secrets for TLS 1.3 (the file is
    # written out every half second: the four legs of the two first flows
    # are there by the time the guide reads it).
    legs = [part.splitlines() for part in
            ("\n" + read_text(os.path.join(work, "log", "sslkeylog.log"))).split("\n#")[1:]]
    assert [len(leg) - 1 for leg in legs[:4]] == [5, 5, 5, 5], legs
    assert re.search(r"^ +4 CLIENT_TRAFFIC_SECRET_0$", out, re.M), out
    assert "ca keyring_id=1 is_valid=1 sni=localhost" in out

    # The web cache: the first fetch reached the origin, the second was
    # answered from the store with the same bytes, and the origin saw one
    # request; the object is in the bucket under the digest of its key, and
    # the counters show one miss, one hit and one upload.
    page = read_bytes(os.path.join(work, "origin", "static", "report.bin"))
    heads = [read_text(os.path.join(work, f"cache{i}.head")) for i in (1, 2)]
    assert not re.search(r"^X-VK-Cache-Lookup:", heads[0], re.I | re.M), heads[0]
    assert re.search(r"^X-VK-Cache-Lookup: HIT\r?$", heads[1], re.I | re.M), heads[1]
    assert [read_bytes(os.path.join(work, f"cache{i}.bin")) for i in (1, 2)] == [page, page]
    assert read_text(os.path.join(work, "origin", "serve.log")).count("GET /static/report.bin ") == 1
    key = re.search(r"^Key>(\w\w)/(\w\w)/(\w{60})$", out, re.M)
    digest = re.search(r"^([0-9a-f]{64})  -$", out, re.M)
    assert key and digest and "".join(key.groups()) == digest.group(1), out
    assert re.search(r"^Size>16384$", out, re.M), out
    cache_stats = dict(re.findall(r"^(cache_read|hit_num|cache_write|ply_effect) +(\d+) ", out, re.M))
    assert cache_stats == {"cache_read": "2", "hit_num": "1", "cache_write": "1", "ply_effect": "1"}, out
