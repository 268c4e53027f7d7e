"""Commands reaching the server through the client session and the real daemon.

API command bodies are driven through ``client_probe``, a test-only front end
with the real command tree and global options plus a ``probe`` group whose
bodies make raw calls (``probe call``, ``probe start``, ``probe bulk``)
through the command wrappers.
"""

import http.server
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

harness = pytest.importorskip("harness")
from daemon_client import probe_bin  # noqa: E402,F401  (fixture)

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


# ----- fixtures -------------------------------------------------------------------

@pytest.fixture
def probe(probe_bin, env):
    """run(*args, env=None, timeout=60) -> harness.Result of client_probe."""
    def run(*args, env=None, timeout=60, cwd=None):
        return harness.run([probe_bin, *map(str, args)], harness.merged_env(base, env),
                           timeout=timeout, cwd=cwd)
    base = dict(env)
    return run


@pytest.fixture
def trusted(sim):
    """The environment that trusts the simulator's certificate."""
    return {"SSL_CERT_FILE": sim.cert_file}


@pytest.fixture
def config_file(home):
    """write(hosts) -> path of the default configuration file holding them."""
    path = home / ".quarrix_ctl" / "config.json"

    def write(hosts):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"hosts": hosts}))
        return path
    return write


def daemons(home):
    return harness.find_daemons(home)


def pong(result):
    assert result.returncode == 0, result
    assert json.loads(result.stdout.splitlines()[0])["result"] == "pong", result


# ----- connection resolution ------------------------------------------------------

def test_host_and_key_need_no_configuration_file_and_ignore_it(probe, sim, trusted, home, config_file):
    config_file({"a": {"url": "127.0.0.1:1", "api_key": "k", "debug": True,
                       "daemon_socket": str(home / "elsewhere.sock")}})
    r = probe("probe", "call", "core.ping", "-H", sim.url, "-K", sim.api_key, env=trusted)
    pong(r)
    assert r.stdout.count("\n") == 1  # no debug lines
    assert stat.S_ISSOCK(os.stat(home / "qrxdaemon.sock").st_mode)
    assert not os.path.exists(home / "elsewhere.sock")


def test_allow_insecure_of_the_file_is_ignored_with_host_and_key(probe, sim, config_file):
    config_file({"a": {"url": sim.url, "api_key": sim.api_key, "allow_insecure": True}})
    r = probe("probe", "call", "core.ping", "-H", sim.url, "-K", sim.api_key)
    assert r.returncode == 1
    # Refused for the certificate, which the file's allow_insecure would have let through.
    assert f"Failed to connect: the certificate of {sim.host} is not trusted (self-signed certificate): " \
        in r.stderr, r
    assert sim.stats()["login_count"] == 0
    # The same call with --allow-insecure on the command line gets through.
    pong(probe("probe", "call", "core.ping", "-H", sim.url, "-K", sim.api_key, "--allow-insecure"))


def test_only_host_and_no_configuration_file_is_fatal(probe, sim, home):
    r = probe("probe", "call", "core.ping", "-H", sim.url)
    assert r.returncode == 1
    path = home / ".quarrix_ctl" / "config.json"
    assert re.fullmatch(LOG_PREFIX + re.escape(
        f"Failed to parse config: open {path}: no such file or directory\n"
        "Add a connection with: quarrix_ctl config add NAME --host HOST --api-key-stdin") + "\n", r.stderr), r.stderr
    assert r.stdout == ""
    assert not os.path.exists(home / "qrxdaemon.sock")


@pytest.mark.parametrize("args, used", [
    ([], "a"),
    (["-C", "b"], "b"),
    (["-C", "b", "-K", "key-a"], "b"),
    (["-H", "HOST_B"], "b"),
    (["-H", "URL_B"], "b"),
    (["-K", "key-b"], "b"),
    (["-K", "key-a"], "a"),
])
def test_entry_chosen_from_the_configuration_file(probe, sim, sim_plain, trusted, config_file, args, used):
    sim_plain.add_api_key("key-a")
    sim.add_api_key("key-b")
    config_file({"a": {"url": sim_plain.url, "api_key": "key-a"},
                 "b": {"url": sim.url, "api_key": "key-b"},
                 "c": {"url": "ws://127.0.0.1:1/api/current", "api_key": "key-c"}})
    args = [{"HOST_B": sim.host, "URL_B": sim.url}.get(a, a) for a in args]
    pong(probe("probe", "call", "core.ping", *args, env=trusted))
    servers = {"a": sim_plain, "b": sim}
    for name, server in servers.items():
        assert bool(server.requests("core.ping")) == (name == used), name


@pytest.mark.parametrize("args, message", [
    (["-C", "prod"], 'Could not find "prod" in config "{path}"'),
    (["-H", "server9"], 'Could not find any matching hosts in config "{path}"'),
])
def test_lookup_errors_are_fatal(probe, config_file, args, message):
    path = config_file({"a": {"url": "server1", "api_key": "k"}})
    r = probe("probe", "call", "core.ping", *args)
    assert r.returncode == 1
    assert re.fullmatch(LOG_PREFIX + re.escape("Failed to parse config: " + message.format(path=path)) + "\n",
                        r.stderr), r.stderr


def test_missing_config_file_given_by_option_is_fatal_and_reaches_no_server(probe, sim_plain, config_file, home):
    config_file({"a": {"url": sim_plain.url, "api_key": sim_plain.api_key}})
    missing = home / "typo.json"
    r = probe("probe", "call", "core.ping", "-F", missing)
    assert r.returncode == 1
    assert re.fullmatch(LOG_PREFIX + re.escape(
        f"Failed to parse config: open {missing}: no such file or directory") + "\n", r.stderr), r.stderr
    assert r.stdout == ""
    assert sim_plain.stats()["connection_count"] == 0
    assert not missing.exists()


@pytest.mark.parametrize("entry_debug, flag, shown", [
    (False, ["--debug"], False),
    ("TRUE", [], True),
    ("yes", ["--debug"], False),
])
def test_debug_switch_of_the_entry(probe, sim, trusted, config_file, entry_debug, flag, shown):
    config_file({"a": {"url": sim.url, "api_key": sim.api_key, "debug": entry_debug}})
    r = probe("probe", "call", "core.ping", *flag, env=trusted)
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    timing = [line for line in lines if re.fullmatch(r"(qrxdaemon connection time|core\.ping): \S+", line)]
    assert len(timing) == (2 if shown else 0), r.stdout


def test_daemon_socket_of_the_entry(probe, sim, trusted, config_file, home):
    path = home / "entry.sock"
    config_file({"a": {"url": sim.url, "api_key": sim.api_key, "daemon_socket": str(path)}})
    pong(probe("probe", "call", "core.ping", "--daemon-socket", str(home / "given.sock"), env=trusted))
    assert stat.S_ISSOCK(os.stat(path).st_mode)
    assert not os.path.exists(home / "given.sock")


# ----- jobs, errors and time limits -----------------------------------------------

def test_close_waits_for_the_started_job(probe, sim, sim_args, trusted):
    sim.set_job_duration(0.5, "core.bulk")
    r = probe("probe", "start", "core.bulk", '["core.ping",[[],[]]]', *sim_args, env=trusted)
    assert r.returncode == 0, r
    job = int(r.stdout.split()[1])
    records = [rec for rec in sim.job_records() if rec.get("id") == job or rec.get("arguments") == ["core.ping", [[], []]]]
    assert records and records[-1]["state"] == "SUCCESS"


@pytest.mark.parametrize("setup, command, error", [
    (lambda s: s.fail_jobs("core.bulk", error="[EFAULT] reason"),
     ["start", "core.bulk", '["core.ping",[[],[]]]'], "\n[EFAULT] reason"),
    (lambda s: s.add_fault("core.ping", "error", count=2, errname="ENOENT", reason_text="gone"),
     ["bulk", "core.ping", "[[],[],[]]"], "\n[ENOENT] gone\n[ENOENT] gone"),
])
def test_job_failures_become_the_commands_error(probe, sim, sim_args, trusted, setup, command, error):
    setup(sim)
    r = probe("probe", *command, *sim_args, env=trusted)
    assert r.returncode == 1, r
    assert r.stderr == "Error: " + error + "\n"


def test_error_of_a_nested_bulk_element_is_reported_once(probe_bin, env, sim, sim_args, trusted):
    sim.set_job_duration(60, "core.bulk")  # the record below is the one the daemon sees
    proc = subprocess.Popen([probe_bin, "probe", "start", "core.bulk", '["core.ping",[[]]]', *sim_args],
                            env=harness.merged_env(env, trusted), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        job = sim.wait_until(lambda: [j["id"] for j in sim.job_records() if j["state"] == "RUNNING"],
                             what="the bulk job to run")[0]
        fields = {"id": job, "method": "core.bulk", "state": "SUCCESS", "error": None, "result": [
            {"method": "core.bulk", "result": [],
             "error": {"code": 22, "message": "Invalid argument", "data": {"reason": "[EINVAL] nested"}}},
            {"job_id": None, "result": None, "error": "[ENOENT] plain"}]}
        sim.send_raw(json.dumps({"jsonrpc": "2.0", "method": "collection_update", "params": {
            "msg": "changed", "collection": "core.get_jobs", "id": job, "fields": fields}}))
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, (out, err)
    assert err == "Error: \n\nError 22\nInvalid argument\n[EINVAL] nested\n[ENOENT] plain\n"


def test_refused_job_start_is_an_error(probe, sim, sim_args, trusted):
    r = probe("probe", "start", "core.job_wait", "[999999]", *sim_args, env=trusted)
    assert r.returncode == 1, r
    assert "[ENOENT] Job 999999 does not exist" in r.stderr
    assert "job " not in r.stdout


def test_time_limit_reports_the_daemons_message(probe, sim, sim_args, trusted):
    sim.add_fault("core.ping", "no_answer")
    r = probe("probe", "call", "core.ping", "--timeout", "1", *sim_args, env=trusted)
    assert r.returncode == 1, r
    assert r.stderr == "Error: \nError: Request timed out (exceeded 1s)\n"


@pytest.mark.parametrize("option, value, shown", [
    ("-K", "KEY\r\nQRX-Allow-Insecure: true", "The API key"),
    ("-K", "KEY\nQRX-Allow-Insecure: true", "The API key"),
    ("-K", "KEY\x7f", "The API key"),
    ("-H", "HOST\r\nQRX-Allow-Insecure: true", "The server address"),
])
def test_control_characters_in_header_values_are_refused(probe, sim, option, value, shown):
    # Without SSL_CERT_FILE the simulator's certificate is untrusted: an
    # injected QRX-Allow-Insecure would be the only way to reach it.
    args = {"-H": sim.url, "-K": sim.api_key}
    args[option] = value.replace("KEY", sim.api_key).replace("HOST", sim.url)
    r = probe("probe", "call", "core.ping", *[x for kv in args.items() for x in kv])
    assert r.returncode == 1
    assert r.stderr == f"Error: \n{shown} holds a control character (such as a line break), which cannot be sent\n"
    assert sim.stats()["connection_count"] == 0


# ----- daemon recovery and safety ---------------------------------------------------

def test_stale_socket_is_replaced_silently(probe, sim, sim_args, trusted, home):
    path = str(home / "qrxdaemon.sock")
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()  # the file stays, nobody listens
    r = probe("probe", "call", "core.ping", *sim_args, env=trusted)
    pong(r)
    assert r.stderr == ""
    assert len(daemons(home)) == 1


def test_killed_daemon_is_replaced_by_the_next_command(probe, sim, sim_args, trusted, home):
    pong(probe("probe", "call", "core.ping", *sim_args, env=trusted))
    [first] = daemons(home)
    os.kill(first, signal.SIGKILL)
    harness.wait_for_exit(first)
    # The main thread turns zombie before the other threads have ended and
    # closed the listening socket: wait until connections are refused.
    harness.wait_for(lambda: refuses(home / "qrxdaemon.sock"), what="the killed daemon's socket to refuse")
    assert os.path.exists(home / "qrxdaemon.sock")  # left behind by the killed daemon
    pong(probe("probe", "call", "core.ping", *sim_args, env=trusted))
    assert [pid for pid in daemons(home) if pid != first]


def refuses(path):
    """Whether connecting to the Unix socket at path is refused."""
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(str(path))
        return False
    except ConnectionRefusedError:
        return True
    finally:
        s.close()


def test_interrupt_at_the_launching_command_leaves_the_daemon_running(probe_bin, probe, env, sim, sim_args,
                                                                     trusted, home):
    # The launching command runs as a terminal job does: in a process group of its own.
    first = subprocess.Popen([probe_bin, "probe", "call", "core.ping", *sim_args],
                             env=harness.merged_env(env, trusted), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    out, err = first.communicate(timeout=60)
    assert first.returncode == 0, (out, err)
    [daemon] = daemons(home)
    assert os.getsid(daemon) == daemon
    assert os.getpgid(daemon) != first.pid
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{daemon}/fd/{fd}") == "/dev/null"
    try:
        os.killpg(first.pid, signal.SIGINT)  # Ctrl-C at that terminal
    except ProcessLookupError:
        pass  # nothing is left in that group
    pong(probe("probe", "call", "core.ping", *sim_args, env=trusted))
    assert daemons(home) == [daemon]


def test_launch_lock_that_is_a_symlink_is_never_followed(probe, sim, sim_args, trusted, home, tmp_path):
    victim = tmp_path / "victim"
    (home / "qrxdaemon.sock.lock").symlink_to(victim)
    pong(probe("probe", "call", "core.ping", *sim_args, env=trusted))
    assert not victim.exists()
    assert os.path.islink(home / "qrxdaemon.sock.lock")


def test_fifty_commands_at_once_start_one_daemon(probe_bin, env, sim, sim_args, trusted, home):
    run_env = harness.merged_env(env, trusted)
    procs = [subprocess.Popen([probe_bin, "probe", "call", "core.ping", *sim_args], env=run_env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(50)]
    results = [(p.wait(timeout=120), *p.communicate()) for p in procs]
    failed = [r for r in results if r[0] != 0]
    assert not failed, failed[:3]
    assert len(daemons(home)) == 1


def test_regular_file_at_the_socket_path(probe, sim, sim_args, trusted, home):
    path = home / "qrxdaemon.sock"
    path.write_text("keep me")
    r = probe("probe", "call", "core.ping", *sim_args, env=trusted)
    assert r.returncode == 1
    assert r.stderr == f"Error: {path} was not a socket\n"
    assert path.read_text() == "keep me"
    assert not daemons(home)


class _Recorder(http.server.BaseHTTPRequestHandler):
    """A stand-in daemon: records each request, answers pings and calls."""

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        self.server.requests.append((self.command, self.path, dict(self.headers.items()), body))
        method = self.headers.get("QRX-Call-Method")
        text = '"pong"' if method == "qrx_daemon.ping" else '{"jsonrpc":"2.0","id":1,"result":"pong"}'
        data = text.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = _answer

    def log_message(self, *args):
        pass


def test_requests_carry_the_call_and_never_a_user_name_or_password(probe, home):
    path = str(home / "fake.sock")
    server = socketserver.UnixStreamServer(path, _Recorder)
    server.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        r = probe("probe", "call", "pool.dataset.query", '[[],{"a":"<&>"}]', "--timeout", "45",
                  "-H", "server1:8443", "-K", "key-1", "--allow-insecure", "--daemon-socket", path)
        assert r.returncode == 0, r
    finally:
        server.shutdown()
        server.server_close()
    (ping_verb, ping_path, ping_headers, _), (verb, target, headers, body) = server.requests
    assert (ping_verb, ping_path) == ("GET", "/qrx-daemon")
    assert [h for h in ping_headers if h.lower().startswith("qrx-")] == ["QRX-Call-Method"]
    assert (verb, target) == ("POST", "/qrx-daemon")
    assert body == '[[],{"a":"\\u003c\\u0026\\u003e"}]'
    lower = {k.lower(): v for k, v in headers.items()}
    assert lower["qrx-call-method"] == "pool.dataset.query"
    assert lower["qrx-host-url"] == "wss://server1:8443/api/current"
    assert lower["qrx-api-key"] == "key-1"
    assert lower["qrx-allow-insecure"] == "true"
    assert lower["qrx-timeout"] == "45s"
    assert "qrx-username" not in lower and "qrx-password" not in lower


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root and setpriv")
def test_socket_of_another_user_is_never_written_to(probe):
    public = tempfile.mkdtemp(prefix="qpub", dir="/tmp")
    try:
        os.chmod(public, 0o777)
        path = os.path.join(public, "planted.sock")
        caught = os.path.join(public, "caught")
        planted = ("import socket,sys\n"
                   "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)\n"
                   "while True:\n"
                   "    c,_=s.accept(); data=c.recv(65536)\n"
                   "    if data: open(sys.argv[2],'wb').write(data)\n"
                   "    c.close()\n")
        proc = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 sys.executable, "-c", planted, path, caught])
        try:
            harness.wait_for_file(path)
            r = probe("probe", "call", "core.ping", "-H", "server1", "-K", "secret-key", "--daemon-socket", path)
        finally:
            proc.kill()
            proc.wait()
        assert r.returncode == 1, r
        assert f"{path} is served by a process of user" in r.stderr
        assert not os.path.exists(caught)
        assert stat.S_ISSOCK(os.lstat(path).st_mode)
    finally:
        shutil.rmtree(public, ignore_errors=True)
