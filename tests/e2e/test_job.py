"""The job group against the simulated server: jobs listed, awaited and
aborted, and a wait that Ctrl-C ends while the job goes on."""

import os
import re
import signal
import subprocess

import pytest

from harness import failed, find_daemons, ok, wait_for

REPLICATE = ["replication", "start", "tank/data", "tank/copy", "-R", ".*"]


def job(sim, job_id):
    return next(j for j in sim.job_records() if j["id"] == job_id)


def test_list_shows_the_servers_jobs(qsim, sim):
    ok(qsim("service", "start", "cifs", "ftp"))
    r = qsim(*REPLICATE)
    repl = int(r.stdout)
    r = qsim("job", "list", "-c", "-o", "id,method,state,percent,progress")
    assert (r.returncode, r.stderr) == (0, ""), r
    # Left out: the waits the daemon may have started for the commands (core.job_wait).
    assert [line.split("\t") for line in r.stdout.splitlines() if "core.job_wait" not in line] == [
        ["1", "core.bulk", "SUCCESS", "100", "2/2"],
        [str(repl), "replication.run_onetime", "SUCCESS", "100",
         "Sending tank/data@daily-2024-01-02 to tank/copy (3/3)"],
    ]
    # The default columns end with the start time, a local time.
    r = qsim("job", "ls", str(repl), env={"TZ": "UTC"})
    header, _, row = r.stdout.splitlines()
    assert [c.strip() for c in header.split("|")] == ["id", "method", "state", "percent", "progress", "started"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", row.split("|")[-1].strip()), r
    assert sim.requests("core.get_jobs")[-1]["params"] == [[["id", "in", [repl]]], {}]
    # With -p the times are the server's milliseconds.
    r = qsim("job", "list", str(repl), "-p", "-c", "-o", "started")
    assert r.stdout.strip() == str(job(sim, repl)["time_started"]["$date"]), r


@pytest.mark.parametrize("args, stderr", [
    (["job", "wait", "x1"], 'Error: "x1" is not a job number\n'),
    (["job", "abort", "1", "2.5"], 'Error: "2.5" is not a job number\n'),
    (["job", "list", "one"], 'Error: "one" is not a job number\n'),
])
def test_job_numbers_are_checked_before_anything_is_sent(qsim, sim, args, stderr):
    r = qsim(*args)
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.startswith(stderr), r
    assert sim.requests() == []


def test_wait_succeeds_when_every_job_did(qsim, sim):
    ok(qsim(*REPLICATE), "1\n")
    ok(qsim("job", "wait", "1"))


def test_wait_fails_with_each_failed_jobs_error(qsim, sim):
    sim.fail_jobs("core.bulk", "[EFAULT] disk on fire", count=1)
    failed(qsim("service", "start", "cifs", "ftp"), "Error: \n[EFAULT] disk on fire\n")
    ok(qsim("service", "start", "ssh", "nfs"))
    first, second = [str(j["id"]) for j in sim.job_records() if j["method"] == "core.bulk"]
    r = qsim("job", "wait", second, first, "99")
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.startswith("Error: \n[EFAULT] disk on fire\n"), r
    assert "Job 99 does not exist" in r.stderr, r


def test_abort_ends_a_running_job(qctl_pty, qsim, sim, sim_args):
    sim.set_job_duration(30, "replication.run_onetime")
    p = qctl_pty(*sim_args, *REPLICATE, env={"SSL_CERT_FILE": sim.cert_file, "TERM": "xterm"})
    wait_for(lambda: sim.job_records() and sim.job_records()[0]["state"] == "RUNNING", what="a running job")
    ok(qsim("job", "abort", "1"))
    assert p.wait() == 1
    assert "[EINTR] Job aborted" in p.output
    assert job(sim, 1)["state"] == "ABORTED"
    failed(qsim("job", "wait", "1"), "Error: \n[EINTR] Job aborted\n")
    r = qsim("job", "abort", "1", "99")
    assert (r.returncode, r.stdout) == (1, ""), r
    assert "Job 99 does not exist" in r.stderr, r


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm"])
def test_interrupted_wait_leaves_the_job_running(qctl_pty, qsim, sim, sim_args, home, how):
    sim.set_job_duration(4, "replication.run_onetime")
    p = qctl_pty(*sim_args, *REPLICATE, env={"SSL_CERT_FILE": sim.cert_file, "TERM": "xterm"})
    p.expect(re.compile(r"Job 1, \d+s: \d+%"))
    if how == "ctrl-c":
        p.send("\x03")
    else:
        os.kill(p.pid, signal.SIGTERM)
    assert p.wait() == 130
    tail = p.output[p.output.rindex("\r\x1b[K"):]
    # The line is erased, then one line tells how to follow the job.
    assert tail == "\r\x1b[KJob 1 goes on on the server; follow it with: quarrix_ctl job wait 1\n", p.output
    assert job(sim, 1)["state"] == "RUNNING"
    assert sim.requests("core.job_abort") == []
    # The daemon still serves, and the job can be followed to its end.
    daemons = find_daemons(home)
    assert len(daemons) == 1
    ok(qsim("job", "wait", "1"))
    assert job(sim, 1)["state"] == "SUCCESS"
    assert find_daemons(home) == daemons


def test_interrupted_wait_without_a_terminal_prints_the_line_too(qctl_bin, env, sim, sim_args):
    sim.set_job_duration(4, "replication.run_onetime")
    proc = subprocess.Popen([qctl_bin, *sim_args, *REPLICATE], env=dict(env, SSL_CERT_FILE=sim.cert_file),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: sim.requests("core.job_wait"), what="the wait")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert (proc.returncode, out, err) == (130, "1\n", "Job 1 goes on on the server; follow it with: quarrix_ctl job wait 1\n")
