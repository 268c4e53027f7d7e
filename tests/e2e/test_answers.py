"""Answers of every shape from the server, the daemon and a proxy: the tool decodes what it can,
reports what it cannot, and never aborts or waits past its time limit.

Each shape is made on purpose: simulator faults and state, a stand-in daemon that keeps its
connections open, a proxy written here.
"""

import base64
import copy
import hashlib
import json
import re
import socket
import ssl
import threading

import pytest

import harness
from harness import failed, ok
from sim.state import DEFAULT_FIXTURE


def with_long_comments(count, length):
    """The default state plus `count` datasets whose comments are `length` characters long."""
    state = copy.deepcopy(DEFAULT_FIXTURE)
    for i in range(count):
        state["datasets"].append({"name": f"tank/c{i:03}", "properties": {"comments": f"{i:03}" + "c" * (length - 3)}})
    return state


@pytest.mark.parametrize("count, length", [(30, 300), (60, 2000), (8, 100000)])
@pytest.mark.parametrize("args", [["dataset", "list", "-a"], ["dataset", "list", "-o", "name,comments"],
                                  ["dataset", "list", "-a", "--json"], ["list", "-a"]])
def test_long_property_values_are_listed_whole(qsim, sim, count, length, args):
    sim.set_state(with_long_comments(count, length))
    result = qsim(*args)
    assert (result.returncode, result.stderr) == (0, ""), result
    for i in range(count):
        assert f"{i:03}" + "c" * (length - 3) in result.stdout


class Peer:
    """Accepts connections on a listening socket and serves each on a thread of its own with
    serve(conn); every connection stays open until close()."""

    def __init__(self, listener):
        self.listener = listener
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def close(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


class StandinDaemon(Peer):
    """Answers the daemon's requests on a Unix socket from a table of method -> (status, body),
    keeping every connection open after its answer, as HTTP/1.1 allows."""

    def __init__(self, path, answers):
        self.path = str(path)
        self.answers = {"qrx_daemon.ping": (200, '"pong"'), **answers}
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.path)
        listener.listen(16)
        super().__init__(listener)

    def serve(self, conn):
        buffer = b""
        try:
            while True:
                while b"\r\n\r\n" not in buffer:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buffer += data
                head, _, buffer = buffer.partition(b"\r\n\r\n")
                fields = dict(line.split(b":", 1) for line in head.split(b"\r\n")[1:])
                fields = {k.strip().lower(): v.strip() for k, v in fields.items()}
                length = int(fields.get(b"content-length", b"0"))
                while len(buffer) < length:
                    buffer += conn.recv(65536)
                buffer = buffer[length:]
                status, body = self.answers.get(fields[b"qrx-call-method"].decode(), (200, ""))
                body = body.encode()
                conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        except OSError:
            return


@pytest.fixture
def standin(home):
    made = []

    def start(answers):
        made.append(StandinDaemon(home / "standin.sock", answers))
        return made[-1]
    yield start
    for d in made:
        d.close()


@pytest.mark.parametrize("answers, args, status", [
    ({"pool.dataset.query": (200, '{"id":1,"result":[]}')}, ["dataset", "list"], 0),
    ({"pool.dataset.query": (200, '{"id":1,"result":[],"x":123}')}, ["dataset", "list"], 0),
    ({"pool.dataset.query": (200, "not json at all here")}, ["dataset", "list"], 1),
    ({"pool.dataset.query": (500, "the daemon failed")}, ["dataset", "list"], 1),
    ({"replication.run_onetime": (200, '{"id":1,"result":17}'), "qrx_daemon.await_job": (500, "x" * 20)},
     ["replication", "start", "tank/a", "tank/b", "-n", "s-%Y"], 1),
])
def test_an_answer_is_read_by_its_length_on_a_connection_kept_open(qctl, home, standin, answers, args, status):
    daemon = standin(answers)
    result = qctl("--daemon-socket", daemon.path, "--host", "127.0.0.1:1", "-K", "key", *args, timeout=30)
    assert result.returncode == status, result


NOT_JSON = "Error: \nError: the server sent a message that is not JSON: syntax error (at offset {})\n"


@pytest.mark.parametrize("text, stderr", [
    ('{"jsonrpc":"2.0","id":$ID}', "Error: \nAPI response results: did not contain a list\n"),
    ('{"jsonrpc":"2.0","id":$ID,"result":NaN}', NOT_JSON.format(33)),
    ('{"jsonrpc":"2.0","id":$ID,"result":[Infinity]}', NOT_JSON.format(34)),
    ('{"jsonrpc":"2.0","id":$ID,"result":"\\ud800"}', NOT_JSON.format(40)),
    ('{"jsonrpc":"2.0","id":$ID,"result":' + "[" * 600 + "]" * 600 + "}",
     "Error: \nError: the server's answer is nested deeper than 512 levels\n"),
])
def test_an_answer_the_daemon_cannot_use_ends_the_call_at_once(qsim, sim, text, stderr):
    sim.add_fault("pool.dataset.query", "raw", text=text)
    # Well within the call's time limit of 120 s.
    failed(qsim("dataset", "list", timeout=30), stderr)


def test_an_answer_with_only_an_id_is_delivered(qsim, sim):
    sim.add_fault("pool.dataset.query", "raw", text='{"id":$ID,"result":[]}')
    result = qsim("dataset", "list", "-c", timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", ""), result


def test_a_session_that_sent_what_cannot_be_read_is_not_used_again(qsim, sim):
    sim.add_fault("pool.dataset.query", "raw", count=1, text='{"jsonrpc":"2.0","id":$ID,"result":NaN}')
    assert qsim("dataset", "list", timeout=30).returncode == 1
    result = qsim("dataset", "list", "-c", "-o", "name", timeout=30)
    assert (result.returncode, result.stdout.split("\n")[0], result.stderr) == (0, "tank", ""), result
    assert sim.stats()["connection_count"] == 2


@pytest.mark.parametrize("stray_id", ["$ID.5", "$ID.000000001", '"$ID"'])
def test_only_an_exactly_equal_id_answers_a_call(qsim, sim, stray_id):
    expected = qsim("dataset", "list", "-c", "-o", "name", timeout=30)
    assert expected.stdout.startswith("tank\n"), expected
    stray = '{"jsonrpc":"2.0","id":' + stray_id + ',"result":[{"id":"stray","name":"stray"}]}'
    sim.add_fault("pool.dataset.query", "send", count=1, text=stray)
    result = qsim("dataset", "list", "-c", "-o", "name", timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected.stdout, ""), result


@pytest.mark.parametrize("fault", [dict(kind="error", errname="EBUSY", reason_text="busy"),
                                   dict(kind="result", value=False)])
def test_a_refused_login_is_never_used_again(qsim, sim, fault):
    sim.add_fault("auth.login_with_api_key", count=1, **fault)
    first = qsim("dataset", "list", "-c", "-o", "name", timeout=30)
    assert first.returncode == 1, first
    for _ in range(3):
        result = qsim("dataset", "list", "-c", "-o", "name", timeout=30)
        assert (result.returncode, result.stdout.split("\n")[0], result.stderr) == (0, "tank", ""), result
    assert len(sim.requests("auth.login_with_api_key")) == 2


@pytest.mark.parametrize("method, failure", [("auth.login_with_api_key", "Failed to login to {}: login failed: "),
                                             ("core.ping", "Failed to ping {}: ")])
def test_the_direct_client_hears_a_close_at_once(qctl, sim, home, method, failure):
    sim.add_fault(method, "close", code=1001, reason="bye")
    # The direct client waits 30 s for an answer; a close ends the wait at once.
    result = qctl("config", "add", "prod", "-H", sim.host, "-K", sim.api_key, timeout=20,
                  env={"SSL_CERT_FILE": sim.cert_file})
    assert result.returncode == 1, result
    assert result.stderr.splitlines()[0] == "Error: " + failure.format(sim.url) + "websocket: close 1001 bye"


class OddPeer(Peer):
    """A TCP server that reads one request head and answers with `answer(head) -> bytes`, then
    holds the connection open; optionally behind TLS with the given ssl.SSLContext."""

    def __init__(self, answer, context=None):
        self.answer = answer
        self.context = context
        listener = socket.create_server(("127.0.0.1", 0))
        self.port = listener.getsockname()[1]
        super().__init__(listener)

    def serve(self, conn):
        try:
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
                self.held.append(conn)
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(65536)
                if not data:
                    break
                head += data
            conn.sendall(self.answer(head))
        except (OSError, ssl.SSLError):
            pass


@pytest.fixture
def odd_peer():
    made = []

    def start(answer, context=None):
        made.append(OddPeer(answer, context))
        return made[-1]
    yield start
    for peer in made:
        peer.close()


def test_a_proxy_answer_without_an_end_is_refused(qctl, sim, odd_peer):
    proxy = odd_peer(lambda head: b"HTTP/1.1 200 Connection established\r\nX-Filler: " + b"a" * (1 << 20))
    result = qctl("config", "add", "prod", "-H", sim.host, "-K", sim.api_key, timeout=20,
                  env={"SSL_CERT_FILE": sim.cert_file, "HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"})
    assert result.returncode == 1, result
    assert result.stderr.splitlines()[0] == (
        f"Error: Failed to create connection to {sim.url}: failed to connect: proxy CONNECT {sim.host}: "
        "the proxy's answer has a header longer than 16 KiB"), result


def upgrade_with_subprotocol(head):
    key = re.search(rb"Sec-WebSocket-Key: *(\S+)", head, re.I).group(1)
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept + b"\r\nSec-WebSocket-Protocol: chat\r\n\r\n")


def test_a_subprotocol_that_was_not_offered_fails_the_connection(qctl, odd_peer):
    peer = odd_peer(upgrade_with_subprotocol)
    result = qctl("config", "add", "prod", "-H", f"ws://127.0.0.1:{peer.port}", "-K", "key", timeout=20)
    assert result.returncode == 1, result
    assert ('websocket: bad handshake: the server chose the subprotocol "chat", which was not offered'
            in result.stderr.splitlines()[0]), result


@pytest.mark.parametrize("version, cause", [
    (ssl.TLSVersion.TLSv1_2, r"the TLS handshake with 127.0.0.1:{} failed "
                             r"\(sslv3 alert handshake failure \(SSL routines\)\)"),
    # The alert comes after the client's side of the handshake; the server may reset the connection first.
    (ssl.TLSVersion.TLSv1_3, r"(the TLS connection with 127.0.0.1:{} failed before the WebSocket upgrade was "
                             r"answered \(tlsv13 alert certificate required \(SSL routines\)\)|websocket: bad "
                             r"handshake: the connection ended before the server answered \(connection reset by peer\))"),
])
def test_a_server_that_requires_a_client_certificate_is_named_so(qctl, sim_cert, odd_peer, version, cause):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sim_cert.cert_file, sim_cert.key_file)
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(sim_cert.cert_file)
    context.minimum_version = context.maximum_version = version
    peer = odd_peer(lambda head: b"", context)
    result = qctl("config", "add", "prod", "-H", f"127.0.0.1:{peer.port}", "-K", "key", "--allow-insecure",
                  timeout=20)
    assert result.returncode == 1, result
    first = result.stderr.splitlines()[0]
    assert re.fullmatch(f"Error: Failed to create connection to wss://127.0.0.1:{peer.port}/api/current: "
                        f"failed to connect: " + cause.format(peer.port), first), first
