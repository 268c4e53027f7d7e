"""replication start against the simulated server: the job's parameters, the
printed job number, the awaited job and its failure."""

import os
import pty
import re
import select
import subprocess
import time

import pytest

import harness
from harness import failed, ok, params


def snapshots(sim):
    return {s["name"] for s in sim.get_state()["snapshots"]}


def replication_jobs(sim):
    return [j for j in sim.job_records() if j["method"] == "replication.run_onetime"]


def test_start_prints_the_job_and_waits_for_it(qsim, sim):
    sim.set_job_duration(0.5, "replication.run_onetime")
    ok(qsim("replication", "start", "tank/data", "tank/copy", "-R", ".*"), "1\n")
    assert params(sim, "replication.run_onetime") == [[{
        "direction": "PUSH", "transport": "LOCAL", "source_datasets": ["tank/data"],
        "target_dataset": "tank/copy", "recursive": False, "retention_policy": "NONE",
        "name_regex": ".*"}]]
    # The command ended only after the job did.
    assert [j["state"] for j in replication_jobs(sim)] == ["SUCCESS"]
    assert {"tank/copy@daily-2024-01-01", "tank/copy@daily-2024-01-02"} <= snapshots(sim)


def test_recursive_replication_with_naming_schema_and_options(qsim, sim):
    ok(qsim("repl", "start", "remote:tank/data", "tank/copy", "-r", "-n", "daily-%Y-%m-%d",
            "--compression", "pigz", "--aux-properties=false", "--readonly-policy", "ignore"), "1\n")
    assert params(sim, "replication.run_onetime") == [[{
        "direction": "PUSH", "transport": "LOCAL", "source_datasets": ["tank/data"],
        "target_dataset": "tank/copy", "recursive": True, "retention_policy": "NONE",
        "naming_schema": ["daily-%Y-%m-%d"], "compression": "PIGZ", "properties": False,
        "readonly": "IGNORE"}]]
    assert "tank/copy/projects@daily-2024-01-01" in snapshots(sim)


@pytest.mark.parametrize("extra, filters", [
    (["-R", ".*", "-o", ""], {"name_regex": ".*"}),
    (["-R", ".*", "-e", ""], {"name_regex": ".*"}),
    (["-n", "daily-%Y-%m-%d", "-R", ""], {"naming_schema": ["daily-%Y-%m-%d"]}),
])
def test_empty_options_send_nothing(qsim, sim, extra, filters):
    # A script passing an empty variable means "none", and the server refuses bare texts there.
    ok(qsim("replication", "start", "tank/data", "tank/copy", *extra), "1\n")
    assert params(sim, "replication.run_onetime") == [[{
        "direction": "PUSH", "transport": "LOCAL", "source_datasets": ["tank/data"],
        "target_dataset": "tank/copy", "recursive": False, "retention_policy": "NONE", **filters}]]


def test_failed_job_is_the_commands_error(qsim, sim):
    r = qsim("backup", "start", "tank/gone", "tank/copy", "-R", ".*")
    assert (r.returncode, r.stdout) == (1, "1\n"), r
    assert r.stderr == "Error: \n[ENOENT] Source dataset tank/gone does not exist\n", r
    assert [j["state"] for j in replication_jobs(sim)] == ["FAILED"]


def test_refused_start_is_an_error_without_a_job_number(qsim, sim):
    failed(qsim("replication", "start", "tank/data", "tank/data/inner", "-R", ".*"),
           "Error: \n\nError 22\nInvalid argument\n[EINVAL] replication.run_onetime: the target lies inside a source\n")
    assert replication_jobs(sim) == []


@pytest.mark.parametrize("value", [None, "7"])
def test_answer_without_a_job_number_is_an_error(qsim, sim, value):
    sim.add_fault("replication.run_onetime", "result", value=value)
    failed(qsim("replication", "start", "tank/data", "tank/copy", "-R", ".*"),
           "Error: \nThe server started no replication job\n")


@pytest.mark.parametrize("args, message", [
    (["tank/data", "tank/copy"],
     'At least one of -n, -N and -R must be provided. To include all, pass -R ".*".'),
    (["tank", "tank/copy", "-R", "x"], '"tank" is not a dataset (tank)'),
    (["tank/data", "tank/copy", "-R", "x", "--compression", "zstd"],
     'Error: flag "compression": value "zstd" was not in the valid set (lz4, pigz, plzip)\n'),
    (["tank/data", "tank/copy", "-R", "x", "--periodic-snapshot-tasks", "1,x"],
     '--periodic-snapshot-tasks requires a list of integers (not "1,x")'),
])
def test_refused_before_anything_is_sent(qsim, sim, args, message):
    r = qsim("replication", "start", *args)
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.startswith(f"Error: {message}\nUsage:\n"), r
    assert harness.received(sim) == []


# ----- progress on a terminal ----------------------------------------------------------

def run_with_terminal_stderr(qctl_bin, env, args, timeout=60):
    """Run with standard error on a pseudo-terminal and standard output on a pipe;
    returns (exit status, stdout, everything written to the terminal)."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([qctl_bin, *args], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=slave)
    finally:
        os.close(slave)
    screen = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other side was closed: the program ended
                break
            if not chunk:
                break
            screen += chunk
        stdout = proc.communicate(timeout=max(1, deadline - time.monotonic()))[0]
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
    return proc.returncode, stdout.decode(), screen.decode()


@pytest.fixture
def terminal_env(env, sim, sim_args):
    return dict(env, SSL_CERT_FILE=sim.cert_file, TERM="xterm")


@pytest.mark.parametrize("owner_only", [False, True], ids=["every-connection", "starting-connection"])
def test_progress_line_updates_and_vanishes_on_a_terminal(qctl_bin, terminal_env, sim, sim_args, owner_only):
    # Job notifications reach every subscribed connection, or only the one that started the job.
    sim.set_notify_owner_only(owner_only)
    sim.set_job_duration(3, "replication.run_onetime")
    status, stdout, screen = run_with_terminal_stderr(
        qctl_bin, terminal_env, [*sim_args, "replication", "start", "tank/data", "tank/copy", "-R", ".*"])
    assert (status, stdout) == (0, "1\n"), screen
    draws = [d for d in screen.split("\r") if d and d != "\x1b[K"]
    assert draws and all(d.startswith("Job 1, ") and d.endswith("\x1b[K") for d in draws), screen
    percents = [int(m) for m in re.findall(r": (\d+)% ", screen)]
    assert len(set(percents)) >= 2 and percents == sorted(percents), screen
    assert re.search(r"Job 1, \d+s: \d+% \w+ .*tank/copy \(\d/3\)\x1b\[K", screen), screen
    # The last thing written erases the line.
    assert screen.endswith("\r\x1b[K"), screen


@pytest.mark.parametrize("extra", [{"NO_COLOR": "1"}, {"TERM": "dumb"}], ids=["no-color", "dumb"])
def test_no_progress_line_when_the_terminal_asks_for_none(qctl_bin, terminal_env, sim, sim_args, extra):
    sim.set_job_duration(1, "replication.run_onetime")
    status, stdout, screen = run_with_terminal_stderr(
        qctl_bin, dict(terminal_env, **extra), [*sim_args, "replication", "start", "tank/data", "tank/copy", "-R", ".*"])
    assert (status, stdout, screen) == (0, "1\n", "")


def test_no_progress_when_standard_error_is_piped(qsim, sim):
    sim.set_job_duration(1, "replication.run_onetime")
    ok(qsim("replication", "start", "tank/data", "tank/copy", "-R", ".*", env={"TERM": "xterm"}), "1\n")
    assert [j["state"] for j in replication_jobs(sim)] == ["SUCCESS"]


def test_failed_job_on_a_terminal_erases_the_line_before_the_error(qctl_bin, terminal_env, sim, sim_args):
    # A bulk job waits out its time before it fails, so the line is drawn first.
    sim.set_job_duration(1, "core.bulk")
    sim.fail_jobs("core.bulk", "[EFAULT] disk on fire")
    status, stdout, screen = run_with_terminal_stderr(
        qctl_bin, terminal_env, [*sim_args, "service", "start", "cifs", "ftp"])
    assert (status, stdout) == (1, ""), screen
    assert re.match(r"\rJob 1, \d+s: (waiting|0%)\x1b\[K", screen), screen
    assert screen.endswith("\r\x1b[KError: \r\n[EFAULT] disk on fire\r\n"), screen
