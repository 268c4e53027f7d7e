"""The API key off the command line: from QUARRIX_API_KEY wherever --api-key
would serve, and from standard input for config add and set. The key shows up
in no process's arguments and in no debug output."""

import json
import subprocess

import pytest

import harness


@pytest.fixture
def trusted(sim):
    return {"SSL_CERT_FILE": sim.cert_file}


def command_lines(pids):
    """The argument vectors of these processes, as ps shows them."""
    found = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found.append(f.read().replace(b"\0", b" ").decode("utf-8", "replace"))
        except OSError:
            continue
    return found


def read_config(home):
    return json.loads((home / ".quarrix_ctl" / "config.json").read_text())


def test_the_key_from_the_environment_serves_where_api_key_would(qctl, sim, trusted, home):
    env = dict(trusted, QUARRIX_API_KEY=sim.api_key)
    r = qctl("--debug", "--host", sim.url, "dataset", "list", "-o", "name", env=env)
    assert r.returncode == 0, r
    assert "tank/vols/vm1" in r.stdout
    assert sim.api_key not in r.stdout + r.stderr
    # --api-key wins over the variable.
    r = qctl("--host", sim.url, "--api-key", "wrong", "dataset", "list", env=env)
    assert r.returncode == 1


def test_a_running_command_and_its_daemon_show_no_key(qctl_bin, env, sim, trusted, home):
    sim.add_fault("pool.dataset.query", "delay", seconds=3)
    run_env = harness.merged_env(env, dict(trusted, QUARRIX_API_KEY=sim.api_key))
    p = subprocess.Popen([qctl_bin, "--host", sim.url, "dataset", "list"], env=run_env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        sim.wait_until(lambda: sim.requests("pool.dataset.query"), what="the query to reach the server")
        daemons = harness.find_daemons(home)
        assert daemons
        # The command and its daemon (other tests may run the program at the same time).
        lines = command_lines([p.pid, *daemons])
        assert len(lines) >= 2 and all(line.startswith(qctl_bin) for line in lines), lines
        assert not [line for line in lines if sim.api_key in line]
    finally:
        out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err


@pytest.mark.parametrize("command", ["add", "set"])
def test_config_reads_the_key_from_standard_input(qctl, sim, trusted, home, command):
    if command == "set":
        assert qctl("config", "add", "prod", "-H", sim.host, "-K", "old", "--no-verify").returncode == 0
    r = qctl("--debug", "config", command, "prod", "-H", sim.host, "--api-key-stdin",
             input=f"{sim.api_key}\n", env=trusted)
    assert r.returncode == 0, r
    assert f"Successfully connected to {sim.url}\n" in r.stdout
    assert sim.api_key not in r.stdout + r.stderr
    assert read_config(home)["hosts"]["prod"] == {"url": sim.host, "api_key": sim.api_key, "debug": True}


@pytest.mark.parametrize("args, stdin, message", [
    (["-K", "k", "--api-key-stdin"], "k\n", "Error: --api-key and --api-key-stdin cannot be used together\n"),
    (["--api-key-stdin"], "", "Error: Failed to read the API key from standard input: "
                              "standard input ended before an answer was given\n"),
    (["--api-key-stdin"], "\n", "Error: API key cannot be empty\n"),
])
def test_config_add_refuses_a_key_it_cannot_take(qctl, home, args, stdin, message):
    r = qctl("config", "add", "prod", "-H", "server1", "--no-verify", *args, input=stdin)
    assert (r.returncode, r.stderr.split("Usage:")[0]) == (1, message)
    assert not (home / ".quarrix_ctl" / "config.json").exists()


def test_config_add_takes_the_key_from_the_environment_and_set_keeps_the_stored_one(qctl, home):
    env = {"QUARRIX_API_KEY": "from-env"}
    assert qctl("config", "add", "prod", "-H", "server1", "--no-verify", env=env).returncode == 0
    assert read_config(home)["hosts"]["prod"]["api_key"] == "from-env"
    r = qctl("config", "set", "prod", "-H", "server2", "--no-verify", env={"QUARRIX_API_KEY": "other"})
    assert r.returncode == 0, r
    assert read_config(home)["hosts"]["prod"] == {"url": "server2", "api_key": "from-env"}
