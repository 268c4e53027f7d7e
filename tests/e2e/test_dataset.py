"""The dataset commands against the simulated server: what reaches the server
(its request log) and exactly what the user sees."""

import copy
import json

import pytest

import harness
from harness import failed, ok, params, received
from sim.state import DEFAULT_FIXTURE

GiB = 1 << 30

NAMES_TABLE = (
    "           name           \n"
    "--------------------------\n"
    " tank                     \n"
    " tank/data                \n"
    " tank/data/projects       \n"
    " tank/data/projects/alpha \n"
    " tank/media               \n"
    " tank/vols                \n"
    " tank/vols/vm1            \n"
)

NOT_FOUND_NOPE = "Error: \n\nError 2\nNo such file or directory\n[ENOENT] Dataset tank/nope does not exist\n"


def datasets(sim):
    return {d["name"]: d for d in sim.get_state()["datasets"]}


def query_of(sim, index=-1):
    filters, options = params(sim, "pool.dataset.query")[index]
    return filters, options["extra"]


# ----- create and update ------------------------------------------------------

@pytest.mark.parametrize("args, sent", [
    (["tank/a", "--compression", "lz4", "--quota", "10G"],
     {"name": "tank/a", "compression": "LZ4", "quota": 10 * GiB, "type": "FILESYSTEM"}),
    (["tank/v", "-V", "1G", "-b", "16k"],
     {"name": "tank/v", "volsize": GiB, "volblocksize": "16K", "type": "VOLUME"}),
    (["tank/v", "--volsize", "1M", "--volblocksize", "512", "--sparse"],
     {"name": "tank/v", "volsize": 1 << 20, "volblocksize": "512", "sparse": True, "type": "VOLUME"}),
    (["tank/new/a", "-p", "-o", "compression=gzip-9,readonly=on"],
     {"name": "tank/new/a", "create_ancestors": True, "compression": "GZIP-9", "readonly": "ON",
      "type": "FILESYSTEM"}),
    (["tank/a/", "-u", "a:b=1,c:d", "--allow-shrinking"],
     {"name": "tank/a", "user_properties": [{"key": "a:b", "value": 1}, {"key": "c:d", "value": True}],
      "type": "FILESYSTEM"}),
], ids=["fs", "volume", "volume-512", "parents-and-o", "user-props"])
def test_create_sends_only_the_given_options(qsim, sim, args, sent):
    ok(qsim("dataset", "create", *args))
    assert params(sim, "pool.dataset.create") == [[sent]]
    assert received(sim) == ["pool.dataset.create"]
    assert sent["name"] in datasets(sim)


def test_create_of_several_is_one_bulk_job_awaited_at_close(qsim, sim):
    sim.set_job_duration(0.3, "core.bulk")
    ok(qsim("dataset", "create", "tank/a", "tank/b", "--compression", "zstd"))
    assert received(sim) == ["core.bulk"]
    assert params(sim, "core.bulk") == [["pool.dataset.create", [
        [{"name": "tank/a", "compression": "ZSTD", "type": "FILESYSTEM"}],
        [{"name": "tank/b", "compression": "ZSTD", "type": "FILESYSTEM"}]]]]
    assert [j["state"] for j in sim.job_records() if j["method"] == "core.bulk"] == ["SUCCESS"]
    assert {"tank/a", "tank/b"} <= datasets(sim).keys()


@pytest.mark.parametrize("args, stderr, left", [
    (["dataset", "delete", "tank/media", "tank/nope"],
     "Error: \n[ENOENT] Dataset tank/nope does not exist\n", lambda ds: "tank/media" not in ds),
    (["dataset", "create", "tank/a", "tank/data"],
     "Error: \n[EEXIST] Dataset tank/data already exists\n", lambda ds: "tank/a" in ds),
    (["dataset", "promote", "tank/clone", "tank/media"],
     "Error: \n[EINVAL] Dataset tank/media is not a clone\n",
     lambda ds: ds["tank/clone"].get("origin") is None),
], ids=["delete", "create", "promote"])
def test_failing_bulk_item_is_reported_at_close(qsim, sim, args, stderr, left):
    fixture = copy.deepcopy(DEFAULT_FIXTURE)
    fixture["datasets"].append({"name": "tank/clone", "origin": "tank/data@daily-2024-01-02"})
    sim.set_state(fixture)
    failed(qsim(*args), stderr)
    assert received(sim) == ["core.bulk"]
    assert left(datasets(sim))


BIG = (1 << 53) + 1  # 9007199254740993: no double holds it


def test_large_integers_reach_the_server_with_every_digit(qsim, sim):
    ok(qsim("dataset", "create", "tank/a", "--quota", str(BIG)))
    assert params(sim, "pool.dataset.create") == [[{"name": "tank/a", "quota": BIG, "type": "FILESYSTEM"}]]
    # Through a bulk job, and a volume size that is a multiple of the block size.
    size = (1 << 53) + 16384
    ok(qsim("dataset", "create", "tank/v1", "tank/v2", "-V", str(size), "-b", "16K"))
    assert [call[0]["volsize"] for call in params(sim, "core.bulk")[0][1]] == [size, size]
    assert datasets(sim)["tank/v1"]["properties"]["volsize"] == size


UPDATE_QUERY = [[["name", "in", ["tank/nope", "tank/data"]]],
                {"extra": {"flat": False, "properties": [], "retrieve_children": False,
                           "user_properties": False}}]


def test_update_of_one_dataset_asks_nothing_first(qsim, sim):
    ok(qsim("dataset", "update", "tank/data", "--sync", "always", "--quota", "1T"))
    assert received(sim) == ["pool.dataset.update"]
    assert params(sim, "pool.dataset.update") == [["tank/data", {"sync": "ALWAYS", "quota": 1 << 40}]]
    assert datasets(sim)["tank/data"]["properties"]["sync"] == "ALWAYS"


def test_update_of_several_queries_then_sends_one_bulk_job(qsim, sim):
    ok(qsim("dataset", "set", "tank/media", "tank/data", "--atime", "on"))
    assert received(sim) == ["pool.dataset.query", "core.bulk"]
    assert query_of(sim)[0] == [["name", "in", ["tank/media", "tank/data"]]]
    assert params(sim, "core.bulk") == [["pool.dataset.update", [
        ["tank/media", {"atime": "ON"}], ["tank/data", {"atime": "ON"}]]]]


def test_update_of_a_missing_dataset_changes_nothing(qsim, sim):
    failed(qsim("dataset", "update", "tank/nope", "tank/data", "--sync", "always"),
           'Error: \nCould not find dataset "tank/nope".\n'
           "Try passing -c or --create to create a dataset if it doesn't exist.\n")
    assert received(sim) == ["pool.dataset.query"]
    assert params(sim, "pool.dataset.query") == [UPDATE_QUERY]


def test_update_with_create_updates_first_then_creates(qsim, sim):
    ok(qsim("dataset", "update", "-c", "tank/nope", "tank/data", "--sync", "always"))
    assert received(sim) == ["pool.dataset.query", "pool.dataset.update", "pool.dataset.create"]
    assert params(sim, "pool.dataset.query") == [UPDATE_QUERY]
    assert params(sim, "pool.dataset.update") == [["tank/data", {"sync": "ALWAYS"}]]
    assert params(sim, "pool.dataset.create") == [[{"name": "tank/nope", "sync": "ALWAYS",
                                                    "type": "FILESYSTEM"}]]


def test_update_of_a_missing_dataset_without_query_reports_the_server_error(qsim, sim):
    failed(qsim("dataset", "update", "tank/nope", "--comments", "x"), NOT_FOUND_NOPE)


NOT_UTF8 = "json: a string holds bytes that are not valid UTF-8\n"


@pytest.mark.parametrize("args, stderr", [
    (["update", "tank/data", "--comments", "caf\udce9"], "Error: " + NOT_UTF8),  # the byte 0xE9 alone
    (["create", "tank/a", "tank/b", "-u", "org.x:note=\udcff"], "Error: " + NOT_UTF8),
    (["create", "tank/caf\udce9"], "Error: \n" + NOT_UTF8),  # found once the session is open
])
def test_text_that_is_not_utf8_never_reaches_the_server(qsim, sim, args, stderr):
    failed(qsim("dataset", *args), stderr)
    assert received(sim) == []


VM1 = 10 * GiB  # tank/vols/vm1 in the default fixture, blocks of 16K
SHRINK_VM1 = ("Error: \nRefusing to shrink volume tank/vols/vm1 from 10737418240 to 1073741824 bytes: "
              "pass --allow-shrinking to shrink it\n")


@pytest.mark.parametrize("args, stderr, sent, size", [
    (["tank/vols/vm1", "-V", "1G"], SHRINK_VM1, ["pool.dataset.query"], VM1),
    (["tank/data", "tank/vols/vm1", "-V", "1G"], SHRINK_VM1, ["pool.dataset.query"], VM1),
    (["tank/vols/vm1", "-o", "volsize=1073741824"], SHRINK_VM1, ["pool.dataset.query"], VM1),
    (["tank/vols/vm1", "-V", "20G"], "", ["pool.dataset.query", "pool.dataset.update"], 20 * GiB),
    (["tank/vols/vm1", "-V", "10G"], "", ["pool.dataset.query", "pool.dataset.update"], VM1),
    (["tank/vols/vm1", "-V", "1G", "--allow-shrinking"], "", ["pool.dataset.update"], GiB),
], ids=["shrink", "shrink-one-of-two", "shrink-by-option", "grow", "same", "allowed"])
def test_volume_shrinking_is_refused_unless_allowed(qsim, sim, args, stderr, sent, size):
    r = qsim("dataset", "update", *args)
    assert (r.returncode, r.stderr, r.stdout) == (1 if stderr else 0, stderr, ""), r
    assert received(sim) == sent
    if sent[0] == "pool.dataset.query":
        assert query_of(sim, 0)[1]["properties"] == ["volsize"]
    assert datasets(sim)["tank/vols/vm1"]["properties"]["volsize"] == size


@pytest.mark.parametrize("args, message", [
    (["create", "tank"], "dataset create only operates on datasets (tank is a pool)"),
    (["update", "tank/data@daily-2024-01-01"],
     "dataset update only operates on datasets (tank/data@daily-2024-01-01 is a snapshot)"),
    (["create", "tank/a", "--quota", "-1"], "Failed to parse quota: size was not a number"),
    (["create", "tank/a", "--refquota", "1K2M"], 'Failed to parse refquota: invalid size units in "1K2M"'),
    (["create", "tank/v", "-V", "16385P"], 'Failed to parse volsize: size "16385P" is too large'),
    (["create", "tank/a", "--compression", "fast"],
     'Error: flag "compression": value "fast" was not in the valid set (on, off, gzip, gzip-1, gzip-9, '
     "lz4, lzjb, zle, zstd, " + ", ".join(f"zstd-{i}" for i in range(1, 20)) + ", zstd-fast, "
     + ", ".join(f"zstd-fast-{i}" for i in [*range(1, 11), *range(20, 101, 10), 500, 1000]) + ")\n"),
])
def test_refused_before_anything_is_sent(qsim, sim, args, message):
    r = qsim("dataset", *args)
    assert (r.returncode, r.stdout) == (1, ""), r
    usage = f"Usage:\n  quarrix_ctl dataset {args[0]} <dataset>... [flags]\n"
    assert r.stderr.startswith(f"Error: {message}\n{usage}"), r.stderr
    assert received(sim) == []


# ----- delete -----------------------------------------------------------------

@pytest.mark.parametrize("args, queried, method, sent", [
    (["delete", "tank/media"], False, "pool.dataset.delete", ["tank/media", {}]),
    (["rm", "-r", "-f", "tank/data"], True, "pool.dataset.delete", ["tank/data", {"recursive": True, "force": True}]),
    (["delete", "-r", "--no-smart-timeout", "tank/data"], False, "pool.dataset.delete",
     ["tank/data", {"recursive": True}]),
    (["delete", "--no-smart-timeout=false", "tank/media"], False, "pool.dataset.delete", ["tank/media", {}]),
    (["delete", "-r", "tank/data", "tank/media"], True, "core.bulk",
     ["pool.dataset.delete", [["tank/data", {"recursive": True}], ["tank/media", {"recursive": True}]]]),
], ids=["one", "recursive", "no-smart-timeout", "smart-timeout-spelled-out", "several"])
def test_delete(qsim, sim, args, queried, method, sent):
    ok(qsim("dataset", *args))
    assert received(sim) == (["pool.dataset.query"] if queried else []) + [method]
    assert params(sim, method) == [sent]
    if queried:
        filters, extra = query_of(sim)
        assert filters == [["name", "in", [a for a in args if a.startswith("tank")]]]
        assert (extra["retrieve_children"], extra["properties"]) == (True, [])
    assert not {a for a in args if a.startswith("tank")} & datasets(sim).keys()


# ----- list -------------------------------------------------------------------

@pytest.mark.parametrize("args, filters, children, user, properties, stdout", [
    ([], [], True, False, [], NAMES_TABLE),
    (["tank/data"], [["name", "in", ["tank/data"]]], False, False, [],
     "   name    \n-----------\n tank/data \n"),
    (["tank", "-o", "name,type"], [["pool", "in", ["tank"]]], False, False, ["name", "type"],
     "           name           |    type    \n"
     "--------------------------+------------\n"
     + "".join(f" {n:<24} | {t:<10} \n" for n, t in [
         ("tank", "filesystem"), ("tank/data", "filesystem"), ("tank/data/projects", "filesystem"),
         ("tank/data/projects/alpha", "filesystem"), ("tank/media", "filesystem"),
         ("tank/vols", "filesystem"), ("tank/vols/vm1", "volume")])),
    (["-r", "tank/vols/", "-o", "name,type,volsize"], [["name", "in", ["tank/vols"]]], True, False,
     ["name", "type", "volsize"],
     "     name      |    type    | volsize \n"
     "---------------+------------+---------\n"
     " tank/vols     | filesystem |         \n"
     " tank/vols/vm1 | volume     | 10G     \n"),
    (["-o", "used,org.quarrix:owner", "tank/data"], [["name", "in", ["tank/data"]]], False, True,
     ["used", "org.quarrix:owner"],
     " used | org.quarrix:owner \n------+-------------------\n 7.5G | alice             \n"),
    (["-u", "tank/data"], [["name", "in", ["tank/data"]]], False, True, [],
     "   name    \n-----------\n tank/data \n"),
], ids=["all", "dataset", "pool", "recursive", "user-column", "user-switch"])
def test_list_query_and_table(qsim, sim, args, filters, children, user, properties, stdout):
    ok(qsim("dataset", "list", *args), stdout)
    got_filters, extra = query_of(sim)
    assert got_filters == filters
    assert (extra["retrieve_children"], extra["user_properties"], extra["properties"]) == \
        (children, user, properties)


@pytest.mark.parametrize("args, stdout", [
    (["-p", "-o", "name,used,quota", "tank/data/projects"],
     "        name        |    used    |    quota     \n"
     "--------------------+------------+--------------\n"
     " tank/data/projects | 2684354560 | 107374182400 \n"),
    (["-o", "name,used,quota,compression", "tank/data/projects"],
     "        name        | used | quota | compression \n"
     "--------------------+------+-------+-------------\n"
     " tank/data/projects | 2.5G | 100G  | lz4         \n"),
    (["-j", "-r", "-o", "name,compression,used", "tank/data/projects"],
     '{"datasets":{"tank/data/projects":{"compression":"lz4","name":"tank/data/projects","used":"2.5G"},'
     '"tank/data/projects/alpha":{"compression":"lz4","name":"tank/data/projects/alpha","used":"512M"}}}\n'),
    (["-c", "-o", "name,type,volblocksize", "-r", "tank/vols"],
     "tank/vols\tfilesystem\t-\ntank/vols/vm1\tvolume\t16k\n"),
    (["--format", "CSV", "-o", "name,sync", "tank/media"], "name\tsync\ntank/media\tstandard\n"),
    (["--format", "json", "tank/nope"], '{"datasets":{}}\n'),
    (["tank/nope"], ""),
], ids=["parsable", "values", "json", "compact", "csv", "json-empty", "table-empty"])
def test_list_formats(qsim, args, stdout):
    ok(qsim("dataset", "ls", *args), stdout)


def test_list_all_properties(qsim, sim):
    cells = harness.table_row_cells(qsim("dataset", "list", "-a", "tank/vols/vm1"))
    assert list(cells)[0] == "name" and list(cells)[1:] == sorted(list(cells)[1:])
    assert {k: cells[k] for k in ("name", "type", "volsize", "volblocksize", "sync")} == \
        {"name": "tank/vols/vm1", "type": "volume", "volsize": "10G", "volblocksize": "16k", "sync": "standard"}
    assert query_of(sim)[1]["properties"] is None


@pytest.mark.parametrize("args, stderr", [
    ([""], 'Error: Unrecognised namespec ""\n'),
    (["tank/data@"], 'Error: Unrecognised namespec "tank/data@"\n'),
    (["@s"], "Error: querying datasets based on shapshot is not yet supported\n"),
    (["tank/data", "tank/data@daily-2024-01-01"],
     "Error: querying datasets based on shapshot is not yet supported\n"),
    (["/mnt/tank/data"], "Error: querying datasets based on mount point is not yet supported\n"),
    (["5"], "Error: querying datasets based on mount point is not yet supported\n"),
    (["-j", "-c"], "Error: --json and --no_headers cannot be used together\n"),
    (["--format", "yaml"],
     'Error: Error: flag "format": value "yaml" was not in the valid set (csv, json, table, compact)\n\n'),
])
def test_list_refusals(qsim, sim, args, stderr):
    failed(qsim("dataset", "list", *args), stderr)
    assert received(sim) == []


# ----- rename and promote -----------------------------------------------------

def shares(sim):
    return {s["id"]: s["path"] for s in sim.get_state()["nfs"]}


@pytest.mark.parametrize("args, stdout, nfs_calls, paths", [
    (["rename", "-s", "tank/data", "tank/d2"], "", ["sharing.nfs.query", "sharing.nfs.update"],
     {1: "/mnt/tank/d2", 2: "/mnt/tank/media"}),
    (["mv", "--update-shares", "tank/data/projects", "tank/projects"],
     "INFO: this dataset did not appear to have a share\n", ["sharing.nfs.query"],
     {1: "/mnt/tank/data", 2: "/mnt/tank/media"}),
    (["mv", "tank/data", "tank/d2"], "", [], {1: "/mnt/tank/data", 2: "/mnt/tank/media"}),
    (["mv", "-s", "tank/data@daily-2024-01-01", "tank/data@first"], "", [],
     {1: "/mnt/tank/data", 2: "/mnt/tank/media"}),
], ids=["with-share", "without-share", "no-switch", "snapshot"])
def test_rename(qsim, sim, args, stdout, nfs_calls, paths):
    ok(qsim("dataset", *args), stdout)
    old, new = args[-2:]
    assert params(sim, "zfs.dataset.rename") == [[old, {"new_name": new}]]
    assert received(sim) == ["zfs.dataset.rename"] + nfs_calls
    if nfs_calls:
        assert params(sim, "sharing.nfs.query") == [[[["path", "in", ["/mnt/" + old]]]]]
    if "sharing.nfs.update" in nfs_calls:
        assert params(sim, "sharing.nfs.update") == [[1, {"path": "/mnt/" + new}]]
    assert shares(sim) == paths
    if "@" not in old:
        assert new in datasets(sim) and old not in datasets(sim)


def test_rename_whose_share_update_fails_keeps_the_new_name(qsim, sim):
    sim.add_fault("sharing.nfs.update", "error", errname="EPERM", reason_text="[EPERM] share is locked")
    r = qsim("dataset", "rename", "-s", "tank/media", "tank/m2")
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.startswith("Error: \n\nError ") and r.stderr.endswith("[EPERM] share is locked\n"), r
    assert "tank/m2" in datasets(sim)
    assert shares(sim)[2] == "/mnt/tank/media"


def test_promote(qsim, sim):
    fixture = copy.deepcopy(DEFAULT_FIXTURE)
    fixture["datasets"].append({"name": "tank/clone", "origin": "tank/data@daily-2024-01-02"})
    sim.set_state(fixture)
    ok(qsim("dataset", "promote", "tank/clone"))
    assert received(sim) == ["pool.dataset.promote"]
    assert params(sim, "pool.dataset.promote") == [["tank/clone"]]
    assert "origin" not in datasets(sim)["tank/clone"]
    assert datasets(sim)["tank/data"]["origin"] == "tank/clone@daily-2024-01-02"


# ----- debug output -----------------------------------------------------------

@pytest.mark.parametrize("args, first_line, raw_results, empty_lines", [
    (["dataset", "update", "tank/data", "--comments", "x"], '["tank/data",{"comments":"x"}]', 1, 0),
    (["dataset", "rename", "-s", "tank/data", "tank/d2"], '["tank/data",{"new_name":"tank/d2"}]', 2, 0),
    (["dataset", "rm", "tank/media"], '["tank/media",{}]', 1, 0),
    (["dataset", "rm", "tank/media", "tank/data/projects/alpha"],
     '["pool.dataset.delete",[["tank/media",{}],["tank/data/projects/alpha",{}]]]', 0, 1),
    (["dataset", "update", "tank/data", "tank/media", "--comments", "x"],
     '[[["name","in",["tank/data","tank/media"]]],{"extra":{"flat":false,"properties":[],'
     '"retrieve_children":false,"user_properties":false}}]', 0, 1),
], ids=["update", "rename", "delete", "bulk-delete", "bulk-update"])
def test_debug_prints_parameters_and_raw_answers(qsim, args, first_line, raw_results, empty_lines):
    r = qsim("--debug", *args)
    assert (r.returncode, r.stderr) == (0, ""), r
    lines = r.stdout.splitlines()
    assert lines[0] == first_line
    answers = [json.loads(line) for line in lines if line.startswith('{"jsonrpc"')]
    assert len(answers) == raw_results and all("result" in a for a in answers), r.stdout
    # A bulk job started without waiting has no answer yet: its line is empty.
    assert lines.count("") == empty_lines, r.stdout
