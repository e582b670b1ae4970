"""The shipped systemd unit passes systemd-analyze verify as installed: the
engine binary it starts must exist, and every directive must be one systemd
knows (verify reports unknown ones only as a warning, so any output fails)."""

import os
import shutil
import subprocess

import pytest

import e2elib
from e2elib import REPO

UNIT = os.path.join(REPO, "conf", "systemd", "vrx.service")
PREFIX = "/opt/velkagate"


def verify(unit_path):
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", unit_path],
                       capture_output=True, text=True, timeout=120)
    return r.returncode, (r.stdout + r.stderr).strip()


def install(tmp_path, text, name="vrx.service"):
    """Lays the unit out as installed, with the engine of this build tree in
    <tmp>/opt/bin/vrx standing for /opt/velkagate/bin/vrx."""
    prefix = tmp_path / "opt"
    (prefix / "bin").mkdir(parents=True, exist_ok=True)
    vrx = prefix / "bin" / "vrx"
    if not vrx.exists():
        vrx.symlink_to(os.path.join(e2elib.build_dir(), *e2elib.ENGINE_BINARY))
    unit = tmp_path / name
    unit.write_text(text.replace(PREFIX, str(prefix)))
    return str(unit)


@pytest.fixture(scope="module")
def verifier(tmp_path_factory):
    if shutil.which("systemd-analyze") is None:
        pytest.fail("systemd-analyze is missing: scripts/deps.sh installs systemd")
    # Some sandboxes cannot run the verifier at all (no unit search path it
    # can load from); a unit that cannot be wrong tells that apart.
    d = tmp_path_factory.mktemp("unit-probe")
    probe = d / "probe.service"
    probe.write_text("[Service]\nType=oneshot\nExecStart=/bin/true\n")
    rc, out = verify(str(probe))
    if rc != 0 or out:
        pytest.skip(f"systemd-analyze verify does not run in this environment: {out}")


@pytest.mark.parametrize("change, expect_clean", [
    (None, True),
    # A misspelt directive and a missing binary must be caught, or a clean
    # verdict on the shipped unit would mean nothing.
    (("Type=notify", "Tpye=notify"), False),
    (("ExecStart=/opt/velkagate/bin/vrx", "ExecStart=/opt/velkagate/bin/vrx-missing"), False),
])
def test_unit_verifies(verifier, tmp_path, change, expect_clean):
    text = open(UNIT).read()
    if change:
        assert change[0] in text
        text = text.replace(*change)
    rc, out = verify(install(tmp_path, text))
    if expect_clean:
        assert rc == 0 and out == "", out
    else:
        assert rc != 0 or out != ""

