"""What the suite does with a skip: it prints the reason, and a skip of a test
that CI must run (or of any test for want of the binary) fails the run.
Each case runs one real test in a pytest of its own, with the program it
needs hidden from PATH."""

import os
import pathlib
import sys

import pytest

import harness

HERE = pathlib.Path(__file__).resolve().parent

CASES = [
    ("test_daemon.py::test_each_command_uses_its_own_proxy", "tinyproxy", "a proxy test"),
    ("test_completion.py::test_zsh_completes_on_the_first_tab_when_loaded_from_fpath", "zsh",
     "a shell completion test"),
    ("test_iscsi_initiator.py::test_activate_then_locate", "unshare", "an iSCSI namespace test"),
]


def path_without(directory, hidden):
    """A PATH of one directory that holds every program of this PATH but ``hidden``."""
    directory.mkdir()
    for part in reversed(os.environ.get("PATH", "/usr/bin:/bin").split(":")):
        if not os.path.isdir(part):
            continue
        for name in os.listdir(part):
            target = os.path.join(part, name)
            if name != hidden and os.access(target, os.X_OK) and not os.path.isdir(target):
                link = directory / name
                link.unlink(missing_ok=True)
                link.symlink_to(target)
    return str(directory)


def pytest_run(node, env):
    return harness.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", str(HERE / node)],
                       env, timeout=300, cwd=HERE.parent.parent)


@pytest.fixture
def suite_env(qctl_bin):
    env = dict(os.environ)
    env.pop("CI", None)
    env["QUARRIX_CTL"] = qctl_bin
    return env


@pytest.mark.parametrize("node,hidden,what", CASES, ids=[c[1] for c in CASES])
def test_a_skip_ci_must_not_have_fails_only_in_ci(node, hidden, what, suite_env, tmp_path):
    env = dict(suite_env, PATH=path_without(tmp_path / "bin", hidden))

    r = pytest_run(node, env)
    assert r.returncode == 0, r
    assert "1 skipped" in r.stdout and "SKIPPED [1]" in r.stdout, r

    r = pytest_run(node, dict(env, CI="true"))
    assert r.returncode == 1, r
    assert f"{what} must run in CI (CI=true), but it was skipped: " in r.stdout, r
    assert "1 failed" in r.stdout or "1 error" in r.stdout, r


def test_the_suite_without_the_binary_fails(suite_env):
    env = dict(suite_env)
    del env["QUARRIX_CTL"]
    r = pytest_run("test_smoke.py", env)
    assert r.returncode == 1, r
    assert "the end-to-end tests need the built binary in QUARRIX_CTL" in r.stdout, r
    assert "passed" not in r.stdout.splitlines()[-1], r
