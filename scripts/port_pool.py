#!/usr/bin/env python3
"""Loopback ports for programs that cannot bind port 0 and tell which port
they got (nginx, openssl s_server and s_client, curl --local-port,
redis-server, a process that must come back on the same port).

A port is handed out from a band the kernel never picks by itself: outside
net.ipv4.ip_local_port_range, so no socket that binds port 0 or connects
without binding can be given it. Processes that use this pool (the
end-to-end tests, the benchmarks, the demo, the unit tests through
testsupport's PortLease, in any number of work trees at once) agree
through one lock file per port in LOCK_DIR: whoever holds the exclusive
flock on "<port>.lock" owns the port, until it releases it or dies. A port
that some other program binds anyway, or that still has connections in
TIME_WAIT, fails the probe bind and is skipped.

    from port_pool import reserve
    p = reserve()            # p.port; p.release() (or the process ends)

    python3 scripts/port_pool.py hold N
        prints N reserved ports, one a line, and holds them until it is
        killed or its parent ends (for shell scripts).
"""

import errno
import fcntl
import os
import random
import socket
import sys
import time

# Shared with testsupport/src/port_lease.cc: the same lock files in C++
# (its fixed range lies inside this band on the usual kernel range).
LOCK_DIR = "/tmp/vrx-port-locks"
# How far below (or above) the kernel's range the band reaches.
BAND_SIZE = 12000
MIN_BAND = 1000


def band(range_text=None):
    """(first, last) port of the band beside the kernel's ephemeral range."""
    if range_text is None:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            range_text = f.read()
    lo, hi = (int(x) for x in range_text.split())
    below = (max(1024, lo - BAND_SIZE), lo - 1)
    above = (hi + 1, min(65535, hi + BAND_SIZE))
    best = max(below, above, key=lambda b: b[1] - b[0])
    if best[1] - best[0] + 1 < MIN_BAND:
        raise RuntimeError(f"no band of {MIN_BAND} ports outside the ephemeral range {lo}-{hi}")
    return best


def _probe(port):
    """True when nothing on this host holds the port for TCP or UDP on
    127.0.0.1 (no SO_REUSEADDR: a TIME_WAIT connection counts as holding)."""
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


class Reserved:
    """One port of the pool, owned until release()."""

    def __init__(self, port, fd):
        self.port = port
        self._fd = fd

    def release(self):
        if self._fd is not None:
            os.close(self._fd)  # drops the lock
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.release()


def _try_lock(port):
    path = os.path.join(LOCK_DIR, f"{port}.lock")
    # Read-only is enough for flock, and lets any user lock a file another made.
    fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return None
        raise
    return fd


def reserve(timeout=30.0):
    """A port of the band that this process now owns. Starts at a random
    place, so that a port just given back (with its TIME_WAIT connections)
    is seldom the next one tried."""
    try:
        os.mkdir(LOCK_DIR)
        os.chmod(LOCK_DIR, 0o1777)  # sticky and open to all, like /tmp: every user's tests share it
    except FileExistsError:
        pass
    first, last = band()
    size = last - first + 1
    deadline = time.monotonic() + timeout
    while True:
        start = random.randrange(size)
        for i in range(size):
            port = first + (start + i) % size
            fd = _try_lock(port)
            if fd is None:
                continue
            if _probe(port):
                return Reserved(port, fd)
            os.close(fd)
        if time.monotonic() >= deadline:
            raise RuntimeError(f"no free port in {first}-{last}")
        time.sleep(0.5)


def _hold(n):
    ports = [reserve() for _ in range(n)]
    for p in ports:
        print(p.port)
    sys.stdout.flush()
    parent = os.getppid()
    # Ends with the script that asked: a killed demo leaves no holder behind.
    while os.getppid() == parent:
        time.sleep(1)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "hold" and sys.argv[2].isdigit():
        _hold(int(sys.argv[2]))
    else:
        sys.exit("usage: port_pool.py hold N")
