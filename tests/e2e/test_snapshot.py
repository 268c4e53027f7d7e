"""The snapshot commands against the simulated server: what reaches the server
(its request log), what it holds afterwards and exactly what the user sees."""

import copy
import json

import pytest

import harness
from harness import failed, ok, params, received
from sim.state import DEFAULT_FIXTURE

NO_DATASET = "No dataset name was found in snapshot specifier.\nExpected <datasetname>@<snapshotname>."
OTHER_DATASET = ("The destination snapshot does not share the same dataset as the source.\n"
                 "Try leaving out the dataset name in the destination.")
USAGE = {
    "create": "create <dataset>@<snapshot>...",
    "delete": "delete <dataset>@<snapshot>...",
    "rollback": "rollback <old dataset>@<old snapshot>",
    "list": "list [<dataset>][@<snapshot>]...",
    "hold": "hold <dataset>@<snapshot>...",
}


def snapshots(sim):
    """Snapshot name to its fixture record, in creation order."""
    return {s["name"]: s for s in sim.get_state()["snapshots"]}


def datasets(sim):
    return {d["name"]: d for d in sim.get_state()["datasets"]}


def bulk_states(sim):
    return [j["state"] for j in sim.job_records() if j["method"] == "core.bulk"]


def failed_with_usage(result, message, command):
    """The command failed with the message followed by its usage text."""
    assert (result.returncode, result.stdout) == (1, ""), result
    assert result.stderr.startswith(f"Error: {message}\nUsage:\n  quarrix_ctl snapshot {USAGE[command]} [flags]\n"), \
        result.stderr


def table(rows):
    """The table of one column "name" holding rows."""
    width = max(len("name"), *map(len, rows)) + 2
    left = (width - len("name")) // 2
    return " " * left + "name" + " " * (width - left - len("name")) + "\n" + "-" * width + "\n" + \
        "".join(f" {r:<{width - 2}} \n" for r in rows)


# ----- create -----------------------------------------------------------------

@pytest.mark.parametrize("args, sent, made", [
    (["tank/data@s1"], {"dataset": "tank/data", "name": "s1", "recursive": False, "properties": {}},
     ["tank/data@s1"]),
    (["-r", "tank/data/projects@s1"],
     {"dataset": "tank/data/projects", "name": "s1", "recursive": True, "properties": {}},
     ["tank/data/projects@s1", "tank/data/projects/alpha@s1"]),
    (["-r", "--exclude", "tank/data/projects", "tank/data@s1"],
     {"dataset": "tank/data", "name": "s1", "recursive": True, "exclude": ["tank/data/projects"],
      "properties": {}},
     ["tank/data@s1"]),
    (["-o", "compression=lz4,copies=2,atime", "tank/media@s1"],
     {"dataset": "tank/media", "name": "s1", "recursive": False,
      "properties": {"compression": "lz4", "copies": 2, "atime": True}},
     ["tank/media@s1"]),
    (["--suspend-vms", "--vmware-sync=false", "tank/vols/vm1@s1"],
     {"dataset": "tank/vols/vm1", "name": "s1", "recursive": False, "suspend_vms": True,
      "vmware_sync": False, "properties": {}},
     ["tank/vols/vm1@s1"]),
], ids=["one", "recursive", "exclude", "properties", "vm-switches"])
def test_create_of_one_is_one_plain_call(qsim, sim, args, sent, made):
    before = snapshots(sim)
    ok(qsim("snapshot", "create", *args))
    assert received(sim) == ["zfs.snapshot.create"]
    assert params(sim, "zfs.snapshot.create") == [[sent]]
    assert [n for n in snapshots(sim) if n not in before] == made


def test_create_keeps_the_properties_on_the_snapshot(qsim, sim):
    ok(qsim("snapshot", "create", "-o", "org.quarrix:note=first,copies=2", "tank/media@s1"))
    assert snapshots(sim)["tank/media@s1"]["properties"] == {"org.quarrix:note": "first", "copies": "2"}


def test_create_of_several_is_one_bulk_job_awaited_at_close(qsim, sim):
    sim.set_job_duration(0.3, "core.bulk")
    ok(qsim("snapshot", "create", "-r", "tank/data/projects@s1", "tank/media@s1"))
    assert received(sim) == ["core.bulk"]
    assert params(sim, "core.bulk") == [["zfs.snapshot.create", [
        [{"dataset": "tank/data/projects", "name": "s1", "recursive": True, "properties": {}}],
        [{"dataset": "tank/media", "name": "s1", "recursive": True, "properties": {}}]]]]
    assert bulk_states(sim) == ["SUCCESS"]
    assert {"tank/data/projects@s1", "tank/data/projects/alpha@s1", "tank/media@s1"} <= snapshots(sim).keys()


def test_create_of_an_existing_snapshot_fails_with_the_servers_message(qsim, sim):
    failed(qsim("snapshot", "create", "tank/data@daily-2024-01-01"),
           "Error: \n\nError 17\nFile exists\n[EEXIST] Snapshot tank/data@daily-2024-01-01 already exists\n")


@pytest.mark.parametrize("args, stderr, made", [
    (["tank/data@s1", "tank/nope@s1"], "Error: \n[ENOENT] Dataset tank/nope does not exist\n", "tank/data@s1"),
    (["tank/data@daily-2024-01-01", "tank/media@s1"],
     "Error: \n[EEXIST] Snapshot tank/data@daily-2024-01-01 already exists\n", "tank/media@s1"),
], ids=["missing-dataset", "existing-snapshot"])
def test_create_reports_a_failing_bulk_item_at_close(qsim, sim, args, stderr, made):
    failed(qsim("snapshot", "create", *args), stderr)
    assert bulk_states(sim) == ["SUCCESS"]
    assert made in snapshots(sim)


@pytest.mark.parametrize("command, args, message", [
    ("create", ["tank/data@"], NO_DATASET),
    ("create", ["@s"], NO_DATASET),
    ("create", ["tank/data"], NO_DATASET),
    ("create", ["tank/data@s", "tank/media"], NO_DATASET),
    ("create", ["/tank/data@s"], "Dataset names must not start with '/'."),
    ("delete", ["tank/data"], NO_DATASET),
    ("rm", ["tank/data@s", "@s"], NO_DATASET),
    ("rollback", ["tank/data"], NO_DATASET),
])
def test_specifier_errors_come_with_the_usage(qsim, sim, command, args, message):
    failed_with_usage(qsim("snapshot", command, *args), message, "delete" if command == "rm" else command)
    assert received(sim) == []


# ----- create --delete --------------------------------------------------------

def test_create_with_delete_when_the_snapshot_did_not_exist(qsim, sim):
    ok(qsim("snapshot", "create", "--delete", "tank/data@s1"))
    assert received(sim) == ["zfs.snapshot.delete", "zfs.snapshot.create"]
    assert params(sim, "zfs.snapshot.delete") == [["tank/data@s1", {"recursive": False}]]
    assert "tank/data@s1" in snapshots(sim)


@pytest.mark.parametrize("flags, recursive", [([], False), (["-r"], True)], ids=["alone", "recursive"])
def test_create_with_delete_replaces_what_it_creates_again(qsim, sim, flags, recursive):
    old = snapshots(sim)
    ok(qsim("snapshot", "create", "-d", *flags, "tank/data@daily-2024-01-01"))
    assert received(sim) == ["zfs.snapshot.delete", "zfs.snapshot.create"]
    assert params(sim, "zfs.snapshot.delete") == [["tank/data@daily-2024-01-01", {"recursive": recursive}]]
    now = snapshots(sim)
    assert now["tank/data@daily-2024-01-01"]["createtxg"] > old["tank/data@daily-2024-01-02"]["createtxg"]
    # The child's snapshot of that name is replaced only by a recursive creation;
    # otherwise it is left as it was.
    child = "tank/data/projects@daily-2024-01-01"
    assert (now[child]["createtxg"] != old[child]["createtxg"]) == recursive


def test_create_with_delete_of_several_ignores_the_failed_deletes(qsim, sim):
    ok(qsim("snapshot", "create", "-d", "tank/data@daily-2024-01-01", "tank/media@s1"))
    assert received(sim) == ["core.bulk", "core.bulk"]
    assert params(sim, "core.bulk")[0] == ["zfs.snapshot.delete", [
        ["tank/data@daily-2024-01-01", {"recursive": False}], ["tank/media@s1", {"recursive": False}]]]
    assert params(sim, "core.bulk")[1][0] == "zfs.snapshot.create"
    # The delete of the snapshot that did not exist failed, and the command still succeeded.
    delete_job = next(j for j in sim.job_records() if j["method"] == "core.bulk")
    assert [item["error"] is None for item in delete_job["result"]] == [True, False]
    assert {"tank/data@daily-2024-01-01", "tank/media@s1"} <= snapshots(sim).keys()


def test_create_with_delete_reports_only_the_creations_errors(qsim, sim):
    r = qsim("snapshot", "create", "-d", "tank/nope@s1", "tank/media@s1")
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr == "Error: \n[ENOENT] Dataset tank/nope does not exist\n", r
    assert "tank/media@s1" in snapshots(sim)


# ----- delete and rollback ----------------------------------------------------

@pytest.mark.parametrize("args, method, sent, gone", [
    (["delete", "tank/data@daily-2024-01-02"], "zfs.snapshot.delete",
     ["tank/data@daily-2024-01-02", {}], ["tank/data@daily-2024-01-02"]),
    (["rm", "-r", "--defer", "tank/data@daily-2024-01-01"], "zfs.snapshot.delete",
     ["tank/data@daily-2024-01-01", {"recursive": True, "defer": True}],
     ["tank/data@daily-2024-01-01", "tank/data/projects@daily-2024-01-01"]),
    (["rm", "tank/data@daily-2024-01-01", "tank/vols/vm1@base"], "core.bulk",
     ["zfs.snapshot.delete", [["tank/data@daily-2024-01-01", {}], ["tank/vols/vm1@base", {}]]],
     ["tank/data@daily-2024-01-01", "tank/vols/vm1@base"]),
    (["rollback", "-r", "tank/data@daily-2024-01-01"], "zfs.snapshot.rollback",
     ["tank/data@daily-2024-01-01", {"recursive": True}], ["tank/data@daily-2024-01-02"]),
    (["rollback", "-R", "tank/data@daily-2024-01-02"], "zfs.snapshot.rollback",
     ["tank/data@daily-2024-01-02", {"recursive_clones": True}], []),
], ids=["delete", "recursive-defer", "several", "rollback-recursive", "rollback-clones"])
def test_delete_and_rollback(qsim, sim, args, method, sent, gone):
    before = snapshots(sim)
    ok(qsim("snapshot", *args))
    assert received(sim) == [method]
    assert params(sim, method) == [sent]
    assert [n for n in before if n not in snapshots(sim)] == gone


def test_rollback_past_newer_snapshots_is_refused_without_recursive(qsim, sim):
    before = snapshots(sim)
    failed(qsim("snapshot", "rollback", "tank/data@daily-2024-01-01"),
           "Error: \n\nError 22\nInvalid argument\n[EINVAL] tank/data@daily-2024-01-01 is not the most "
           "recent snapshot; more recent ones exist: tank/data@daily-2024-01-02; use recursive to destroy them\n")
    assert params(sim, "zfs.snapshot.rollback") == [["tank/data@daily-2024-01-01", {}]]
    assert snapshots(sim) == before


def test_delete_of_several_reports_a_missing_one_at_close(qsim, sim):
    failed(qsim("snapshot", "delete", "tank/data@nope", "tank/vols/vm1@base"),
           "Error: \n[ENOENT] Snapshot tank/data@nope does not exist\n")
    assert "tank/vols/vm1@base" not in snapshots(sim)


# ----- hold and release -------------------------------------------------------

def test_a_held_snapshot_survives_a_delete_until_it_is_released(qsim, sim):
    ok(qsim("snapshot", "hold", "-r", "tank/data@daily-2024-01-01"))
    assert received(sim) == ["pool.snapshot.hold"]
    assert params(sim, "pool.snapshot.hold") == [["tank/data@daily-2024-01-01", {"recursive": True}]]
    held = [n for n, s in snapshots(sim).items() if s.get("holds")]
    assert held == ["tank/data@daily-2024-01-01", "tank/data/projects@daily-2024-01-01"]

    failed(qsim("snapshot", "delete", "tank/data/projects@daily-2024-01-01"),
           "Error: \n\nError 16\nDevice or resource busy\n[EBUSY] Snapshot tank/data/projects@daily-2024-01-01 "
           "is held: release it first\n")
    ok(qsim("snapshot", "release", "tank/data/projects@daily-2024-01-01", "tank/data@daily-2024-01-01"))
    assert received(sim)[-1] == "core.bulk"
    ok(qsim("snapshot", "delete", "tank/data/projects@daily-2024-01-01"))
    assert "tank/data/projects@daily-2024-01-01" not in snapshots(sim)
    assert not any(s.get("holds") for s in snapshots(sim).values())


def test_hold_of_a_specifier_without_a_dataset_sends_nothing(qsim, sim):
    failed_with_usage(qsim("snapshot", "hold", "tank/data"),
                      "No dataset name was found in snapshot specifier.\nExpected <datasetname>@<snapshotname>.",
                      "hold")
    assert received(sim) == []


# ----- clone and rename -------------------------------------------------------

def test_clone_makes_a_new_dataset(qsim, sim):
    ok(qsim("snapshot", "clone", "tank/data@daily-2024-01-02", "tank/restore"))
    assert received(sim) == ["zfs.snapshot.clone"]
    assert params(sim, "zfs.snapshot.clone") == [[{"snapshot": "tank/data@daily-2024-01-02",
                                                   "dataset_dst": "tank/restore"}]]
    assert datasets(sim)["tank/restore"]["origin"] == "tank/data@daily-2024-01-02"


def test_clone_error_comes_without_usage(qsim, sim):
    failed(qsim("snapshot", "clone", "tank/data@daily-2024-01-02", "tank/media"),
           "Error: \n\nError 17\nFile exists\n[EEXIST] Dataset tank/media already exists\n")


@pytest.mark.parametrize("destination", ["tank/data@first", "@first", "first"])
def test_rename_forms(qsim, sim, destination):
    ok(qsim("snapshot", "mv", "tank/data@daily-2024-01-01", destination))
    assert received(sim) == ["zfs.snapshot.rename"]
    assert params(sim, "zfs.snapshot.rename") == [["tank/data@daily-2024-01-01", "tank/data@first"]]
    assert "tank/data@first" in snapshots(sim) and "tank/data@daily-2024-01-01" not in snapshots(sim)


@pytest.mark.parametrize("source, destination, stderr", [
    ("tank/data@daily-2024-01-01", "tank/media@first", f"Error: {OTHER_DATASET}\n"),
    ("tank/data", "first", 'Error: "tank/data" is not a snapshot\n'),
    ("tank/data@nope", "first", "Error: \n\nError 2\nNo such file or directory\n"
                                "[ENOENT] Snapshot tank/data@nope does not exist\n"),
], ids=["other-dataset", "not-a-snapshot", "missing"])
def test_rename_errors(qsim, sim, source, destination, stderr):
    failed(qsim("snapshot", "rename", source, destination), stderr)
    assert received(sim) == ([] if "nope" not in source else ["zfs.snapshot.rename"])


# ----- list -------------------------------------------------------------------

ALL_SNAPSHOTS = ["tank/data/projects@daily-2024-01-01", "tank/data@daily-2024-01-01",
                 "tank/data@daily-2024-01-02", "tank/vols/vm1@base"]


@pytest.mark.parametrize("args, filters, children, rows", [
    ([], [], True, ALL_SNAPSHOTS),
    (["tank/data"], [["dataset", "in", ["tank/data"]]], False,
     ["tank/data@daily-2024-01-01", "tank/data@daily-2024-01-02"]),
    (["-r", "tank/data"], [["OR", [["dataset", "=", "tank/data"], ["dataset", "^", "tank/data/"]]]], True,
     ALL_SNAPSHOTS[:3]),
    (["tank"], [["pool", "in", ["tank"]]], False, ALL_SNAPSHOTS),
    (["tank/vols/vm1@base"], [["name", "in", ["tank/vols/vm1@base"]]], False, ["tank/vols/vm1@base"]),
    (["@daily-2024-01-01"], [["snapshot_name", "in", ["daily-2024-01-01"]]], False,
     ["tank/data/projects@daily-2024-01-01", "tank/data@daily-2024-01-01"]),
], ids=["all", "dataset", "recursive", "pool", "name", "snapshot-name"])
def test_list_filters(qsim, sim, args, filters, children, rows):
    ok(qsim("snapshot", "list", *args), table(rows))
    got_filters, options = params(sim, "zfs.snapshot.query")[0]
    assert got_filters == filters
    assert options == {"extra": {"flat": False, "properties": ["createtxg"], "retrieve_children": children,
                                 "user_properties": False}}


def test_list_shows_snapshots_of_a_dataset_in_creation_order(qsim, sim):
    fixture = copy.deepcopy(DEFAULT_FIXTURE)
    fixture["snapshots"] = [{"name": "tank/media@b", "createtxg": 5}, {"name": "tank/media@a", "createtxg": 7},
                            {"name": "tank/media@c", "createtxg": 6}]
    sim.set_state(fixture)
    ok(qsim("snapshot", "ls", "-c", "-o", "name,createtxg", "tank/media"),
       "tank/media@b\t5\ntank/media@c\t6\ntank/media@a\t7\n")


@pytest.mark.parametrize("args, stdout", [
    (["-j", "-o", "name,dataset", "tank/vols/vm1"],
     '{"snapshots":{"tank/vols/vm1@base":{"dataset":"tank/vols/vm1","name":"tank/vols/vm1@base"}}}\n'),
    (["--format", "JSON", "tank/nope"], '{"snapshots":{}}\n'),
    (["-c", "-o", "name,snapshot_name", "tank/data"],
     "tank/data@daily-2024-01-01\tdaily-2024-01-01\ntank/data@daily-2024-01-02\tdaily-2024-01-02\n"),
    (["--format", "csv", "-o", "name,pool", "tank/vols/vm1"], "name\tpool\ntank/vols/vm1@base\ttank\n"),
    (["-o", "name,referenced", "tank/vols/vm1"],
     "        name        | referenced \n--------------------+------------\n tank/vols/vm1@base | 10G        \n"),
    (["-p", "-o", "name,referenced", "tank/vols/vm1"],
     "        name        | referenced  \n--------------------+-------------\n tank/vols/vm1@base | 10737418240 \n"),
    (["tank/nope"], ""),
], ids=["json", "json-empty", "compact", "csv", "values", "parsable", "table-empty"])
def test_list_formats(qsim, args, stdout):
    ok(qsim("snapshot", "list", *args), stdout)


def test_list_all_properties_starts_with_name(qsim, sim):
    cells = harness.table_row_cells(qsim("snapshot", "list", "--all", "tank/vols/vm1@base"))
    assert list(cells)[0] == "name" and list(cells)[1:] == sorted(list(cells)[1:])
    assert {k: cells[k] for k in ("name", "dataset", "snapshot_name", "pool")} == \
        {"name": "tank/vols/vm1@base", "dataset": "tank/vols/vm1", "snapshot_name": "base", "pool": "tank"}
    assert params(sim, "zfs.snapshot.query")[0][1]["extra"]["properties"] is None


@pytest.mark.parametrize("args, message, usage", [
    (["12"], "querying snapshots based on mount point is not yet supported", False),
    (["/mnt/tank/data"], "querying snapshots based on mount point is not yet supported", False),
    (["tank/data@"], 'Unrecognised namespec "tank/data@"', False),
    (["--json", "-c"], "--json and --no_headers cannot be used together", True),
    (["--format", "yaml"], 'Error: flag "format": value "yaml" was not in the valid set (csv, json, table, compact)\n',
     True),
], ids=["id", "path", "trailing-at", "json-and-compact", "bad-format"])
def test_list_refusals(qsim, sim, args, message, usage):
    r = qsim("snapshot", "list", *args)
    if usage:
        failed_with_usage(r, message, "list")
    else:
        failed(r, f"Error: {message}\n")
    assert received(sim) == []


# ----- debug output -----------------------------------------------------------

@pytest.mark.parametrize("args, first_lines, raw_results, empty_lines", [
    (["snapshot", "create", "tank/media@s"],
     ['[{"dataset":"tank/media","name":"s","properties":{},"recursive":false}]'], 1, 0),
    (["snapshot", "create", "-d", "tank/media@s"],
     ['["tank/media@s",{"recursive":false}]',
      '[{"dataset":"tank/media","name":"s","properties":{},"recursive":false}]'], 1, 0),
    (["snapshot", "rm", "tank/data@daily-2024-01-02", "tank/vols/vm1@base"],
     ['["zfs.snapshot.delete",[["tank/data@daily-2024-01-02",{}],["tank/vols/vm1@base",{}]]]'], 0, 1),
    (["snapshot", "rename", "tank/vols/vm1@base", "first"], ['["tank/vols/vm1@base","tank/vols/vm1@first"]'], 1, 0),
], ids=["create", "create-delete-first", "bulk-delete", "rename"])
def test_debug_prints_parameters_and_raw_answers(qsim, args, first_lines, raw_results, empty_lines):
    r = qsim("--debug", *args)
    assert (r.returncode, r.stderr) == (0, ""), r
    lines = r.stdout.splitlines()
    assert [line for line in lines if line.startswith("[")] == first_lines, r.stdout
    answers = [json.loads(line) for line in lines if line.startswith('{"jsonrpc"')]
    assert len(answers) == raw_results and all("result" in a for a in answers), r.stdout
    # A bulk job started without waiting has no answer yet: its line is empty.
    assert lines.count("") == empty_lines, r.stdout
