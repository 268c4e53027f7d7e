"""The top-level list against the simulated server: the queries each argument
and --types choice makes, and the one merged table."""

import pytest

import harness
from harness import failed, ok, params

ALL_DATASETS = ["tank", "tank/data", "tank/data/projects", "tank/data/projects/alpha", "tank/media",
                "tank/vols", "tank/vols/vm1"]
ALL_SNAPSHOTS = ["tank/data/projects@daily-2024-01-01", "tank/data@daily-2024-01-01",
                 "tank/data@daily-2024-01-02", "tank/vols/vm1@base"]


def queries(sim):
    """Each query the server received: (method, filters, retrieve_children or None, properties or None).

    A list only queries: any other call the server received fails the test.
    """
    assert all(m.endswith(".query") for m in harness.received(sim)), harness.received(sim)
    found = []
    for r in sim.requests():
        if not r["method"].endswith(".query"):
            continue
        extra = r["params"][1]["extra"] if len(r["params"]) > 1 else {}
        found.append((r["method"], r["params"][0], extra.get("retrieve_children"), extra.get("properties")))
    return found


def column(stdout):
    """The first cells of a compact table."""
    return [line.split("\t")[0] for line in stdout.splitlines()]


@pytest.mark.parametrize("args, sent, ids", [
    ([], [("pool.dataset.query", [], True, [])], ALL_DATASETS),
    (["tank/data"],
     [("pool.dataset.query", [["name", "in", ["tank/data"]]], False, []),
      ("zfs.snapshot.query", [["dataset", "in", ["tank/data"]]], False, ["createtxg"])],
     ["tank/data", "tank/data@daily-2024-01-01", "tank/data@daily-2024-01-02"]),
    (["tank"],
     [("pool.dataset.query", [["pool", "in", ["tank"]]], False, []),
      ("zfs.snapshot.query", [["pool", "in", ["tank"]]], False, ["createtxg"])],
     sorted(ALL_DATASETS + ALL_SNAPSHOTS)),
    (["tank/data@daily-2024-01-02"],
     [("zfs.snapshot.query", [["name", "in", ["tank/data@daily-2024-01-02"]]], False, ["createtxg"])],
     ["tank/data@daily-2024-01-02"]),
    (["@daily-2024-01-01"],
     [("zfs.snapshot.query", [["snapshot_name", "in", ["daily-2024-01-01"]]], False, ["createtxg"])],
     ["tank/data/projects@daily-2024-01-01", "tank/data@daily-2024-01-01"]),
    (["/mnt/tank/media", "1"],
     [("sharing.nfs.query", [["OR", [["path", "in", ["/mnt/tank/media"]], ["id", "in", [1]]]]], None, None)],
     ["1", "2"]),
    (["-t", "snap"], [("zfs.snapshot.query", [], True, ["createtxg"])], ALL_SNAPSHOTS),
    (["-t", "nfs"], [("sharing.nfs.query", [], None, None)], ["1", "2"]),
    (["-t", "snap", "tank/data"],
     [("zfs.snapshot.query", [["dataset", "in", ["tank/data"]]], False, ["createtxg"])],
     ["tank/data@daily-2024-01-01", "tank/data@daily-2024-01-02"]),
    (["-t", "snap", "-r", "tank/data"],
     [("zfs.snapshot.query", [["OR", [["dataset", "=", "tank/data"], ["dataset", "^", "tank/data/"]]]], True,
       ["createtxg"])],
     ["tank/data/projects@daily-2024-01-01", "tank/data@daily-2024-01-01", "tank/data@daily-2024-01-02"]),
], ids=["none", "dataset", "pool", "snapshot", "snapshot-name", "shares", "all-snapshots", "all-shares",
        "snapshots-of", "snapshots-below"])
def test_queries_and_rows(qsim, sim, args, sent, ids):
    r = qsim("list", "-c", *args)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert queries(sim) == sent
    assert column(r.stdout) == ids


@pytest.mark.parametrize("types, ids", [
    ("fs", [n for n in ALL_DATASETS if n != "tank/vols/vm1"]),
    ("vol", ["tank/vols/vm1"]),
    ("fs,vol", ALL_DATASETS),
    ("dataset", ALL_DATASETS),
    ("volume,nfs", ["1", "2", "tank/vols/vm1"]),
])
def test_types_narrow_the_datasets(qsim, types, ids):
    r = qsim("list", "-c", "-t", types)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert column(r.stdout) == ids


def test_merged_table(qsim, sim):
    ok(qsim("ls", "-o", "id,type,path,used", "tank/vols/vm1", "1", "tank/vols"),
       "         id         |    type    |      path      | used \n"
       "--------------------+------------+----------------+------\n"
       " 1                  | nfs        | /mnt/tank/data |      \n"
       " tank/vols          | filesystem |                | 10G  \n"
       " tank/vols/vm1      | volume     |                | 10G  \n"
       " tank/vols/vm1@base | snapshot   |                | 0    \n")
    assert [q[0] for q in queries(sim)] == ["pool.dataset.query", "sharing.nfs.query", "zfs.snapshot.query"]


def test_default_columns_with_shares(qsim):
    ok(qsim("list", "-t", "nfs,vol"),
       "      id       |      path       \n"
       "---------------+-----------------\n"
       " 1             | /mnt/tank/data  \n"
       " 2             | /mnt/tank/media \n"
       " tank/vols/vm1 |                 \n")


def test_requested_columns_ask_for_the_type_too(qsim, sim):
    ok(qsim("list", "-o", "used", "tank/media"), " used \n------\n 40G  \n")
    assert [q[3] for q in queries(sim)] == [["used", "type"], ["used", "type", "createtxg"]]


def test_json(qsim):
    ok(qsim("list", "-j", "-o", "id,type", "-t", "nfs"),
       '{"all":{"1":{"id":1,"type":"nfs"},"2":{"id":2,"type":"nfs"}}}\n')


@pytest.mark.parametrize("args, message", [
    (["-t", "foo"], 'Unrecognised object type "foo"'),
    (["-t", "fs,,snap"], 'Unrecognised object type ""'),
    (["tank/data@"], 'Unrecognised namespec "tank/data@"'),
    (["-t", "nfs", "tank/data"],
     "No types could be queried. Try passing a different value to the --types option."),
])
def test_refusals_come_with_usage(qsim, sim, args, message):
    r = qsim("list", *args)
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.startswith(f"Error: {message}\nUsage:\n  quarrix_ctl list [flags]\n"), r
    assert harness.received(sim) == []


def test_failed_query_prints_nothing(qsim, sim):
    sim.add_fault("zfs.snapshot.query", "error", errname="EFAULT", reason_text="[EFAULT] pool is busy")
    r = qsim("list", "tank/data")
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.endswith("[EFAULT] pool is busy\n") and "Usage:" not in r.stderr, r
    assert [q[0] for q in queries(sim)] == ["pool.dataset.query", "zfs.snapshot.query"]


# ----- sorting ---------------------------------------------------------------------

@pytest.mark.parametrize("args, first_cells", [
    # Sizes with units sort by value; the column sorted by need not be shown.
    (["dataset", "list", "-c", "-o", "name,used", "--sort-by=-used"],
     ["tank", "tank/media", "tank/vols", "tank/vols/vm1", "tank/data", "tank/data/projects",
      "tank/data/projects/alpha"]),
    # Sizes sort by their bytes, as -p shows them: tank/vols/vm1 and tank/vols both show 10G.
    (["dataset", "list", "-c", "--sort-by", "used"],
     ["tank/data/projects/alpha", "tank/data/projects", "tank/data", "tank/vols/vm1", "tank/vols", "tank/media",
      "tank"]),
    (["dataset", "list", "-c", "-o", "name,used", "--sort-by", "used", "-p"],
     ["tank/data/projects/alpha", "tank/data/projects", "tank/data", "tank/vols/vm1", "tank/vols", "tank/media",
      "tank"]),
    # Ties keep the usual order (by id), here within each value of enable.
    (["service", "list", "-c", "--sort-by", "enable"], ["1", "2", "3", "5", "7", "4", "6"]),
    (["service", "list", "-c", "--sort-by", "-enable,-service"], ["6", "4", "7", "5", "3", "2", "1"]),
    (["share", "nfs", "list", "-c", "--sort-by=-id"], ["2", "1"]),
    (["list", "-c", "-t", "snap", "--sort-by", "-name"],
     ["tank/vols/vm1@base", "tank/data@daily-2024-01-02", "tank/data@daily-2024-01-01",
      "tank/data/projects@daily-2024-01-01"]),
], ids=["sizes-descending", "size-not-shown", "parsable", "ties", "two-columns", "shares", "top-level-list"])
def test_sort_by(qsim, sim, args, first_cells):
    r = qsim(*args)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert column(r.stdout) == first_cells


def test_sorted_rows_show_what_they_show_unsorted(qsim, sim):
    # The values kept for sorting never show, in any format.
    for fmt in ("table", "json", "csv"):
        plain = qsim("dataset", "list", "-a", "--format", fmt)
        by_used = qsim("dataset", "list", "-a", "--format", fmt, "--sort-by", "used")
        assert (plain.returncode, by_used.returncode) == (0, 0), by_used
        assert sorted(plain.stdout.splitlines()) == sorted(by_used.stdout.splitlines()), fmt


@pytest.mark.parametrize("args, stderr", [
    (["service", "list", "--sort-by", "-sevice"],
     'Error: \n--sort-by: unknown column "sevice"; the known columns are: id, service, enable, state, pids\n'),
    (["dataset", "list", "--sort-by", "name,"], 'Error: --sort-by: every item must name a column ("name,")\n'),
])
def test_sort_by_refuses_unknown_columns(qsim, sim, args, stderr):
    failed(qsim(*args), stderr)
