"""Messages a user meets when something around the command is wrong: a server
that cannot be reached or trusted, and a daemon socket path that cannot be one
(the scripts' and the simulator's messages: test_scripts.py)."""

import socket

import harness


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_refused_connection_names_the_address(qctl):
    port = free_port()
    r = qctl("--host", f"127.0.0.1:{port}", "--api-key", "k", "dataset", "list")
    assert r.returncode == 1
    assert f"Failed to connect: 127.0.0.1:{port} refused the connection (nothing listens on that port)\n" in r.stderr
    assert "dial tcp" not in r.stderr


def test_an_untrusted_certificate_says_how_to_trust_it(qctl, sim):
    r = qctl("--host", sim.url, "--api-key", sim.api_key, "dataset", "list")
    assert r.returncode == 1
    assert f"Failed to connect: the certificate of {sim.host} is not trusted (self-signed certificate): " in r.stderr
    assert "SSL_CERT_FILE" in r.stderr and "--allow-insecure" in r.stderr


def test_a_socket_path_too_long_for_a_unix_socket_says_so(qctl, home):
    path = home / ("d" * 120) / "qrxdaemon.sock"
    path.parent.mkdir()
    r = qctl("--host", "server1", "--api-key", "k", "--daemon-socket", path, "dataset", "list")
    assert r.returncode == 1
    assert r.stderr == (f"Error: the daemon socket path {path} is too long for a Unix socket "
                        f"({len(str(path))} bytes, at most 107); choose a shorter one with --daemon-socket\n")
    assert harness.find_daemons(home) == []


def test_a_socket_the_daemon_cannot_create_says_why_and_what_to_do(qctl, home):
    missing = home / "no-such-directory"
    r = qctl("--host", "server1", "--api-key", "k", "--daemon-socket", missing / "d.sock", "dataset", "list")
    assert r.returncode == 1
    assert r.stderr == (f"Error: launchDaemonAndAwaitSocket: the daemon could not listen at {missing}/d.sock: "
                        f"{missing}: no such file or directory; choose another socket path with --daemon-socket\n")


def test_without_a_configuration_the_command_says_how_to_add_one(qctl, home):
    r = qctl("dataset", "list")
    assert r.returncode == 1
    first, second = r.stderr.splitlines()
    assert first.endswith(f" Failed to parse config: open {home}/.quarrix_ctl/config.json: "
                          "no such file or directory"), r
    assert second == "Add a connection with: quarrix_ctl config add NAME --host HOST --api-key-stdin"
