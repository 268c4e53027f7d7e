"""The scripts of scripts/ explain what went wrong: each case runs a scratch
copy of a script with one thing it depends on broken."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import harness

ROOT = pathlib.Path(__file__).resolve().parents[2]


def program(directory, name, text):
    path = directory / name
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)


def test_install_deps_without_root_or_sudo_says_what_to_run_as_root(tmp_path):
    # A user who is not root, on a machine without sudo, where every package is missing.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    program(bindir, "id", "echo 1000\n")
    program(bindir, "dpkg-query", "exit 1\n")
    os.symlink(shutil.which("grep"), bindir / "grep")
    shutil.copy(ROOT / "scripts" / "install-deps", tmp_path / "install-deps")
    r = harness.run(["/bin/bash", str(tmp_path / "install-deps")], {"PATH": str(bindir), "HOME": str(tmp_path)})
    assert r.returncode == 1, r
    assert "this user is not root and has no sudo" in r.stderr, r
    assert "\n  apt-get update && apt-get install --no-install-recommends build-essential cmake " in r.stderr, r
    assert "command not found" not in r.stderr, r


@pytest.fixture
def try_copy(tmp_path):
    """A scratch copy of scripts/try whose install and build steps do nothing,
    beside a simulator package for each test to break; and its environment."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "try", tmp_path / "scripts" / "try")
    program(tmp_path / "scripts", "install-deps", "exit 0\n")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for tool in ("cmake", "ninja"):
        program(bindir, tool, "exit 0\n")
    (tmp_path / "sim").mkdir()
    (tmp_path / "sim" / "__init__.py").write_text("")
    env = {"PATH": f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "HOME": str(tmp_path)}
    return tmp_path, env


@pytest.mark.parametrize("simulator, timeout, reason, told", [
    ("import sys\nsys.exit('cannot listen on 127.0.0.1:0: address in use')\n", "10",
     "it ended with status 1", "  cannot listen on 127.0.0.1:0: address in use\n"),
    ("import sys, time\nprint('starting', file=sys.stderr, flush=True)\ntime.sleep(120)\n", "1",
     "it printed no address within 1 seconds", "  starting\n"),
], ids=["ends", "stays-silent"])
def test_try_stops_when_the_simulator_does_not_start(try_copy, simulator, timeout, reason, told):
    root, env = try_copy
    (root / "sim" / "__main__.py").write_text(simulator)
    r = harness.run(["/bin/bash", str(root / "scripts" / "try")], dict(env, QUARRIX_TRY_SIM_TIMEOUT=timeout),
                    timeout=120)
    assert r.returncode == 1, r
    assert f"The simulated server did not start ({reason}); its messages:\n{told}" in r.stderr, r
    assert "$ quarrix_ctl" not in r.stdout, r


def test_the_simulator_names_the_debian_package_when_websockets_is_missing():
    # -S leaves out the site directories, where Debian's websockets lives.
    r = subprocess.run([sys.executable, "-S", "-m", "sim", "--listen", "127.0.0.1:0"], cwd=ROOT,
                       capture_output=True, text=True, timeout=30)
    if r.returncode == 0 or "websockets" not in r.stderr:
        pytest.skip("this interpreter finds websockets without its site directories")
    assert r.returncode == 1
    assert "apt-get install python3-websockets" in r.stderr
    assert "/usr/bin/python3 -m sim --listen 127.0.0.1:0 --self-signed" in r.stderr
    assert "Traceback" not in r.stderr
