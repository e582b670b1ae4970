"""Start-up: the version option, the fatal messages and their exit status,
and flows handed over while start-up is still running."""

import os
import re
import socket
import subprocess

import pytest

from conftest import BDIR
from e2elib import REPO, recv_all, wait_for

VRX = os.path.join(BDIR, "platform", "vrx")
NPROC = os.sysconf("SC_NPROCESSORS_ONLN")


def test_version_option_prints_and_touches_nothing(tmp_path):
    r = subprocess.run([VRX, "-v"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 0
    assert r.stdout == b""
    assert re.fullmatch(rb"Velkagate, Version: 4\.3\.30\.[0-9]+-[0-9a-f]+\n", r.stderr), r.stderr
    assert os.listdir(tmp_path) == []


def affinity_cases():
    cases = [({("system", "enable_cpu_affinity"): 1, ("system", "nr_worker_threads"): max(NPROC - 1, 1)},
              "'nr_worker_threads' is invalid, suggest [1, cpu_cores - 2].")]
    if NPROC >= 3:
        for bad in (0, NPROC):
            cases.append(({("system", "enable_cpu_affinity"): 1, ("system", "nr_worker_threads"): 1,
                           ("system", "cpu_affinity_mask"): f"1,{bad}"},
                          f"'cpu_affinity_mask' is invalid, only support [1, {NPROC}]."))
    return cases


CASES = [
    ({("system", "nr_worker_threads"): 0}, "'nr_worker_threads' is invalid, only support [1, 128]."),
    ({("system", "nr_worker_threads"): 129}, "'nr_worker_threads' is invalid, only support [1, 128]."),
    ({("system", "enable_dov_v1"): 1, ("system", "enable_dov_v2"): 1}, "Invalid DOV acceptor. Exit."),
    ({("system", "enable_dov_v2"): 0}, "Invalid DOV acceptor. Exit."),
    ({("dov", "scm_socket_file"): "./no-such-dir/scm.sock"}, "Failed at init DOVv2 acceptor. Exit. "),
    *affinity_cases(),
]


@pytest.mark.parametrize("overrides,message", CASES, ids=[m for _, m in CASES])
def test_fatal_configuration_ends_start_up_with_status_1(make_stack, overrides, message):
    stack = make_stack(overrides=overrides, start=False)
    stack.expect_engine_alive = False
    rc, err = stack.engine.run_to_exit()
    assert rc == 1, err
    assert message + "\n" in err, err
    assert "Velkagate initialized" not in err


def test_help_option_prints_usage_and_touches_nothing(tmp_path):
    r = subprocess.run([VRX, "-h"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    out = r.stdout.decode()
    for text in ("Usage: vrx [-v] [-g] [-h]", "  -v  ", "  -g  ", "conf/vrx/vrx.conf", "resource/vrx/",
                 "scripts/gen-ca.sh", "log/", "dov.scm_socket_file"):
        assert text in out, out
    assert os.listdir(tmp_path) == []


def test_missing_log_configuration(make_stack):
    stack = make_stack(start=False)
    stack.expect_engine_alive = False
    os.unlink(stack.zlog)
    rc, err = stack.engine.run_to_exit()
    assert rc == 1
    # On a line of its own, not glued to the version line, and followed by
    # the file it could not open, where it looked and what to do.
    assert re.search(r"Version: \S+\nVexo_handle_runtime_log_creation return error\n", err), err
    assert (f"vrx: cannot open ./conf/vrx/zlog.conf (No such file or directory) in {stack.workdir}; "
            "start vrx from its working directory (vrx -h)\n") in err, err


def test_invalid_log_configuration_is_named(make_stack):
    stack = make_stack(start=False)
    stack.expect_engine_alive = False
    with open(stack.zlog, "a") as f:
        f.write("min_level = loud\n")
    rc, err = stack.engine.run_to_exit()
    assert rc == 1
    assert "Vexo_handle_runtime_log_creation return error\nvrx: ./conf/vrx/zlog.conf has an invalid value" in err, err


@pytest.mark.parametrize("name,which", [("vexolab-ca.pem", "Trusted"), ("vexolab-ca-untrust.pem", "Untrusted")])
def test_missing_ca_names_the_file_and_the_remedy(make_stack, name, which):
    stack = make_stack(start=False)
    stack.expect_engine_alive = False
    os.unlink(os.path.join(stack.workdir, "resource", "vrx", name))
    rc, err = stack.engine.run_to_exit()
    assert rc == 1, err
    assert (f"Load {which} Root CA ./resource/vrx/{name} failed. (No such file or directory; "
            "run scripts/gen-ca.sh in the working directory to create the gateway's CAs)\n") in err, err
    assert "Failed at init Key keeper. Exit.\n" in err, err


def test_gen_ca_help_and_store_subjects(tmp_path):
    script = os.path.join(REPO, "scripts", "gen-ca.sh")
    r = subprocess.run(["bash", script, "-h"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert r.stdout.startswith("Usage: scripts/gen-ca.sh"), r.stdout
    # Only help: no shell code leaks into it.
    assert "set -" not in r.stdout and "getopts" not in r.stdout, r.stdout
    assert os.listdir(tmp_path) == []

    subjects = {}
    for kind, opts in (("gateway", []), ("store", ["-s"])):
        d = str(tmp_path / kind)
        subprocess.run(["bash", script, "-d", d, "-k", "ec", *opts], check=True, capture_output=True, timeout=60)
        for name in ("vexolab-ca.pem", "vexolab-ca-untrust.pem"):
            out = subprocess.run(["openssl", "x509", "-in", os.path.join(d, name), "-noout", "-subject",
                                  "-nameopt", "RFC2253"], check=True, capture_output=True, text=True, timeout=60)
            subjects[kind, name] = out.stdout.strip()
    assert subjects["gateway", "vexolab-ca.pem"] == "subject=CN=Velkagate Trusted CA,O=Velkagate"
    assert subjects["store", "vexolab-ca.pem"] == "subject=CN=Velkagate Store Trusted CA,O=Velkagate"
    assert subjects["store", "vexolab-ca-untrust.pem"] == "subject=CN=Velkagate Store Untrusted CA,O=Velkagate"
    assert len(set(subjects.values())) == 4


def test_normal_start_up_reports_its_version_and_binds_the_socket_owner_only(make_stack):
    stack = make_stack({})
    err = stack.engine.stderr()
    assert re.search(r"Velkagate initialized, Version: 4\.3\.30\.[0-9]+-[0-9a-f]+\.", err), err
    st = os.stat(os.path.join(stack.workdir, "run", "scm.sock"))
    assert st.st_mode & 0o777 == 0o600


def test_flows_handed_over_during_a_slow_start_up_are_all_relayed(make_stack, peer):
    """A plugin whose init holds start-up (test build vrx_slow_init): DOV
    hands flows over meanwhile. The intake takes none before start-up is done
    (the plugin fails start-up if it sees one), and every one is relayed."""
    stack = make_stack(start=False)
    gate = os.path.join(stack.workdir, "run", "init.gate")
    stack.engine.binary = os.path.join(BDIR, "platform", "vrx_slow_init")
    stack.start_dovsim({"peer": f"127.0.0.1:{peer.port}"})
    stack.engine.start(wait_ready=False, env={"VRX_TEST_INIT_GATE": gate})
    wait_for(lambda: "slow_init: waiting" in stack.engine.stderr() or not stack.engine.alive(), timeout=60,
             what="the slow plugin init")
    assert stack.engine.alive(), stack.engine.stderr()[-3000:]

    # More flows than a local datagram queue holds: DOV keeps the rest.
    clients = []
    for i in range(24):
        c = socket.create_connection(("127.0.0.1", stack.port("peer")), timeout=60)
        c.sendall(b"flow %d during start-up" % i)
        c.shutdown(socket.SHUT_WR)
        clients.append(c)
    wait_for(lambda: stack.dovsim.records("handover"), timeout=60, what="a hand-over during start-up")
    open(gate, "w").close()

    wait_for(lambda: "Velkagate initialized" in stack.engine.stderr() or not stack.engine.alive(), timeout=60,
             what="the end of start-up")
    assert stack.engine.alive(), stack.engine.stderr()[-3000:]
    for i, c in enumerate(clients):
        with c:
            assert recv_all(c) == b"flow %d during start-up" % i
