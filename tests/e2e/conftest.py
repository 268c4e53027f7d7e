"""Fixtures for end-to-end tests of quarrix_ctl against the simulated server.

The binary comes from the environment variable QUARRIX_CTL (CTest sets it).
Tests that use ``qctl_bin``, ``qctl``, ``qsim`` or ``qctl_pty`` are skipped when
it is unset or names no executable file.

Simulator
  sim_cert      (session) CertFiles(cert_file, key_file): a self-signed
                certificate for IP:127.0.0.1, IP:::1 and DNS:localhost, made
                once per run with openssl; trust it with SSL_CERT_FILE.
  sim           a fresh simulator over wss:// for this test, in a background
                thread.  Attributes: url ("wss://127.0.0.1:PORT/api/current"),
                host ("127.0.0.1:PORT"), api_key ("test-api-key"), cert_file,
                users ({"operator": "operator-password"}, for auth.login),
                base_iqn.  Controls (thread-safe; see sim/server.py):
                  stats() -> {connection_count, open_connections, login_count,
                              failed_login_count, job_count}
                  log() -> per connection {id, received: [{raw, parsed, time}],
                           sent: [raw], logged_in, subscribed, closed, ...}
                  requests(method=None) -> received request objects, in order
                  job_records() -> job records as notifications carry them
                  add_fault(method, kind, count=None, **args) where kind is
                    delay(seconds) | no_answer | close(code=1011) | abort |
                    send(text: sent before the answer) | error(errname,
                    reason_text | code, message, reason) | raw(text, "$ID" =
                    request id) | result(value); method "*" matches any;
                    error faults also fail matching core.bulk items
                  clear_faults(); set_job_duration(seconds, method=None);
                  fail_jobs(method, error="[EFAULT] job failed", count=None);
                  set_notify_owner_only(True): job notifications only to the
                    connection that started the job
                  get_state() / set_state(fixture): the fixture form of
                    sim/state.py; DEFAULT_FIXTURE there is the default
                  send_raw(text, connection_id=None); add_api_key(key);
                  add_user(name, password)
                  wait_until(predicate, timeout=10, what=...): re-checked on
                    every server event
  sim_plain     the same over ws:// (cert_file is None).
  sim_args      ["--host", sim.url, "--api-key", sim.api_key]

Environment and binary
  home          pathlib.Path of this test's own short HOME (/tmp/q...; the
                daemon socket lives there).  At teardown every process run
                as "... daemon <path under HOME>" is ended by pid (SIGTERM,
                then SIGKILL), and the directory is removed.
  env           dict: HOME, PATH, LANG/LC_ALL=C.UTF-8, TZ, USER/LOGNAME; no
                proxy variables and no SSL_CERT_FILE.  A test may change it.
  qctl_bin      path of the binary (skips when absent).
  qctl          run(*args, input=None, env=None, timeout=60, cwd=None) ->
                Result(returncode, stdout, stderr, args).  ``env`` is laid
                over the ``env`` fixture (a None value removes a variable).
  qsim          like qctl, with sim_args in front and SSL_CERT_FILE set to
                the simulator's certificate.
  qctl_pty      start(*args, env=None, cwd=None) -> harness.PtyProcess on a
                pseudo-terminal: expect(text|regex, timeout), send(text),
                sendline(text), sendsecret(text) (types once the program
                switched echo off), echo_enabled(), sendeof(),
                wait(timeout) -> exit status,
                output.  Ended at teardown.

iSCSI initiator host (module iscsi_host)
  iscsi_host    an IscsiHost: run(*args, user=None) runs the binary against
                ``sim`` inside a private mount namespace whose /dev/disk/by-path
                is the test's directory ``by_path``, with the fake iscsiadm,
                iscsid and sync first in PATH (state and call log: ``fake``);
                start()/finish() for a command in the background; links(),
                device(iqn), apply_pending_links(); set_service(running),
                add_target(name, alias), iqn(name).  Skips where unshare -m
                is not permitted.

Running in parallel
  CTest runs the tests on every core (pytest -n auto --dist loadgroup,
  pytest-xdist; the tests of one ``xdist_group`` mark in one worker, one
  after another), then those marked ``serial`` alone (pytest -m serial).

Skips that fail the run (hook pytest_runtest_makereport below)
  A test skipped because QUARRIX_CTL names no binary fails instead, so a run
  without the binary never reports success.  With CI=true in the
  environment, a skip of the iSCSI namespace tests (fixture iscsi_host), of
  the shell completion tests (module test_completion, fixture installed_env),
  of the Debian package tests (module test_package) or of the proxy tests
  (fixture tinyproxy) fails too: CI has everything they need, and a skip
  there hides what was not tested.

Outcomes (module harness): ok(result, stdout=""), failed(result, stderr),
table_row_cells(result),
params(sim, method), received(sim) (every method but the session's own:
SESSION_METHODS).

Waits (module harness): wait_for(predicate, timeout, what), wait_for_file,
wait_for_no_file, wait_for_text_in_file, wait_for_exit(Popen|pid),
pid_alive, find_daemons(prefix), end_daemons(prefix).  They poll with a
bounded deadline; tests never sleep for a fixed time.
"""

import collections
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import harness  # noqa: E402
import iscsi_host as iscsi_host_module  # noqa: E402
from sim.testing import TEST_USERS, SimThread  # noqa: E402
from sim.tls import make_self_signed  # noqa: E402

CertFiles = collections.namedtuple("CertFiles", "cert_file key_file")

# The tests that CI must run: what they are, and how a test is known as one.
REQUIRED_IN_CI = (
    ("an iSCSI namespace test", lambda item: "iscsi_host" in item.fixturenames),
    ("a shell completion test", lambda item: item.module.__name__ == "test_completion"
     or "installed_env" in item.fixturenames),
    ("a Debian package test", lambda item: item.module.__name__ == "test_package"),
    ("a proxy test", lambda item: "tinyproxy" in item.fixturenames),
)


def _skip_reason(report):
    if isinstance(report.longrepr, tuple) and len(report.longrepr) == 3:
        return str(report.longrepr[2]).removeprefix("Skipped: ")
    return str(report.longrepr)


def _must_not_skip(item, reason):
    """Why this skip fails the run, or None when it may stand."""
    if reason.startswith("QUARRIX_CTL"):
        return "the end-to-end tests need the built binary in QUARRIX_CTL (CTest sets it)"
    if os.environ.get("CI") == "true":
        for what, matches in REQUIRED_IN_CI:
            if matches(item):
                return f"{what} must run in CI (CI=true)"
    return None


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: runs alone, after the others (see CMakeLists.txt): the test "
                                       "loads the machine or changes what other tests read")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.skipped or hasattr(report, "wasxfail"):
        return
    reason = _skip_reason(report)
    why = _must_not_skip(item, reason)
    if why:
        report.outcome = "failed"
        report.longrepr = f"{why}, but it was skipped: {reason}"


class SimHandle(SimThread):
    @property
    def users(self):
        return dict(TEST_USERS)

    @property
    def base_iqn(self):
        return self.sim.get_state()["base_iqn"]


@pytest.fixture(scope="session")
def sim_cert():
    directory = tempfile.mkdtemp(prefix="qcert", dir="/tmp")
    try:
        yield CertFiles(*make_self_signed(directory))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def sim(sim_cert):
    with SimHandle(tls=tuple(sim_cert), users=TEST_USERS) as handle:
        yield handle


@pytest.fixture
def sim_plain():
    with SimHandle(users=TEST_USERS) as handle:
        yield handle


@pytest.fixture
def sim_args(sim):
    return ["--host", sim.url, "--api-key", sim.api_key]


@pytest.fixture
def home():
    path = pathlib.Path(tempfile.mkdtemp(prefix="q", dir="/tmp"))
    try:
        yield path
    finally:
        harness.end_daemons(path)
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def env(home):
    return harness.clean_env(home)


@pytest.fixture
def qctl_bin():
    path = os.environ.get("QUARRIX_CTL", "")
    if not path:
        pytest.skip("QUARRIX_CTL is not set")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.skip(f"QUARRIX_CTL={path} is not an executable file")
    return os.path.abspath(path)


@pytest.fixture
def qctl(qctl_bin, env):
    def run(*args, input=None, env=None, timeout=60, cwd=None):
        return harness.run([qctl_bin, *map(str, args)], harness.merged_env(env_base, env),
                           input=input, timeout=timeout, cwd=cwd)
    env_base = env
    return run


@pytest.fixture
def qsim(qctl, sim, sim_args):
    def run(*args, env=None, **kwargs):
        extra = {"SSL_CERT_FILE": sim.cert_file}
        extra.update(env or {})
        return qctl(*sim_args, *args, env=extra, **kwargs)
    return run


@pytest.fixture
def qctl_pty(qctl_bin, env):
    started = []

    def start(*args, env=None, cwd=None):
        p = harness.PtyProcess([qctl_bin, *map(str, args)], harness.merged_env(env_base, env),
                               cwd=cwd)
        started.append(p)
        return p
    env_base = env
    yield start
    for p in started:
        p.close()


@pytest.fixture
def iscsi_host(qctl_bin, env, sim):
    host, root = iscsi_host_module.make_host(qctl_bin, env, sim)
    try:
        yield host
    finally:
        host.close()
        shutil.rmtree(root, ignore_errors=True)
