"""Talking to a `quarrix_ctl daemon` over its Unix socket, and fixtures that start one."""

import http.client
import json
import os
import signal
import socket
import subprocess

import pytest

import harness


# ----- talking to the daemon ------------------------------------------------------

class UnixHTTPConnection(http.client.HTTPConnection):
    """An HTTP/1.1 connection to the daemon's Unix socket."""

    def __init__(self, path, timeout=60):
        super().__init__("unix", timeout=timeout)
        self.socket_path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self.socket_path)
        self.sock = s


def request(path, headers, body=b"", verb="POST", timeout=60):
    """Send one request on a new connection, as commands do; return (status, body text)."""
    conn = UnixHTTPConnection(path, timeout)
    try:
        conn.request(verb, "/qrx-daemon", body=body, headers=headers)
        response = conn.getresponse()
        return response.status, response.read().decode()
    finally:
        conn.close()


class Daemon:
    """One `quarrix_ctl daemon` process on a socket under the test's HOME."""

    def __init__(self, binary, home, env, timeout=None, socket_path=None):
        self.home = home
        self.socket = str(socket_path or home / "d.sock")
        self.out_path = home / f"daemon-{id(self)}.out"
        self.err_path = home / f"daemon-{id(self)}.err"
        args = [binary, "daemon"] + (["-t", timeout] if timeout is not None else []) + [self.socket]
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(args, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def accepting(self):
        """True once the daemon accepts connections (its socket file appears only then)."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.socket)
            return True
        except (FileNotFoundError, ConnectionRefusedError):
            return False
        finally:
            s.close()

    def wait_ready(self):
        harness.wait_for(lambda: self.accepting() or self.proc.poll() is not None, 10, "the daemon socket")
        assert self.proc.poll() is None, (self.stdout(), self.stderr())
        return self

    def stdout(self):
        return self.out_path.read_text()

    def stderr(self):
        return self.err_path.read_text()

    def call(self, method, params=None, sim=None, headers=None, body=None, timeout=60):
        h = {}
        if method is not None:
            h["QRX-Call-Method"] = method
        if sim is not None:
            # The daemon trusts what each request's settings name, never its own environment.
            h.update({"QRX-Host-Url": sim.url, "QRX-Api-Key": sim.api_key, "QRX-Allow-Insecure": "false",
                      "QRX-Network-Settings": json.dumps({"SSL_CERT_FILE": sim.cert_file})})
        h.update(headers or {})
        if body is None:
            body = json.dumps(params if params is not None else []).encode()
        return request(self.socket, h, body, timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return harness.wait_for_exit(self.proc, 10)


@pytest.fixture
def start_daemon(qctl_bin, home, env):
    started = []

    def start(timeout=None, extra_env=None, socket_path=None, ready=True):
        d = Daemon(qctl_bin, home, harness.merged_env(env, extra_env), timeout, socket_path)
        started.append(d)
        return d.wait_ready() if ready else d

    yield start
    for d in started:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait(10)


@pytest.fixture
def daemon(start_daemon, sim):
    """A daemon that trusts the simulator's certificate."""
    return start_daemon(extra_env={"SSL_CERT_FILE": sim.cert_file})




@pytest.fixture
def probe_bin():
    """client_probe: the real command tree plus raw-call commands (QUARRIX_CLIENT_PROBE, or beside QUARRIX_CTL)."""
    path = os.environ.get("QUARRIX_CLIENT_PROBE", "")
    if not path and os.environ.get("QUARRIX_CTL"):
        path = os.path.join(os.path.dirname(os.environ["QUARRIX_CTL"]), "client_probe")
    if not (path and os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.skip("client_probe is not built (QUARRIX_CLIENT_PROBE or beside QUARRIX_CTL)")
    return os.path.abspath(path)
