"""replication start against the simulated server: the job's parameters, the
printed job number, the awaited job and its failure."""

import pytest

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


def test_failed_job_is_the_commands_error(qsim, sim):
    r = qsim("backup", "start", "tank/gone", "tank/copy", "-R", ".*")
    assert (r.returncode, r.stdout) == (1, "1\n"), r
    assert r.stderr == "Error: \n[ENOENT] Source dataset tank/gone does not exist\n", r
    assert [j["state"] for j in replication_jobs(sim)] == ["FAILED"]


def test_refused_start_is_an_error_without_a_job_number(qsim, sim):
    failed(qsim("replication", "start", "tank/data", "tank/data/inner", "-R", ".*"),
           "Error: \n\nError 22\nInvalid argument\n[EINVAL] replication.run_onetime: the target lies inside a source\n")
    assert replication_jobs(sim) == []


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
    assert sim.requests("replication.run_onetime") == []
