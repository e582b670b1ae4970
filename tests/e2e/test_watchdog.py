"""The engine's watchdog connection to DOV: lost when DOV goes away, retried
every 2 seconds, established again when DOV is back."""

import signal

from e2elib import wait_for


def test_watchdog_reconnects_after_dov_comes_back(make_stack):
    stack = make_stack({})
    log = stack.engine.log
    established = "DOV watchdog connection is established."
    wait_for(lambda: established in log(), what="first watchdog connection")
    wait_for(lambda: stack.dovsim.records("watchdog_up"), what="dovsim sees the watchdog")

    mark = len(log())
    stack.dovsim.proc.send_signal(signal.SIGUSR1)  # DOV goes away
    wait_for(lambda: "DOV watchdog connection broken, DOV is shutdown." in log()[mark:], what="broken connection")
    # Refused attempts every 2 seconds, each with a higher retry count.
    wait_for(lambda: "watchdog connecting(retry times: 2)" in log()[mark:], timeout=60, what="second retry")

    stack.dovsim.proc.send_signal(signal.SIGUSR1)  # and comes back
    wait_for(lambda: log().count(established) == 2, timeout=60, what="connection established again")
    # The engine's connect is done once the kernel has finished the
    # handshake, before dovsim accepts it and writes its record.
    wait_for(lambda: len(stack.dovsim.records("watchdog_up")) == 2, what="dovsim sees the watchdog again")
    assert stack.engine.alive()
