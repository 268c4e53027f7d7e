"""Faults that the daemon and its clients must survive: slow starts, signals, idle exits during work,
silent or hostile servers, dead connections, and crowds of commands.

Where a test needs a slow start, a silent server or a dead connection, it makes one: the daemon's
start-delay switch, a listener that never speaks, a relay that the test can cut.
"""

import json
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

harness = pytest.importorskip("harness")
from daemon_client import Daemon, probe_bin, request, start_daemon, daemon  # noqa: E402,F401  (fixtures)


@pytest.fixture
def probe(probe_bin, env, sim):
    """run(*args, env=None, timeout=60) -> harness.Result of `client_probe probe call ...` on the simulator."""
    def run(*args, env=None, timeout=60):
        extra = {"SSL_CERT_FILE": sim.cert_file, **(env or {})}
        return harness.run([probe_bin, *map(str, args)], harness.merged_env(base, extra), timeout=timeout)
    base = dict(env)
    return run


def ping_args(sim):
    return ["probe", "call", "core.ping", "--host", sim.url, "--api-key", sim.api_key]


def pong(result):
    assert result.returncode == 0, result
    assert json.loads(result.stdout.splitlines()[0])["result"] == "pong", result


def run_many(probe_bin, env, args, count, extra_env):
    """Start count commands at once; return [(status, stdout, stderr)]."""
    run_env = harness.merged_env(env, extra_env)
    procs = [subprocess.Popen([probe_bin, *args], env=run_env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(count)]
    return [(p.wait(timeout=300), *p.communicate()) for p in procs]


def trusting(cert):
    """The settings header of a command whose SSL_CERT_FILE names the certificate's file."""
    return {"QRX-Network-Settings": json.dumps({"SSL_CERT_FILE": cert.cert_file})}


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class SilentServer:
    """Accepts TCP connections and then says nothing (optionally after a TLS handshake)."""

    def __init__(self, tls_cert=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.context = None
        if tls_cert:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(tls_cert.cert_file, tls_cert.key_file)
        self.held = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if self.context:
                try:
                    conn = self.context.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    continue
            self.held.append(conn)

    def close(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


class Relay:
    """A TCP relay to the simulator. cut() makes the connections it carries go silent: bytes are
    swallowed in both directions and nothing is closed, as when a connection dies unseen."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.cut_pairs = set()
        self.pairs = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            pair = (client, server)
            with self.lock:
                self.pairs.append(pair)
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(pair, a, b), daemon=True).start()

    def _pump(self, pair, src, dst):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                silent = pair in self.cut_pairs
            if not silent:
                try:
                    dst.sendall(data)
                except OSError:
                    return

    def cut(self):
        with self.lock:
            self.cut_pairs.update(self.pairs)

    def close(self):
        self.listener.close()
        with self.lock:
            for a, b in self.pairs:
                a.close()
                b.close()


# ----- the idle timer and the idle exit ----------------------------------------------

@pytest.mark.parametrize("work", ["slow call", "job wait"])
def test_idle_timer_never_ends_work_in_progress(start_daemon, sim, work):
    d = start_daemon(timeout="1s", extra_env={"SSL_CERT_FILE": sim.cert_file})
    if work == "slow call":
        sim.add_fault("core.ping", "delay", count=1, seconds=2.5)
        status, body = d.call("core.ping", sim=sim, headers={"QRX-Timeout": "30s"})
        assert status == 200, body
    else:
        sim.set_job_duration(2.5)
        status, body = d.call("core.bulk", ["core.ping", [[]]], sim=sim)
        assert status == 200, body
        job = json.loads(body)["result"]
        status, record = d.call("qrx_daemon.await_job", [job], sim=sim)
        assert status == 200, record
        assert json.loads(record)["state"] == "SUCCESS"
    assert d.proc.poll() is None
    # Idle again, it ends by itself.
    assert harness.wait_for_exit(d.proc, 30) == 0
    assert not os.path.exists(d.socket)


def test_idle_exit_answers_every_request_that_reached_it(start_daemon):
    """Clients keep pinging while the daemon's idle time runs out: each request that connected is
    answered; after the exit, connecting fails as for no daemon (so a command starts a new one)."""
    d = start_daemon(timeout="1s")
    outcomes = []

    def client():
        while d.proc.poll() is None:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(30)
            try:
                s.connect(d.socket)
            except (FileNotFoundError, ConnectionRefusedError):
                outcomes.append("no daemon")
                return
            try:
                s.sendall(b"GET /qrx-daemon HTTP/1.1\r\nHost: unix\r\nQRX-Call-Method: qrx_daemon.ping\r\n"
                          b"Connection: close\r\n\r\n")
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
            except OSError as e:
                answer = repr(e).encode()
            finally:
                s.close()
            outcomes.append("pong" if answer.endswith(b'"pong"') else answer.decode(errors="replace"))
    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert harness.wait_for_exit(d.proc, 10) == 0
    assert outcomes and set(outcomes) <= {"pong", "no daemon"}, [o for o in outcomes if o != "pong"][:3]
    assert not os.path.exists(d.socket)


# ----- start and stop ------------------------------------------------------------------

def test_slow_start_makes_one_daemon_and_the_first_command_succeeds(probe, sim, home):
    r = probe(*ping_args(sim), env={"QUARRIX_CTL_DAEMON_START_DELAY": "800ms"})
    pong(r)
    assert len(harness.find_daemons(home)) == 1


def test_slow_start_with_many_first_commands(probe_bin, env, sim, home):
    results = run_many(probe_bin, env, ping_args(sim), 20,
                       {"SSL_CERT_FILE": sim.cert_file, "QUARRIX_CTL_DAEMON_START_DELAY": "600ms"})
    failed = [r for r in results if r[0] != 0]
    assert not failed, failed[:3]
    assert len(harness.find_daemons(home)) == 1


@pytest.mark.parametrize("moment", ["during a slow start", "as the socket appears"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_at_any_moment_ends_the_daemon_cleanly(qctl_bin, home, env, moment, sig):
    extra = {"QUARRIX_CTL_DAEMON_START_DELAY": "400ms"} if moment == "during a slow start" else {}
    d = Daemon(qctl_bin, home, harness.merged_env(env, extra), "3m", None)
    try:
        if moment == "during a slow start":
            harness.wait_for_text_in_file(d.out_path, "Serving on")  # printed once the signals are blocked
        else:
            harness.wait_for_file(d.socket)
        d.proc.send_signal(sig)
        assert harness.wait_for_exit(d.proc, 10) == 0
        assert not os.path.exists(d.socket)
        assert [n for n in os.listdir(home) if n.endswith(".tmp")] == []
    finally:
        if d.proc.poll() is None:
            d.proc.kill()


def test_daemon_killed_during_a_call_gives_a_clear_error_at_once(probe, sim, home):
    sim.add_fault("core.ping", "delay", count=1, seconds=60)
    result = {}

    def call():
        result["r"] = probe(*ping_args(sim))
    t = threading.Thread(target=call)
    t.start()
    sim.wait_until(lambda: sim.requests("core.ping"), what="the call to reach the server")
    [pid] = harness.find_daemons(home)
    killed = time.monotonic()
    os.kill(pid, signal.SIGKILL)
    t.join(30)
    ended = time.monotonic()
    r = result["r"]
    assert r.returncode == 1, r
    assert r.stderr == (f"Error: \nread unix {home}/qrxdaemon.sock: "
                        "the daemon closed the connection without answering\n"), r.stderr
    assert ended - killed < 5


def test_daemon_killed_between_commands_is_replaced(probe, sim, home):
    pong(probe(*ping_args(sim)))
    [first] = harness.find_daemons(home)
    os.kill(first, signal.SIGKILL)
    harness.wait_for_exit(first)
    pong(probe(*ping_args(sim)))
    assert [pid for pid in harness.find_daemons(home) if pid != first]


@pytest.mark.serial  # its load would slow the tests beside it, and theirs it
def test_two_hundred_concurrent_commands(probe_bin, env, sim, home, probe):
    pong(probe(*ping_args(sim)))  # one daemon, already running
    results = run_many(probe_bin, env, ping_args(sim), 200, {"SSL_CERT_FILE": sim.cert_file})
    failed = [r for r in results if r[0] != 0]
    assert not failed, (len(failed), failed[:3])
    assert len(harness.find_daemons(home)) == 1


# ----- bounded waits on the network ---------------------------------------------------

@pytest.mark.parametrize("tls, step", [(False, "TLS handshake with"), (True, "WebSocket upgrade with")])
def test_server_that_never_speaks_fails_within_the_time_limit(daemon, sim_cert, tls, step):
    server = SilentServer(sim_cert if tls else None)
    try:
        url = f"wss://127.0.0.1:{server.port}/api/current"
        start = time.monotonic()
        status, body = daemon.call("core.ping", headers={"QRX-Host-Url": url, "QRX-Api-Key": "k",
                                                         "QRX-Timeout": "1s", **trusting(sim_cert)})
        assert (status, body) == (500, f"Failed to connect: {step} 127.0.0.1:{server.port} timed out after 1s")
        assert time.monotonic() - start < 10
    finally:
        server.close()


def test_login_that_is_never_answered_fails_within_the_time_limit(daemon, sim):
    sim.add_fault("auth.login_with_api_key", "no_answer", count=1)
    status, body = daemon.call("core.ping", sim=sim, headers={"QRX-Timeout": "1s"})
    assert (status, body) == (500, f"login to {sim.host} timed out after 1s")
    sim.wait_until(lambda: sim.stats()["open_connections"] == 0, what="the half-made session to close")
    assert daemon.call("core.ping", sim=sim)[0] == 200


# ----- sessions ------------------------------------------------------------------------

def test_dead_idle_session_is_found_by_its_keepalive(start_daemon, sim):
    relay = Relay(int(sim.host.rsplit(":", 1)[1]))
    try:
        d = start_daemon(extra_env={"SSL_CERT_FILE": sim.cert_file, "QUARRIX_CTL_DAEMON_KEEPALIVE": "200ms"})
        url = f"wss://127.0.0.1:{relay.port}/api/current"
        headers = {"QRX-Host-Url": url, "QRX-Api-Key": sim.api_key, **trusting(sim)}
        assert d.call("core.ping", headers=headers)[0] == 200
        relay.cut()
        harness.wait_for_text_in_file(d.err_path, "no answer to a keepalive ping within 200ms")
        status, body = d.call("core.ping", headers=headers)
        assert status == 200, body
        assert sim.stats()["connection_count"] == 2
        assert len(sim.requests("core.ping")) == 2  # the first session never saw a second call
    finally:
        relay.close()


def test_timed_out_sessions_are_released(daemon, sim):
    sim.add_fault("core.ping", "no_answer", count=20)
    baseline = thread_count(daemon.proc.pid)
    for _ in range(20):
        status, body = daemon.call("core.ping", sim=sim, headers={"QRX-Timeout": "300ms"})
        # On a loaded machine opening the session may itself take the whole time.
        assert status == 500 and re.fullmatch(r"Request timed out \(exceeded 300ms\)|.* timed out after 300ms", body), body
    sim.wait_until(lambda: sim.stats()["open_connections"] == 0, what="every timed-out session to close")
    harness.wait_for(lambda: thread_count(daemon.proc.pid) <= baseline + 2, 20, "the sessions' threads to end")
    sim.clear_faults()
    assert daemon.call("core.ping", sim=sim)[0] == 200


@pytest.mark.parametrize("depth, ok", [(400, True), (10000, False)])
def test_deeply_nested_answer(probe, daemon, sim, depth, ok):
    deep = "[" * depth + "]" * depth
    sim.add_fault("core.ping", "raw", count=1,
                  text='{"jsonrpc":"2.0","id":$ID,"result":' + deep + "}")
    r = probe(*ping_args(sim), "--daemon-socket", daemon.socket)
    if ok:
        assert r.returncode == 0, r
        assert '"result":[[[' in r.stdout, r.stdout[:100]
    else:
        assert r.returncode == 1, r
        assert r.stderr == "Error: \nError: the server's answer is nested deeper than 512 levels\n", r.stderr
    assert daemon.call("qrx_daemon.ping") == (200, '"pong"')


# ----- durations ------------------------------------------------------------------------

@pytest.mark.parametrize("text", ["-5s", "2562048h", "-0.5ms"])
def test_out_of_range_idle_time_is_refused(qctl, text):
    r = qctl("daemon", "-t", text, "/tmp/never-created.sock")
    assert r.returncode == 1
    assert f'Error: could not parse duration "{text}":' in r.stderr
    assert not os.path.exists("/tmp/never-created.sock")


def test_longest_idle_time_is_accepted(start_daemon):
    d = start_daemon(timeout="2562047h")
    assert d.call("qrx_daemon.ping") == (200, '"pong"')
    assert d.stop() == 0
