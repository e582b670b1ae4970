"""The pool of reserved ports that programs unable to bind port 0 get their
ports from: a band the kernel never picks from, one owner per port across
processes, and the port back once its owner releases it or dies."""

import os
import subprocess
import sys

import pytest

from e2elib import REPO
import port_pool

POOL = os.path.join(REPO, "scripts", "port_pool.py")


@pytest.mark.parametrize("kernel_range,band", [
    ("32768\t60999\n", (20768, 32767)),   # Linux's default: the band just below
    ("1024 60999", (61000, 65535)),       # nothing below: the band above
    ("10000 20000", (20001, 32000)),      # room on both sides: the larger
    ("1500 64600", None),                 # no room on either side
])
def test_band_lies_outside_the_kernel_range(kernel_range, band):
    if band is None:
        with pytest.raises(RuntimeError):
            port_pool.band(kernel_range)
    else:
        assert port_pool.band(kernel_range) == band


def test_a_port_has_one_owner_until_released_or_its_owner_dies(monkeypatch):
    holder = subprocess.Popen([sys.executable, POOL, "hold", "1"], stdout=subprocess.PIPE)
    try:
        port = int(holder.stdout.readline())
        lo, hi = port_pool.band()
        assert lo <= port <= hi
        # A pool of that one port: taken by the holder, so none for us.
        monkeypatch.setattr(port_pool, "band", lambda: (port, port))
        with pytest.raises(RuntimeError):
            port_pool.reserve(timeout=0)
    finally:
        holder.kill()
        holder.wait(timeout=60)
    # Its owner is gone: the port is free again, and then ours alone.
    with port_pool.reserve(timeout=60) as mine:
        assert mine.port == port
        with pytest.raises(RuntimeError):
            port_pool.reserve(timeout=0)
