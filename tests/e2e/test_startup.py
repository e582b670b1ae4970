"""Start-up: the version option, the fatal messages and their exit status,
and flows handed over while start-up is still running."""

import os
import re
import socket
import subprocess

import pytest

from conftest import BDIR
from e2elib import recv_all, wait_for

VRX = os.path.join(BDIR, "platform", "vrx")
NPROC = os.sysconf("SC_NPROCESSORS_ONLN")


def test_version_option_prints_and_touches_nothing(tmp_path):
    r = subprocess.run([VRX, "-v"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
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


def test_missing_log_configuration(make_stack):
    stack = make_stack(start=False)
    stack.expect_engine_alive = False
    os.unlink(stack.zlog)
    rc, err = stack.engine.run_to_exit()
    assert rc == 1
    assert err.endswith("Vexo_handle_runtime_log_creation return error\n"), err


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
    wait_for(lambda: "slow_init: waiting" in stack.engine.stderr() or not stack.engine.alive(), timeout=30,
             what="the slow plugin init")
    assert stack.engine.alive(), stack.engine.stderr()[-3000:]

    # More flows than a local datagram queue holds: DOV keeps the rest.
    clients = []
    for i in range(24):
        c = socket.create_connection(("127.0.0.1", stack.port("peer")), timeout=30)
        c.sendall(b"flow %d during start-up" % i)
        c.shutdown(socket.SHUT_WR)
        clients.append(c)
    wait_for(lambda: stack.dovsim.records("handover"), timeout=10, what="a hand-over during start-up")
    open(gate, "w").close()

    wait_for(lambda: "Velkagate initialized" in stack.engine.stderr() or not stack.engine.alive(), timeout=30,
             what="the end of start-up")
    assert stack.engine.alive(), stack.engine.stderr()[-3000:]
    for i, c in enumerate(clients):
        with c:
            assert recv_all(c) == b"flow %d during start-up" % i
