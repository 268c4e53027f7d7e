"""The NFS share commands against the simulated server: what reaches the
server (its request log), what it keeps, and exactly what the user sees."""

import json

import pytest

import harness
from harness import failed, ok, params, received

SHARES_TABLE = (
    " id |      path       \n"
    "----+-----------------\n"
    " 1  | /mnt/tank/data  \n"
    " 2  | /mnt/tank/media \n"
)

MISSING_NEW = ('Error: \nCould not find NFS share "/mnt/tank/new".\n'
               "Try passing -c or --create to create a share if it doesn't exist.\n")


def shares(sim):
    """The server's shares by id."""
    return {s["id"]: s for s in sim.get_state()["nfs"]}


def usage_error(result, message, use):
    """The command failed before sending anything, with its usage after the message."""
    assert (result.returncode, result.stdout) == (1, ""), result
    assert result.stderr.startswith(f"Error: {message}\nUsage:\n  quarrix_ctl share nfs {use} [flags]\n"), result


# ----- create -----------------------------------------------------------------

@pytest.mark.parametrize("args, sent", [
    (["tank/vols"], {"path": "/mnt/tank/vols"}),
    (["/mnt/tank/vols", "--comment", "vm images", "--maproot-user", "root"],
     {"path": "/mnt/tank/vols", "comment": "vm images", "maproot_user": "root"}),
    (["tank/vols/", "--networks", "192.168.0.0/16", "--read-only"],
     {"path": "/mnt/tank/vols", "networks": "192.168.0.0/16", "ro": True}),
    # Texts that read as no finite number stay texts.
    (["tank/vols", "--comment", "nan", "--mapall-user", "Infinity", "--mapall-group", "-inf"],
     {"path": "/mnt/tank/vols", "comment": "nan", "mapall_user": "Infinity", "mapall_group": "-inf"}),
], ids=["dataset", "path-as-typed", "one-network", "not-a-number"])
def test_create_one_share(qsim, sim, args, sent):
    ok(qsim("share", "nfs", "create", *args))
    assert received(sim) == ["sharing.nfs.create"]
    assert params(sim, "sharing.nfs.create") == [[sent]]
    (created,) = [s for s in shares(sim).values() if s["path"] == "/mnt/tank/vols"]
    assert created["id"] == 3
    if "networks" in sent:
        assert created["networks"] == ["192.168.0.0/16"]


def test_create_of_several_is_one_bulk_job(qsim, sim):
    sim.set_job_duration(0.2, "core.bulk")
    ok(qsim("share", "nfs", "create", "--ro", "--security", "sys,KRB5", "tank/vols", "/mnt/tank/data/projects"))
    assert received(sim) == ["core.bulk"]
    assert params(sim, "core.bulk") == [["sharing.nfs.create", [
        [{"path": "/mnt/tank/vols", "ro": True, "security": ["SYS", "KRB5"]}],
        [{"path": "/mnt/tank/data/projects", "ro": True, "security": ["SYS", "KRB5"]}]]]]
    assert [j["state"] for j in sim.job_records() if j["method"] == "core.bulk"] == ["SUCCESS"]
    assert {(s["path"], s["ro"], tuple(s["security"])) for s in shares(sim).values() if s["id"] > 2} == {
        ("/mnt/tank/vols", True, ("SYS", "KRB5")), ("/mnt/tank/data/projects", True, ("SYS", "KRB5"))}


@pytest.mark.parametrize("args, message", [
    (["tank"], 'Unrecognized nfs create spec "tank"'),
    (["tank/vols", "tank/data@daily-2024-01-01"], 'Unrecognized nfs create spec "tank/data@daily-2024-01-01"'),
    (["--security", "foo", "tank/vols"], 'Error: value "foo" was not valid\nAcceptable values: (sys, krb5, krb5i, krb5p)'),
], ids=["pool", "snapshot", "security"])
def test_create_refused_before_anything_is_sent(qsim, sim, args, message):
    usage_error(qsim("share", "nfs", "create", *args), message, "create <dataset|path>...")
    assert received(sim) == []


def test_create_on_a_shared_path_reports_the_server_error(qsim, sim):
    r = qsim("share", "nfs", "create", "tank/data")
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.endswith("/mnt/tank/data is already shared (share 1)\n"), r
    assert "Usage:" not in r.stderr


# ----- update -----------------------------------------------------------------

@pytest.mark.parametrize("args, queried, sent", [
    (["tank/data", "--comment", "team data"], [["path", "in", ["/mnt/tank/data"]]], []),
    (["/mnt/tank/data", "--comment", "shared"], [["path", "in", ["/mnt/tank/data"]]],
     [[1, {"comment": "shared"}]]),
    (["1", "--enabled"], [["id", "in", [1]]], [[1, {"enabled": True}]]),
    (["2", "tank/data", "--comment", "media"],
     [["OR", [["id", "in", [2]], ["path", "in", ["/mnt/tank/data"]]]]], [[1, {"comment": "media"}]]),
], ids=["unchanged", "comment", "boolean", "only-the-changed"])
def test_update_sends_only_what_changes(qsim, sim, args, queried, sent):
    ok(qsim("share", "nfs", "update", *args))
    assert params(sim, "sharing.nfs.query") == [[queried]]
    assert params(sim, "sharing.nfs.update") == sent
    assert received(sim) == ["sharing.nfs.query"] + ["sharing.nfs.update"] * len(sent)


def test_update_without_changes_says_so_in_debug_mode(qsim):
    r = qsim("--debug", "share", "nfs", "set", "tank/data", "--comment", "team data")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert "No NFS shares required updating\n" in r.stdout


def test_update_of_several_is_one_bulk_job(qsim, sim):
    ok(qsim("share", "nfs", "update", "1", "tank/media", "--security", "krb5i", "--hosts", "a.example b.example"))
    assert received(sim) == ["sharing.nfs.query", "core.bulk"]
    options = {"security": ["KRB5I"], "hosts": "a.example b.example"}
    assert params(sim, "core.bulk") == [["sharing.nfs.update", [[1, options], [2, options]]]]
    assert [(s["security"], s["hosts"]) for s in shares(sim).values()] == [
        (["KRB5I"], ["a.example", "b.example"])] * 2


def test_update_with_create_makes_the_missing_share(qsim, sim):
    ok(qsim("share", "nfs", "update", "-c", "tank/vols", "tank/data", "--comment", "x"))
    assert received(sim) == ["sharing.nfs.query", "sharing.nfs.update", "sharing.nfs.create"]
    assert params(sim, "sharing.nfs.update") == [[1, {"comment": "x"}]]
    assert params(sim, "sharing.nfs.create") == [[{"comment": "x", "path": "/mnt/tank/vols"}]]
    assert {s["path"]: s["comment"] for s in shares(sim).values()} == {
        "/mnt/tank/data": "x", "/mnt/tank/media": "media", "/mnt/tank/vols": "x"}


@pytest.mark.parametrize("args, stderr", [
    (["tank/new", "tank/data"], MISSING_NEW),
    (["99", "-c"], "Error: \nCould not update nfs share with ID 99: did not exist\n"),
], ids=["path", "id-even-with-create"])
def test_update_of_a_missing_share_changes_nothing(qsim, sim, args, stderr):
    failed(qsim("share", "nfs", "update", "--comment", "x", *args), stderr)
    assert received(sim) == ["sharing.nfs.query"]
    assert [s["comment"] for s in shares(sim).values()] == ["team data", "media"]


# ----- delete -----------------------------------------------------------------

def test_delete_by_ids_asks_nothing_first(qsim, sim):
    ok(qsim("share", "nfs", "delete", "2", "1"))
    assert received(sim) == ["core.bulk"]
    assert params(sim, "core.bulk") == [["sharing.nfs.delete", [[2], [1]]]]
    assert shares(sim) == {}


def test_delete_by_path_looks_the_shares_up_in_argument_order(qsim, sim):
    ok(qsim("share", "nfs", "rm", "tank/media", "/mnt/tank/data"))
    assert received(sim) == ["sharing.nfs.query", "core.bulk"]
    assert params(sim, "sharing.nfs.query") == [[[["path", "in", ["/mnt/tank/media", "/mnt/tank/data"]]]]]
    assert params(sim, "core.bulk") == [["sharing.nfs.delete", [[2], [1]]]]
    assert shares(sim) == {}


def test_delete_of_a_path_without_share_fails_after_the_others(qsim, sim):
    failed(qsim("share", "nfs", "rm", "tank/media", "tank/vols"),
           "Error: \n[ENOENT] NFS share null does not exist\n")
    assert params(sim, "core.bulk") == [["sharing.nfs.delete", [[2], [None]]]]
    assert list(shares(sim)) == [1]


def test_delete_refuses_a_pool(qsim, sim):
    usage_error(qsim("share", "nfs", "delete", "1", "tank"), 'Unrecognized NFS spec "tank"', "delete <id|dataset|path>...")
    assert received(sim) == []


# ----- list -------------------------------------------------------------------

@pytest.mark.parametrize("args, filters, stdout", [
    ([], [], SHARES_TABLE),
    (["2"], [["id", "in", [2]]], " id |      path       \n----+-----------------\n 2  | /mnt/tank/media \n"),
    (["tank/data"], [["path", "in", ["/mnt/tank/data"]]],
     " id |      path      \n----+----------------\n 1  | /mnt/tank/data \n"),
    (["/mnt/tank/data", "tank/media@daily"], [["path", "in", ["/mnt/tank/data", "/mnt/tank/media"]]],
     SHARES_TABLE),
    (["tank"], [["pool", "in", ["tank"]]], ""),
], ids=["all", "id", "dataset", "path-and-snapshot", "pool"])
def test_list_queries(qsim, sim, args, filters, stdout):
    ok(qsim("share", "nfs", "list", *args), stdout)
    assert params(sim, "sharing.nfs.query") == [[filters]]


@pytest.mark.parametrize("args, stdout", [
    (["-c", "-o", "path,comment,ro,networks"],
     "/mnt/tank/data\tteam data\tfalse\t[10.0.0.0/24]\n/mnt/tank/media\tmedia\ttrue\t[]\n"),
    (["-j", "-o", "path", "2"], '{"shares":{"2":{"path":"/mnt/tank/media"}}}\n'),
    (["--format", "csv", "-o", "id,type"], "id\ttype\n1\tNFS\n2\tNFS\n"),
], ids=["compact", "json", "csv"])
def test_list_formats(qsim, args, stdout):
    ok(qsim("share", "nfs", "ls", *args), stdout)


def test_list_all_properties(qsim):
    cells = harness.table_row_cells(qsim("share", "nfs", "list", "-a", "1"))
    assert list(cells)[:2] == ["id", "path"] and list(cells)[2:] == sorted(list(cells)[2:])
    assert {k: cells[k] for k in ("id", "path", "comment", "networks", "ro", "type")} == {
        "id": "1", "path": "/mnt/tank/data", "comment": "team data", "networks": "[10.0.0.0/24]",
        "ro": "false", "type": "NFS"}


@pytest.mark.parametrize("args, stderr", [
    (["@daily"], "Error: querying nfs shares based on snapshot is not supported\n"),
    (["tank/data@"], 'Error: Unrecognised namespec "tank/data@"\n'),
])
def test_list_refusals(qsim, sim, args, stderr):
    failed(qsim("share", "nfs", "list", *args), stderr)
    assert received(sim) == []


# ----- a share follows its dataset --------------------------------------------

def test_share_follows_a_renamed_dataset(qsim, sim):
    ok(qsim("share", "nfs", "create", "tank/vols", "--comment", "images"))
    ok(qsim("dataset", "rename", "--update-shares", "tank/vols", "tank/images"))
    ok(qsim("share", "nfs", "list", "-c", "-o", "path,comment", "3"), "/mnt/tank/images\timages\n")
    ok(qsim("share", "nfs", "delete", "tank/images"))
    assert params(sim, "sharing.nfs.delete") == [[3]]
    assert list(shares(sim)) == [1, 2]


# ----- debug output -----------------------------------------------------------

@pytest.mark.parametrize("args, request_lines, raw_results", [
    (["create", "tank/vols"], ['[{"path":"/mnt/tank/vols"}]'], 1),
    (["update", "1", "--comment", "x"], ['[[["id","in",[1]]]]', '[1,{"comment":"x"}]'], 1),
    (["delete", "2"], ["[2]", "[2]"], 0),
], ids=["create", "update", "delete-by-id"])
def test_debug_prints_requests_and_raw_answers(qsim, args, request_lines, raw_results):
    r = qsim("--debug", "share", "nfs", *args)
    assert (r.returncode, r.stderr) == (0, ""), r
    lines = r.stdout.splitlines()
    assert [line for line in lines if line.startswith("[")] == request_lines
    answers = [json.loads(line) for line in lines if line.startswith('{"jsonrpc"')]
    # Query answers are read, not printed; the delete by id prints none.
    assert len(answers) == raw_results and all("result" in a for a in answers), r.stdout
