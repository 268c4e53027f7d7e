"""The session daemon as its clients meet it: HTTP over its Unix socket, against the simulator."""

import asyncio
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

harness = pytest.importorskip("harness")
RpcClient = pytest.importorskip("sim.testing").RpcClient
from daemon_client import Daemon, UnixHTTPConnection, request, start_daemon, daemon  # noqa: E402,F401  (fixtures)
from harness import failed, find_daemons  # noqa: E402


def connections(sim):
    return sim.stats()["connection_count"]


def requests_on(sim, connection_index, method):
    """Requests of one method received by the n-th connection (0-based)."""
    log = sim.log()
    return [m["parsed"] for m in log[connection_index]["received"]
            if isinstance(m["parsed"], dict) and m["parsed"].get("method") == method]


# ----- the socket protocol ----------------------------------------------------------

def test_ping_needs_no_other_header(daemon, sim):
    assert request(daemon.socket, {"QRX-Call-Method": "qrx_daemon.ping"}, verb="GET") == (200, '"pong"')
    assert connections(sim) == 0


@pytest.mark.parametrize("headers, message", [
    ({}, "QRX-Call-Method was not provided"),
    ({"QRX-Call-Method": "core.ping"}, "QRX-Host-Url was not provided"),
    ({"QRX-Call-Method": "core.ping", "QRX-Host-Url": "wss://127.0.0.1:1/api/current"},
     "QRX-Api-Key was not provided, nor QRX-Username nor QRX-Password"),
    ({"QRX-Call-Method": "core.ping", "QRX-Host-Url": "wss://127.0.0.1:1/api/current", "QRX-Username": "u"},
     "QRX-Api-Key was not provided, nor QRX-Username nor QRX-Password"),
])
def test_missing_headers(daemon, headers, message):
    assert request(daemon.socket, headers, b"[]") == (500, message)


@pytest.mark.parametrize("repeated", [
    [("QRX-Allow-Insecure", "true"), ("QRX-Allow-Insecure", "false")],
    [("QRX-Api-Key", "a"), ("qrx-api-key", "b")],
    [("QRX-Call-Method", "qrx_daemon.ping"), ("QRX-Call-Method", "qrx_daemon.ping")],
])
def test_request_that_repeats_a_header_is_refused(daemon, sim, repeated):
    headers = [("QRX-Call-Method", "core.ping"), ("QRX-Host-Url", sim.url), ("QRX-Api-Key", sim.api_key)]
    names = {name.lower() for name, _ in repeated}
    headers = [h for h in headers if h[0].lower() not in names] + repeated
    conn = UnixHTTPConnection(daemon.socket, 60)
    try:
        conn.putrequest("POST", "/qrx-daemon", skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        conn.putheader("Content-Length", "2")
        conn.endheaders(b"[]")
        response = conn.getresponse()
        status, body = response.status, response.read().decode()
    finally:
        conn.close()
    assert (status, body) == (500, f"Header {repeated[0][0]} was given more than once")
    assert connections(sim) == 0


def test_body_that_is_not_an_array(daemon, sim):
    status, body = daemon.call("core.ping", sim=sim, body=b'{"a": 1}')
    assert status == 500 and body
    status, body = daemon.call("core.ping", sim=sim, body=b"[1,")
    assert status == 500 and body
    assert connections(sim) == 0


def test_answer_passes_through_byte_for_byte(daemon, sim):
    status, body = daemon.call("core.ping", sim=sim)
    assert status == 200
    # The simulator notes what it sent once the send has finished, which may be after the daemon read it.
    sim.wait_until(lambda: body in sim.log()[0]["sent"], what="the answer in the simulator's log")
    assert json.loads(body)["result"] == "pong"
    requests = [m["raw"] for m in sim.log()[0]["received"]]
    assert requests[0].startswith('{"id":1,"jsonrpc":"2.0","method":"auth.login_with_api_key","params":[')
    assert requests[1] == '{"id":2,"jsonrpc":"2.0","method":"core.subscribe","params":["core.get_jobs"]}\n'
    assert requests[2] == '{"id":3,"jsonrpc":"2.0","method":"core.ping","params":[]}\n'


def test_password_login_and_no_secrets_in_the_log(daemon, sim):
    user, password = next(iter(sim.users.items()))
    status, body = daemon.call("core.ping", headers={"QRX-Host-Url": sim.url, "QRX-Username": user,
                                                     "QRX-Password": password, **trusting(sim)})
    assert status == 200, body
    assert sim.requests("auth.login")[0]["params"] == [user, password]
    status, _ = daemon.call("core.ping", params=["body-secret-text"], sim=sim)
    log = daemon.stderr() + daemon.stdout()
    assert "Received request at /qrx-daemon for method core.ping" in log
    for secret in (password, sim.api_key, "body-secret-text"):
        assert secret not in log


def test_two_concurrent_requests_open_two_sessions_and_a_third_reuses_slot_0(daemon, sim):
    sim.add_fault("core.ping", "delay", count=2, seconds=2)
    results = []
    threads = [threading.Thread(target=lambda: results.append(daemon.call("core.ping", sim=sim)))
               for _ in range(2)]
    threads[0].start()
    sim.wait_until(lambda: len(sim.requests("core.ping")) == 1, what="the first call")
    threads[1].start()
    for t in threads:
        t.join(30)
    assert [r[0] for r in results] == [200, 200]
    assert connections(sim) == 2
    assert daemon.call("core.ping", sim=sim)[0] == 200
    assert connections(sim) == 2
    assert len(requests_on(sim, 0, "core.ping")) == 2
    assert len(requests_on(sim, 1, "core.ping")) == 1


def test_concurrent_clients_never_share_a_session_nor_lose_one(daemon, sim):
    """Each request claims its idle session when it chooses it, so eight clients need eight sessions."""
    statuses = []

    def client():
        for _ in range(15):
            statuses.append(daemon.call("core.ping", sim=sim)[0])
    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert statuses == [200] * 120
    assert connections(sim) <= 8
    assert sim.stats()["open_connections"] == connections(sim)


@pytest.mark.parametrize("timeout_header, shown", [(None, "10s"), ("1s", "1s"), ("1.5s", "1.5s")])
def test_time_out_closes_the_session_and_the_next_request_opens_another(daemon, sim, timeout_header, shown):
    sim.add_fault("core.ping", "no_answer", count=1)
    headers = {"QRX-Timeout": timeout_header} if timeout_header else {}
    assert daemon.call("core.ping", sim=sim, headers=headers) == (500, f"Request timed out (exceeded {shown})")
    assert connections(sim) == 1
    sim.wait_until(lambda: sim.stats()["open_connections"] == 0, what="the timed-out session to close")
    assert daemon.call("core.ping", sim=sim)[0] == 200
    assert connections(sim) == 2


def test_server_closing_fails_the_waiting_call_and_the_next_request_opens_a_session(daemon, sim):
    assert daemon.call("core.ping", sim=sim)[0] == 200
    sim.add_fault("core.ping", "close", count=1, code=1011)
    status, body = daemon.call("core.ping", sim=sim)
    assert status == 500
    assert body.startswith("listen() exiting: ")
    harness.wait_for_text_in_file(daemon.err_path, "listen exiting")
    assert "listen s.conn.ReadMessage:" in daemon.stderr()
    assert daemon.call("core.ping", sim=sim)[0] == 200
    assert connections(sim) == 2


# ----- jobs ---------------------------------------------------------------------------

def start_job(daemon, sim):
    status, body = daemon.call("core.bulk", ["core.ping", [[], []]], sim=sim)
    assert status == 200, body
    return int(json.loads(body)["result"])


def test_peek_and_await_job(daemon, sim):
    sim.set_job_duration(30)
    job = start_job(daemon, sim)
    assert daemon.call("qrx_daemon.peek_job", [job], sim=sim) == (500, f"Job #{job} could not be found internally")
    awaited = []
    waiter = threading.Thread(target=lambda: awaited.append(daemon.call("qrx_daemon.await_job", [job], sim=sim)))
    waiter.start()
    sim.wait_until(lambda: sim.requests("core.job_wait"), what="core.job_wait")
    # Job results live in the session that awaits them: until that session has
    # its answer to core.job_wait it is busy, and a peek goes to another one.
    waiting = (200, '{"arguments":[%d],"state":"WAITING"}' % job)
    harness.wait_for(lambda: daemon.call("qrx_daemon.peek_job", [job], sim=sim) == waiting, 10,
                     "the awaiting session to answer the peek")
    sim.set_job_duration(0)
    sim.send_raw(json.dumps({"jsonrpc": "2.0", "method": "collection_update", "params": {
        "collection": "core.get_jobs", "id": job,
        "fields": {"id": job, "state": "SUCCESS", "method": "core.bulk", "arguments": [], "result": [1]}}}))
    waiter.join(30)
    status, record = awaited[0]
    assert status == 200
    assert record == '{"arguments":[],"id":%d,"method":"core.bulk","result":[1],"state":"SUCCESS"}' % job
    assert daemon.call("qrx_daemon.peek_job", [job], sim=sim) == (200, record)
    assert daemon.call("qrx_daemon.await_job", [job], sim=sim) == (200, record)
    assert len(sim.requests("core.job_wait")) == 1


def test_await_job_finished_through_the_wait_job(daemon, sim):
    """The job's own notification goes elsewhere; the wait job's names it in its arguments."""
    sim.set_notify_owner_only(True)
    sim.set_job_duration(1)

    async def start_elsewhere():
        client = await RpcClient.connect(sim.url, cafile=sim.cert_file)
        await client.login(sim.api_key)
        job = await client.result("core.bulk", ["core.ping", [[]]])
        await client.close()
        return job

    job = asyncio.run(start_elsewhere())
    status, record = daemon.call("qrx_daemon.await_job", [job], sim=sim)
    assert status == 200
    fields = json.loads(record)
    assert fields["method"] == "core.job_wait" and fields["arguments"] == [job]
    assert fields["state"] == "SUCCESS"


def test_await_job_returns_the_servers_refusal_at_once(daemon, sim):
    status, body = daemon.call("qrx_daemon.await_job", [987654], sim=sim)
    assert status == 200
    assert "error" in json.loads(body)


@pytest.mark.parametrize("method, params, message", [
    ("qrx_daemon.await_job", ["7"], "qrx_daemon.await_job expects the first parameter to be a job number"),
    ("qrx_daemon.peek_job", [], "qrx_daemon.peek_job expects the first parameter to be a job number"),
    ("qrx_daemon.frob", [], 'Unrecognised daemon command "qrx_daemon.frob"'),
])
def test_daemon_procedure_errors(daemon, sim, method, params, message):
    assert daemon.call(method, params, sim=sim) == (500, message)


# ----- start and end ------------------------------------------------------------------

def test_socket_is_for_its_owner_only(daemon):
    mode = stat.S_IMODE(os.stat(daemon.socket).st_mode)
    assert mode & 0o077 == 0
    assert stat.S_ISSOCK(os.stat(daemon.socket).st_mode)


def test_idle_time_out_ends_the_daemon(start_daemon):
    d = start_daemon(timeout="1s", ready=False)
    assert harness.wait_for_exit(d.proc, 10) == 0
    assert d.stdout() == f"Serving on {d.socket}\nWith a daemon timeout of 1s\n"
    assert d.stderr().rstrip("\n").endswith("qrxdaemon timed out (1s elapsed)")
    assert not os.path.exists(d.socket)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("timeout, logged", [(None, False), ("0", False), ("3m", True)])
def test_stop_signal_ends_the_daemon(start_daemon, sig, timeout, logged):
    d = start_daemon(timeout=timeout)
    d.proc.send_signal(sig)
    assert harness.wait_for_exit(d.proc, 10) == 0
    assert not os.path.exists(d.socket)
    assert ("qrxdaemon exiting" in d.stderr()) == logged
    if timeout == "3m":
        assert "With a daemon timeout of 3m0s\n" in d.stdout()


def test_listen_error_on_an_existing_socket_file(start_daemon, home):
    first = start_daemon()
    second = start_daemon(ready=False)
    assert harness.wait_for_exit(second.proc, 10) == 0
    assert second.stdout().startswith(f"Serving on {second.socket}\nListen error: ")
    assert "address already in use" in second.stdout()
    assert first.call("qrx_daemon.ping")[1] == '"pong"'


def test_an_exiting_daemon_leaves_a_newer_daemons_socket(start_daemon):
    old = start_daemon()
    os.unlink(old.socket)
    new = start_daemon()
    assert old.stop() == 0
    assert os.path.exists(new.socket)
    assert new.call("qrx_daemon.ping") == (200, '"pong"')


def test_bad_time_out_is_fatal(qctl):
    r = qctl("daemon", "-t", "soon", "/tmp/never-created.sock")
    assert r.returncode == 1
    assert r.stderr.rstrip("\n").endswith('Error: could not parse duration "soon":' +
                                          r.stderr.split('"soon":', 1)[1].rstrip("\n"))
    assert not os.path.exists("/tmp/never-created.sock")


def test_empty_socket_path_is_fatal(qctl):
    r = qctl("daemon", "")
    assert r.returncode == 1
    assert r.stderr.rstrip("\n").endswith("Error: path to server socket was not provided")


def test_socket_path_is_required(qctl):
    r = qctl("daemon")
    assert r.returncode == 1
    assert "Error: requires at least 1 arg(s), only received 0" in r.stderr


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root and setpriv")
def test_connections_from_other_users_are_refused(start_daemon, home):
    public = tempfile.mkdtemp(prefix="qpub", dir="/tmp")
    try:
        os.chmod(public, 0o755)
        d = start_daemon(socket_path=os.path.join(public, "d.sock"))
        os.chmod(d.socket, 0o777)  # the file would let anyone in: the daemon still refuses
        client = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                  "try:\n"
                  "    s.sendall(b'GET / HTTP/1.1\\r\\nHost: unix\\r\\nQRX-Call-Method: qrx_daemon.ping\\r\\n\\r\\n')\n"
                  "    print(repr(s.recv(100)) if s.recv(100, socket.MSG_PEEK) else 'closed')\n"
                  "except (ConnectionResetError, BrokenPipeError):\n"
                  "    print('closed')\n")
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable,
                            "-c", client, d.socket], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "closed"
        assert "Refused a connection from user id" in d.stderr()
        assert d.call("qrx_daemon.ping") == (200, '"pong"')
        d.stop()
    finally:
        shutil.rmtree(public, ignore_errors=True)


def test_daemon_out_of_descriptors_serves_again_once_connections_close(daemon, sim):
    """With every descriptor taken by connections that say nothing, the daemon keeps serving the ones it
    has: once they close, the next request is answered."""
    import resource
    # A call first: the session is open and the trust store read when the descriptors run out.
    assert daemon.call("core.ping", sim=sim)[0] == 200
    pid = daemon.proc.pid
    # A few descriptors above what the daemon holds once it serves.
    limit = len(os.listdir(f"/proc/{pid}/fd")) + 8
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
    silent = []
    for _ in range(30):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(daemon.socket)
        silent.append(s)
    harness.wait_for(lambda: len(os.listdir(f"/proc/{pid}/fd")) >= limit, 10, "the descriptors to run out")
    for s in silent:
        s.close()
    assert daemon.call("qrx_daemon.ping", timeout=20) == (200, '"pong"')
    assert daemon.call("core.ping", sim=sim, timeout=20)[0] == 200


# ----- TLS and proxies ----------------------------------------------------------------

def test_untrusted_certificate_is_refused_without_allow_insecure(start_daemon, sim, tmp_path):
    empty_store = tmp_path / "empty.pem"
    empty_store.write_text("")
    # The daemon's own environment trusts the server; the request's settings do not, and they decide.
    d = start_daemon(extra_env={"SSL_CERT_FILE": sim.cert_file})
    empty = {"QRX-Network-Settings": json.dumps({"SSL_CERT_FILE": str(empty_store), "SSL_CERT_DIR": str(tmp_path)})}
    status, body = d.call("core.ping", sim=sim, headers=empty)
    assert status == 500
    assert body.startswith("Failed to connect: ")
    assert "certificate" in body
    status, body = d.call("core.ping", sim=sim, headers={"QRX-Allow-Insecure": "True", **empty})
    assert status == 200, body
    assert "Daemon: creating connection with allowInsecure=true" in d.stderr()


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_certificate_trusted_through_ssl_cert_file(start_daemon, sim, host):
    url = sim.url.replace("127.0.0.1", host)
    d = start_daemon()
    status, body = d.call("core.ping", headers={"QRX-Host-Url": url, "QRX-Api-Key": sim.api_key, **trusting(sim)})
    assert status == 200, body
    status, body = d.call("core.ping", headers={"QRX-Host-Url": url, "QRX-Api-Key": sim.api_key})
    assert status == 500 and "is not trusted" in body, body


def trusting(sim):
    """The settings header of a command whose SSL_CERT_FILE names the simulator's certificate."""
    return {"QRX-Network-Settings": json.dumps({"SSL_CERT_FILE": sim.cert_file})}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def tinyproxy(tmp_path):
    if not shutil.which("tinyproxy"):
        pytest.skip("tinyproxy is not installed")
    port = free_port()
    log = tmp_path / "tinyproxy.log"
    conf = tmp_path / "tinyproxy.conf"
    # No ConnectPort line: CONNECT may reach any port.
    conf.write_text(f'Port {port}\nListen 127.0.0.1\nTimeout 600\nLogFile "{log}"\nLogLevel Connect\n'
                    f"MaxClients 50\nAllow 127.0.0.1\nBasicAuth tester pr0xy-pass\n")
    log.touch()
    os.chmod(tmp_path, 0o755)
    os.chmod(log, 0o666)
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def accepting():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return proc.poll() is not None
    harness.wait_for(accepting, 10, "tinyproxy to listen")
    assert proc.poll() is None
    yield {"url": f"http://tester:pr0xy-pass@127.0.0.1:{port}", "log": log}
    proc.terminate()
    proc.wait(10)


def dataset_names(result):
    assert (result.returncode, result.stderr) == (0, ""), result
    return result.stdout.split()


def connects_through(tinyproxy, sim):
    return tinyproxy["log"].read_text().count(f"CONNECT {sim.host}")


def test_each_command_uses_its_own_proxy(qsim, sim, tinyproxy):
    via_proxy = {"HTTPS_PROXY": tinyproxy["url"]}
    assert dataset_names(qsim("dataset", "list", "-c", "-o", "name", env=via_proxy))[0] == "tank"
    harness.wait_for_text_in_file(tinyproxy["log"], f"CONNECT {sim.host}")
    # The daemon that command started keeps no proxy for the next one.
    assert dataset_names(qsim("dataset", "list", "-c", "-o", "name"))[0] == "tank"
    assert connects_through(tinyproxy, sim) == 1
    dead = qsim("dataset", "list", env={"HTTPS_PROXY": "http://127.0.0.1:9"})
    assert dead.returncode == 1
    assert "Failed to connect: proxy 127.0.0.1:9 refused the connection (nothing listens on that port)" in dead.stderr
    assert dataset_names(qsim("dataset", "list", "-c", "-o", "name"))[0] == "tank"
    # The proxied session is found again by a command with the same proxy.
    assert dataset_names(qsim("dataset", "list", "-c", "-o", "name", env=via_proxy))[0] == "tank"
    assert connects_through(tinyproxy, sim) == 1
    assert "pr0xy-pass" not in "".join(p.read_text() for p in tinyproxy["log"].parent.glob("daemon-*"))


def test_no_proxy_goes_direct(qsim, sim, tinyproxy):
    r = qsim("dataset", "list", env={"https_proxy": tinyproxy["url"], "NO_PROXY": "example.org,127.0.0.1"})
    assert r.returncode == 0, r
    assert connects_through(tinyproxy, sim) == 0


def test_proxy_refusing_the_tunnel_is_named(qsim, sim, tinyproxy):
    wrong = tinyproxy["url"].replace("pr0xy-pass", "wrong")
    r = qsim("dataset", "list", env={"HTTPS_PROXY": wrong})
    assert r.returncode == 1
    port = tinyproxy["url"].rsplit(":", 1)[1]
    assert f"Failed to connect: proxy 127.0.0.1:{port} answered 401 Unauthorized\n" in r.stderr, r


def test_each_command_uses_its_own_trust_store(qctl, sim):
    trusted = qctl("--host", sim.url, "--api-key", sim.api_key, "dataset", "list",
                   env={"SSL_CERT_FILE": sim.cert_file})
    assert trusted.returncode == 0, trusted
    sim.add_api_key("another-key")
    for args in (["--api-key", "another-key"], ["--api-key", sim.api_key]):
        untrusted = qctl("--host", sim.url, *args, "dataset", "list")
        assert untrusted.returncode == 1, untrusted
        assert f"the certificate of {sim.host} is not trusted" in untrusted.stderr, untrusted


# ----- the two programs -------------------------------------------------------------

def test_daemon_command_runs_as_the_network_program(daemon):
    assert os.path.basename(os.readlink(f"/proc/{daemon.proc.pid}/exe")) == "quarrix_ctl-net"
    assert request(daemon.socket, {"QRX-Call-Method": "qrx_daemon.ping"}, verb="GET") == (200, '"pong"')


@pytest.mark.parametrize("args, message", [
    (["daemon", "{home}/d.sock"], "exec {bin}/quarrix_ctl-net: no such file or directory"),
    (["config", "add", "x", "-H", "localhost:1", "-K", "k"], "exec {bin}/quarrix_ctl-net: no such file or directory"),
    (["-H", "localhost:1", "-K", "k", "--daemon-socket", "{home}/d.sock", "dataset", "list"],
     "launchDaemonAndAwaitSocket: Failed to launch daemon: fork/exec {bin}/quarrix_ctl-net: "
     "no such file or directory"),
])
def test_command_program_without_its_network_program(qctl_bin, env, home, tmp_path, args, message):
    lone = tmp_path / "bin"
    lone.mkdir()
    shutil.copy(qctl_bin, lone / "quarrix_ctl")
    r = harness.run([str(lone / "quarrix_ctl"), *(a.format(home=home) for a in args)], env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"Error: {message.format(bin=lone)}\n"
    assert not os.path.exists(home / "d.sock")


# ----- status and stop ----------------------------------------------------------------

def test_status_shows_the_daemon_and_its_sessions_without_secrets(qsim, qctl, sim, home, tinyproxy):
    failed(qctl("daemon-status"), f"Error: No daemon is running on {home}/qrxdaemon.sock\n")
    assert qsim("dataset", "list").returncode == 0
    assert qsim("dataset", "list", env={"HTTPS_PROXY": tinyproxy["url"]}).returncode == 0
    r = qctl("daemon-status")
    assert (r.returncode, r.stderr) == (0, ""), r
    lines = r.stdout.splitlines()
    (pid,) = find_daemons(str(home))
    assert lines[0] == f"Process: {pid}"
    assert lines[1].startswith("Program: ") and lines[1].endswith("/quarrix_ctl-net")
    assert re.fullmatch(r"Build: [0-9a-f]{40}", lines[2]), lines
    assert re.fullmatch(r"Started: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(\d+s ago\)", lines[3]), lines
    assert re.fullmatch(r"Idle: \d+s \(it ends after 3m0s idle\)", lines[4]), lines
    assert lines[5] == "Sessions: 2"
    proxy_shown = tinyproxy["url"].replace("pr0xy-pass", "***")
    assert sorted(lines[6:]) == sorted([
        f"  {sim.url}\tidle\tSSL_CERT_FILE={sim.cert_file}",
        f"  {sim.url}\tidle\tHTTPS_PROXY={proxy_shown} SSL_CERT_FILE={sim.cert_file}"])
    assert sim.api_key not in r.stdout and "pr0xy-pass" not in r.stdout


def test_stop_answers_what_it_accepted_then_ends(qsim, qctl, qctl_bin, env, sim, sim_args, home):
    sim.add_fault("pool.dataset.query", "delay", count=8, seconds=1)
    run_env = harness.merged_env(env, {"SSL_CERT_FILE": sim.cert_file})
    procs = [subprocess.Popen([qctl_bin, *sim_args, "dataset", "list", "-c", "-o", "name"], env=run_env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(8)]
    harness.wait_for(lambda: len(sim.requests("pool.dataset.query")) >= 1, 30, "a listing under way")
    (old,) = find_daemons(str(home))
    r = qctl("daemon-stop")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == f"The daemon on {home}/qrxdaemon.sock ends once it has answered the requests it accepted\n"
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert (p.returncode, err, out.split()[0]) == (0, "", "tank")
    harness.wait_for_exit(old, 30)
    # The next command starts a daemon of its own.
    assert qsim("dataset", "list").returncode == 0
    assert find_daemons(str(home)) != [old]
    assert qctl("daemon-stop").returncode == 0
