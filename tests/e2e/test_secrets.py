"""Secrets stay secret, and server text cannot drive the terminal.

On a terminal, control characters in what the server sent are shown escaped
(in tables, csv and json output and in error messages); piped output keeps
the server's bytes. CHAP secrets and the replication encryption key can come
from standard input, and then show up in no process list, debug output or
file. The daemon and the programs the tool starts never see the API key in
their environment, and the daemon cannot be dumped or read by a debugger."""

import os
import pathlib
import subprocess

import pytest

import harness

# A comment that would retitle the terminal, turn its text red and clear the
# screen (C1 CSI), with a DEL at the end.
HOSTILE = "\x1b]0;owned\x07\x1b[31mred\u009b2J\x7f"
SHOWN = "\\x1b]0;owned\\x07\\x1b[31mred\\u009b2J\\x7f"
DATASET = "tank/data/projects/alpha"
SECRET = "chap-secret-4711"
PEER_SECRET = "peer-secret-0815"
ENCRYPTION_KEY = "passphrase-9876"


@pytest.fixture
def trusted(sim):
    return {"SSL_CERT_FILE": sim.cert_file}


def set_comment(sim, text):
    state = sim.get_state()
    for dataset in state["datasets"]:
        if dataset["name"] == DATASET:
            dataset.setdefault("properties", {})["comments"] = text
    sim.set_state(state)


def terminal_controls(raw):
    """The control characters among the bytes a terminal received, line ends and tabs aside."""
    text = raw.decode("utf-8")
    return [c for c in text if (ord(c) < 0x20 and c not in "\r\n\t") or 0x7f <= ord(c) <= 0x9f]


# ----- server text on a terminal and in a pipe ----------------------------------------

LISTINGS = [
    (["-o", "name,comments"], SHOWN),
    (["-o", "name,comments", "--no-headers"], f"{DATASET}\t{SHOWN}\n"),
    (["-o", "name,comments", "--json"], "\\u001b]0;owned\\u0007\\u001b[31mred\\u009b2J\\u007f"),
]


@pytest.mark.parametrize("options, shown", LISTINGS)
def test_a_listing_on_a_terminal_shows_control_characters_escaped(qctl_pty, sim, sim_args, trusted, options, shown):
    set_comment(sim, HOSTILE)
    p = qctl_pty(*sim_args, "dataset", "list", DATASET, *options, env=trusted)
    assert p.wait() == 0, p.output
    assert terminal_controls(p.raw_output) == []
    assert shown in p.output


@pytest.mark.parametrize("options, shown", LISTINGS)
def test_a_piped_listing_keeps_the_servers_bytes(qsim, sim, options, shown):
    set_comment(sim, HOSTILE)
    r = qsim("dataset", "list", DATASET, *options)
    assert r.returncode == 0, r
    if "--json" in options:
        # JSON escapes the C0 characters either way; DEL and C1 stay as sent.
        assert "\\u001b]0;owned\\u0007\\u001b[31mred\u009b2J\x7f" in r.stdout
    else:
        assert HOSTILE in r.stdout


def test_an_error_on_a_terminal_shows_control_characters_escaped(qctl_pty, qsim, sim, sim_args, trusted):
    sim.add_fault("pool.dataset.query", "error", errname="EFAULT", reason_text=f"[EFAULT] {HOSTILE}")
    p = qctl_pty(*sim_args, "dataset", "list", env=trusted)
    assert p.wait() == 1
    assert terminal_controls(p.raw_output) == []
    assert f"[EFAULT] {SHOWN}\n" in p.output and "Error: " in p.output

    r = qsim("dataset", "list")
    assert r.returncode == 1 and r.stderr.startswith("Error: ") and r.stderr.endswith(f"[EFAULT] {HOSTILE}\n"), r


# ----- secrets from standard input ---------------------------------------------------

def processes_showing(text):
    """The command lines and environments of running processes that hold the text."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open(f"/proc/{entry}/{part}", "rb") as f:
                    if text.encode() in f.read():
                        found.append((entry, part))
            except OSError:
                continue
    return found


def files_holding(directory, text):
    found = []
    for path in pathlib.Path(directory).rglob("*"):
        if path.is_file() and not path.is_socket() and text.encode() in path.read_bytes():
            found.append(path)
    return found


def run_while_server_waits(qctl_bin, env, sim, method, args, stdin):
    """Runs the command with the server holding its call; returns (result, processes that showed a secret)."""
    sim.add_fault(method, "delay", seconds=2)
    read_end, write_end = os.pipe()
    os.write(write_end, stdin.encode())
    os.close(write_end)
    try:
        p = subprocess.Popen([qctl_bin, *args], env=env, stdin=read_end, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    finally:
        os.close(read_end)
    try:
        sim.wait_until(lambda: sim.requests(method), what=f"{method} to reach the server")
        showing = [where for secret in (SECRET, PEER_SECRET, ENCRYPTION_KEY) for where in processes_showing(secret)]
    finally:
        out, err = p.communicate(timeout=60)
    return harness.Result(args, p.returncode, out, err), showing


AUTH_INPUTS = [
    (["--secret-stdin"], f"{SECRET}\n", {"secret": SECRET}),
    (["--peersecret-stdin", "--secret", "on-the-line"], f"{PEER_SECRET}\n",
     {"secret": "on-the-line", "peersecret": PEER_SECRET}),
    # Both: one line each, the secret's first.
    (["--peersecret-stdin", "--secret-stdin"], f"{SECRET}\n{PEER_SECRET}\n",
     {"secret": SECRET, "peersecret": PEER_SECRET}),
]


@pytest.mark.parametrize("options, stdin, sent", AUTH_INPUTS)
def test_chap_secrets_from_standard_input_reach_the_server_and_nothing_else(qctl_bin, env, sim, sim_args, home,
                                                                            options, stdin, sent):
    run_env = harness.merged_env(env, {"SSL_CERT_FILE": sim.cert_file})
    args = [*sim_args, "--debug", "share", "iscsi", "auth", "create", "--tag", "1", "--user", "u", *options]
    r, showing = run_while_server_waits(qctl_bin, run_env, sim, "iscsi.auth.create", args, stdin)
    assert r.returncode == 0, r
    created = harness.params(sim, "iscsi.auth.create")
    assert created == [[{"tag": 1, "user": "u", **sent}]]
    assert showing == []
    for secret in (SECRET, PEER_SECRET):
        assert secret not in r.stdout + r.stderr
        assert files_holding(home, secret) == []


def test_an_auth_update_reads_the_secret_from_standard_input_as_typed(qsim, sim):
    assert qsim("share", "iscsi", "auth", "create", "--tag", "1", "--user", "u", "--secret", "old").returncode == 0
    # A secret of digits stays text, leading zero and all.
    r = qsim("share", "iscsi", "auth", "update", "--id", "1", "--secret-stdin", "--peersecret", "0815081508",
             input="012345678901\n")
    assert r.returncode == 0, r
    assert harness.params(sim, "iscsi.auth.update") == [[1, {"secret": "012345678901", "peersecret": "0815081508"}]]


def test_the_encryption_key_from_standard_input_reaches_the_server_and_nothing_else(qctl_bin, env, sim, sim_args,
                                                                                    home):
    run_env = harness.merged_env(env, {"SSL_CERT_FILE": sim.cert_file})
    args = [*sim_args, "--debug", "replication", "start", "tank/data", "tank/backup", "-n", "daily-%Y-%m-%d",
            "--encryption", "--encryption-key-stdin"]
    r, showing = run_while_server_waits(qctl_bin, run_env, sim, "replication.run_onetime", args,
                                        f"{ENCRYPTION_KEY}\n")
    assert r.returncode == 0, r
    [[job]] = harness.params(sim, "replication.run_onetime")
    assert (job["encryption"], job["encryption_key"]) == (True, ENCRYPTION_KEY)
    assert "encryption_key_stdin" not in job
    assert showing == []
    assert ENCRYPTION_KEY not in r.stdout + r.stderr
    assert files_holding(home, ENCRYPTION_KEY) == []


def test_a_secret_is_prompted_for_without_echo_on_a_terminal(qctl_pty, sim, sim_args, trusted):
    p = qctl_pty(*sim_args, "share", "iscsi", "auth", "create", "--tag", "1", "--user", "u",
                 "--secret-stdin", "--peersecret-stdin", env=trusted)
    p.expect("Enter the CHAP secret: ")
    p.sendsecret(SECRET)
    p.expect("Enter the peer CHAP secret: ")
    p.sendsecret(PEER_SECRET)
    assert p.wait() == 0, p.output
    assert p.echo_enabled()
    assert SECRET not in p.output and PEER_SECRET not in p.output
    assert harness.params(sim, "iscsi.auth.create") == [[{"tag": 1, "user": "u", "secret": SECRET,
                                                          "peersecret": PEER_SECRET}]]


@pytest.mark.parametrize("args, stdin, message", [
    (["share", "iscsi", "auth", "create", "--secret", "x", "--secret-stdin"], "y\n",
     "Error: --secret and --secret-stdin cannot be used together\n"),
    (["share", "iscsi", "auth", "update", "--id", "1", "--peersecret", "x", "--peersecret-stdin"], "y\n",
     "Error: --peersecret and --peersecret-stdin cannot be used together\n"),
    (["share", "iscsi", "auth", "create", "--secret-stdin"], "",
     "Error: Failed to read the CHAP secret from standard input: "
     "standard input ended before an answer was given\n"),
    (["share", "iscsi", "auth", "create", "--secret-stdin", "--peersecret-stdin"], "only-one\n",
     "Error: Failed to read the peer CHAP secret from standard input: "
     "standard input ended before an answer was given\n"),
    (["share", "iscsi", "auth", "create", "--secret-stdin"], "\n",
     "Error: The CHAP secret read from standard input is empty\n"),
    (["replication", "start", "a/b", "c/d", "-n", "x", "--encryption-key", "k", "--encryption-key-stdin"], "k\n",
     "Error: --encryption-key and --encryption-key-stdin cannot be used together\n"),
])
def test_secret_inputs_refuse_what_they_cannot_take(qsim, sim, args, stdin, message):
    r = qsim(*args, input=stdin)
    assert (r.returncode, r.stderr.split("Usage:")[0]) == (1, message), r
    assert harness.received(sim) == []


def test_help_and_manual_pages_show_the_secret_inputs(qctl, qctl_bin):
    help_text = qctl("share", "iscsi", "auth", "create", "--help").stdout
    assert ("      --secret-stdin            Read the CHAP secret from standard input instead of --secret, "
            "keeping it off the command line\n") in help_text
    assert "(the line after the CHAP secret's when both are read)" in help_text
    assert "--encryption-key-stdin" in qctl("replication", "start", "--help").stdout
    man = pathlib.Path(qctl_bin).parent / "man"
    assert "secret\\-stdin" in (man / "quarrix_ctl-share-iscsi-auth-create.1").read_text()
    assert "encryption\\-key\\-stdin" in (man / "quarrix_ctl-replication-start.1").read_text()


# ----- the environment of the daemon and of other programs, and dumps ------------------

def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return f.read()


def test_the_daemon_gets_no_key_in_its_environment(qctl, sim, trusted, home):
    r = qctl("--host", sim.url, "dataset", "list", "-o", "name",
             env=dict(trusted, QUARRIX_API_KEY=sim.api_key))
    assert r.returncode == 0, r
    [daemon] = harness.find_daemons(str(home))
    assert b"QUARRIX_API_KEY" not in environ_of(daemon)
    assert sim.api_key.encode() not in environ_of(daemon)


def test_a_daemon_started_by_hand_with_the_key_wipes_it(qctl_bin, env, home):
    socket = home / "by-hand.sock"
    binary = pathlib.Path(qctl_bin).parent / "quarrix_ctl-net"
    p = subprocess.Popen([str(binary), "daemon", str(socket)], env=dict(env, QUARRIX_API_KEY="by-hand-key"),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        harness.wait_for(socket.exists, 10, "the daemon's socket")
        assert b"by-hand-key" not in environ_of(p.pid)
    finally:
        p.terminate()
        p.wait(timeout=30)


def test_a_command_handed_to_the_network_program_keeps_the_key_only_where_it_reads_it(qctl_pty, qctl, home):
    # config login never reads the variable: the network program it becomes runs without it.
    p = qctl_pty("config", "login", env={"QUARRIX_API_KEY": "handed-key"})
    p.expect("Enter a name for this connection: ")
    assert b"handed-key" not in environ_of(p.pid)
    # config add takes the key from it.
    r = qctl("config", "add", "prod", "-H", "server1", "--no-verify", env={"QUARRIX_API_KEY": "handed-key"})
    assert r.returncode == 0, r
    assert "handed-key" in (home / ".quarrix_ctl" / "config.json").read_text()


def test_the_daemon_is_not_dumpable(qctl_bin, home):
    """Run as another user, the daemon's /proc files (status, environ, mem) belong to root,
    not to that user: no process of the user can read its memory or attach to it."""
    nobody = 65534
    directory = home / "nobody"
    directory.mkdir()
    os.chown(directory, nobody, nobody)
    binary = directory / "quarrix_ctl-net"
    binary.write_bytes((pathlib.Path(qctl_bin).parent / "quarrix_ctl-net").read_bytes())
    os.chmod(binary, 0o755)
    os.chmod(home, 0o755)
    socket = directory / "d.sock"

    def as_nobody():
        os.setgroups([])
        os.setgid(nobody)
        os.setuid(nobody)

    def start(*argv):
        return subprocess.Popen(list(argv), env={"HOME": str(directory), "PATH": "/usr/bin:/bin"},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=as_nobody)

    # The same user's ordinary process is its own.
    plain = start("/bin/sleep", "30")
    daemon = start(str(binary), "daemon", str(socket))
    try:
        harness.wait_for(socket.exists, 10, "the daemon's socket")
        assert os.stat(f"/proc/{plain.pid}/status").st_uid == nobody
        assert os.stat(f"/proc/{daemon.pid}/status").st_uid == 0
    finally:
        for p in (plain, daemon):
            p.terminate()
            p.wait(timeout=30)
