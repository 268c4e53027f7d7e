"""--dry-run on the commands that destroy or roll back: what would go, one per
line, and not one call that changes anything."""

import pytest

from harness import failed, ok

# The calls that set up the daemon's session with the server.
SESSION = ["auth.login_with_api_key", "core.subscribe"]


def sent(sim):
    """Every method the server received but the session's own (each once), in order."""
    received = [r["method"] for r in sim.requests()]
    assert sorted(m for m in received if m in SESSION) == sorted(SESSION), received
    return [m for m in received if m not in SESSION]


@pytest.mark.parametrize("args, stdout, queries", [
    (["dataset", "delete", "tank/media", "-n"], "would destroy tank/media\n", ["pool.dataset.query"]),
    (["dataset", "rm", "tank/data", "-r", "--dry-run"],
     "would destroy tank/data\n"
     "would destroy tank/data@daily-2024-01-01\n"
     "would destroy tank/data@daily-2024-01-02\n"
     "would destroy tank/data/projects\n"
     "would destroy tank/data/projects@daily-2024-01-01\n"
     "would destroy tank/data/projects/alpha\n",
     ["pool.dataset.query", "zfs.snapshot.query"]),
    # A pool's root dataset stays: only what is below it goes.
    (["dataset", "delete", "tank", "-r", "-n"],
     "would destroy tank/data\n"
     "would destroy tank/data@daily-2024-01-01\n"
     "would destroy tank/data@daily-2024-01-02\n"
     "would destroy tank/data/projects\n"
     "would destroy tank/data/projects@daily-2024-01-01\n"
     "would destroy tank/data/projects/alpha\n"
     "would destroy tank/media\n"
     "would destroy tank/vols\n"
     "would destroy tank/vols/vm1\n"
     "would destroy tank/vols/vm1@base\n",
     ["pool.dataset.query", "zfs.snapshot.query"]),
    (["snapshot", "delete", "tank/data@daily-2024-01-01", "-n"],
     "would destroy tank/data@daily-2024-01-01\n", ["zfs.snapshot.query"]),
    (["snapshot", "delete", "tank/data@daily-2024-01-01", "-r", "-n"],
     "would destroy tank/data@daily-2024-01-01\nwould destroy tank/data/projects@daily-2024-01-01\n",
     ["zfs.snapshot.query"]),
    (["snapshot", "rollback", "tank/data@daily-2024-01-01", "-r", "-n"],
     "would destroy tank/data@daily-2024-01-02\n", ["zfs.snapshot.query"]),
    (["snapshot", "rollback", "tank/data@daily-2024-01-02", "--dry-run"], "", ["zfs.snapshot.query"]),
    (["share", "nfs", "delete", "2", "/mnt/tank/data", "-n"],
     "would delete NFS share 2 (/mnt/tank/media)\nwould delete NFS share 1 (/mnt/tank/data)\n",
     ["sharing.nfs.query"]),
    (["share", "iscsi", "portal", "delete", "1", "-n"], "would delete portal 1 (default)\n",
     ["iscsi.portal.query"]),
    (["share", "iscsi", "initiator", "rm", "default", "--dry-run"], "would delete initiator 1 (default)\n",
     ["iscsi.initiator.query"]),
])
def test_dry_run_prints_what_would_go_and_changes_nothing(qsim, sim, args, stdout, queries):
    before = sim.get_state()
    ok(qsim(*args), stdout)
    assert sent(sim) == queries
    assert sim.get_state() == before


@pytest.mark.parametrize("args, stdout, stderr", [
    (["dataset", "delete", "tank/gone", "tank/media", "-n"], "would destroy tank/media\n",
     'Error: \nCould not find dataset "tank/gone"\n'),
    (["snapshot", "delete", "tank/data@nope", "-n"], "", 'Error: \nCould not find snapshot "tank/data@nope"\n'),
    (["snapshot", "rollback", "tank/gone@x", "-n"], "", 'Error: \nCould not find snapshot "tank/gone@x"\n'),
    (["share", "nfs", "delete", "7", "-n"], "", "Error: \nCould not find NFS share 7\n"),
    (["share", "iscsi", "target", "delete", "9", "-n"], "", 'Error: \nCould not find a target matching "9"\n'),
])
def test_dry_run_of_what_does_not_exist_fails(qsim, sim, args, stdout, stderr):
    before = sim.get_state()
    r = qsim(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, stdout, stderr), r
    assert sim.get_state() == before


def test_dry_run_of_an_iscsi_share_delete_names_its_target(qsim, sim):
    ok(qsim("share", "iscsi", "target", "create", "--name", "data", "--alias", "tank/data"))
    target_id = sim.get_state()["iscsi"]["target"][0]["id"]
    before = sim.get_state()
    r = qsim("share", "iscsi", "delete", "tank/data", "tank/media", "-n")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, f"would delete iSCSI target data (tank/data)\n",
        "Error: \nCould not find the iSCSI target of tank/media\n"), (r, target_id)
    assert sent(sim)[-1:] == ["iscsi.target.query"]
    assert sim.get_state() == before
