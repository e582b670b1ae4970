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
    reload_line = "recv SIGHUP, reload zlog.conf"
    wait_for(lambda: stack.engine.log().count(reload_line) == 2, what="second reload log line")
    # The main loop logs that line just before it reloads: a flow that ends
    # in between is still hidden. Each flow is judged once it is counted
    # closed (its access line, if any, is written by then), without a guess
    # at how long the reload takes.
    closed = 2

    def logged_again():
        nonlocal closed
        port = flow(stack)
        closed += 1
        wait_for(lambda: stack.engine.counters().get("stm_cls") == closed, what=f"flow {closed} closed")
        return any(r["client"][1] == port for r in stack.engine.access_records())

    wait_for(logged_again, timeout=60, what="access lines back after the second SIGHUP")
    assert all(r["client"][1] != hidden for r in stack.engine.access_records())
    assert stack.engine.alive()
