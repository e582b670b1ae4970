"""Signals the engine handles on its main loop."""

import signal

from e2elib import connect, recv_exact, wait_for


def flow(stack):
    c = connect(stack.port("peer"))
    c.sendall(b"x")
    assert recv_exact(c, 1) == b"x"
    port = c.getsockname()[1]
    c.close()
    return port


def test_sigpipe_is_counted_and_ignored(make_stack, peer):
    stack = make_stack({"peer": f"127.0.0.1:{peer.port}"})
    base = stack.engine.counters()
    # One at a time: a signal sent while the same one is still pending merges with it.
    for i in range(1, 4):
        stack.engine.signal(signal.SIGPIPE)
        stack.engine.wait_counters(base, {"SIGPIPE": i})
    # SIGUSR1 makes the engine forget the services it passes through.
    stack.engine.signal(signal.SIGUSR1)
    wait_for(lambda: "service cache cleared: 0 client entries forgotten" in stack.engine.log(),
             what="the service cache cleared")
    assert stack.engine.alive()
    wait_for(lambda: stack.engine.log().count("Warning: Received SIGPIPE; ignoring.") == 3, what="SIGPIPE log lines")
    stack.engine.wait_access(flow(stack))


def test_sighup_reloads_the_log_configuration(make_stack, peer):
    stack = make_stack({"peer": f"127.0.0.1:{peer.port}"})
    stack.engine.wait_access(flow(stack))

    # Access lines are at info level: raising the threshold to fatal hides them.
    with open(stack.zlog) as f:
        original = f.read()
    with open(stack.zlog, "w") as f:
        f.write(original.replace("min_level = info", "min_level = fatal"))
    stack.engine.signal(signal.SIGHUP)
    wait_for(lambda: "recv SIGHUP, reload zlog.conf" in stack.engine.log(), what="reload log line")
    hidden = flow(stack)
    # The flow's end (and its suppressed access line) is past once it is counted.
    wait_for(lambda: stack.engine.counters().get("stm_cls") == 2, what="second flow closed")

    with open(stack.zlog, "w") as f:
        f.write(original)
    stack.engine.signal(signal.SIGHUP)
    # The reload happens on the main loop soon after; flows logged again show it.
    for _ in range(10):
        port = flow(stack)
        try:
            stack.engine.wait_access(port, timeout=2)
            break
        except AssertionError:
            continue
    else:
        raise AssertionError("access lines did not come back after the second SIGHUP")
    assert all(r["client"][1] != hidden for r in stack.engine.access_records())
    assert stack.engine.alive()
