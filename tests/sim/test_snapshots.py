"""Snapshots as a client sees them: the filters it sends, creation order, and the changes."""

import pytest

from test_stores import calls, errname, names, result

ALL = {"extra": {"flat": False, "properties": ["createtxg"], "retrieve_children": False,
                 "user_properties": False}}


def query(server, filters, options=ALL):
    return [s["id"] for s in result(server, "zfs.snapshot.query", [filters, options])]


@pytest.mark.parametrize("filters,expected", [
    ([["name", "in", ["tank/data@daily-2024-01-02"]]], ["tank/data@daily-2024-01-02"]),
    ([["snapshot_name", "in", ["daily-2024-01-01"]]],
     ["tank/data@daily-2024-01-01", "tank/data/projects@daily-2024-01-01"]),
    ([["dataset", "in", ["tank/data"]]],
     ["tank/data@daily-2024-01-01", "tank/data@daily-2024-01-02"]),
    ([["OR", [["dataset", "=", "tank/data"], ["dataset", "^", "tank/data/"]]]],
     ["tank/data@daily-2024-01-01", "tank/data@daily-2024-01-02",
      "tank/data/projects@daily-2024-01-01"]),
    ([["pool", "in", ["tank"]]],
     ["tank/data@daily-2024-01-01", "tank/data@daily-2024-01-02",
      "tank/data/projects@daily-2024-01-01", "tank/vols/vm1@base"]),
    ([["OR", [["name", "in", ["tank/vols/vm1@base"]], ["snapshot_name", "in", ["daily-2024-01-02"]]]]],
     ["tank/data@daily-2024-01-02", "tank/vols/vm1@base"]),
    ([["pool", "in", ["other"]]], []),
])
def test_filters_the_client_builds(server, filters, expected):
    assert query(server, filters) == expected


def test_requested_properties_and_createtxg(server):
    (snap,) = result(server, "zfs.snapshot.query", [[["name", "in", ["tank/vols/vm1@base"]]], ALL])
    assert set(snap["properties"]) == {"createtxg"}
    assert snap["properties"]["createtxg"]["parsed"] == int(snap["createtxg"])
    (full,) = result(server, "zfs.snapshot.query", [[["name", "in", ["tank/vols/vm1@base"]]],
                                                    {"extra": {"properties": None}}])
    assert {"createtxg", "used", "referenced", "creation"} <= set(full["properties"])


def test_create_recursive_with_exclude_and_properties(server):
    made = result(server, "zfs.snapshot.create", [{
        "dataset": "tank/data", "name": "s1", "recursive": True,
        "exclude": ["tank/data/projects/alpha"],
        "properties": {"org.quarrix:tag": "weekly", "copies": 2, "atime": True}}])
    assert made["id"] == "tank/data@s1"
    assert made["properties"]["org.quarrix:tag"]["value"] == "weekly"
    assert made["properties"]["copies"]["value"] == "2"
    assert made["properties"]["atime"]["value"] == "true"
    snaps = names(server, "snapshots")
    assert {"tank/data@s1", "tank/data/projects@s1"} <= set(snaps)
    assert "tank/data/projects/alpha@s1" not in snaps
    later = result(server, "zfs.snapshot.create", [{"dataset": "tank/data", "name": "s2",
                                                   "recursive": False, "properties": {}}])
    assert int(later["createtxg"]) > int(made["createtxg"])
    assert query(server, [["dataset", "in", ["tank/data"]]])[-2:] == ["tank/data@s1", "tank/data@s2"]


@pytest.mark.parametrize("options,answers,left", [
    # Newer snapshots refuse a plain rollback; recursive destroys them.
    ({}, ["EINVAL"], {"tank/data@daily-2024-01-01", "tank/data@daily-2024-01-02"}),
    ({"recursive": True}, [None], {"tank/data@daily-2024-01-01"}),
    # A clone of a newer snapshot needs recursive_clones, which also destroys the clone.
    ({"recursive": True, "clone": True}, ["EBUSY"],
     {"tank/data@daily-2024-01-01", "tank/data@daily-2024-01-02"}),
    ({"recursive_clones": True, "clone": True}, [None], {"tank/data@daily-2024-01-01"}),
])
def test_rollback(server, options, answers, left):
    options = dict(options)
    if options.pop("clone", False):
        result(server, "zfs.snapshot.clone", [{"snapshot": "tank/data@daily-2024-01-02",
                                               "dataset_dst": "tank/clone"}])
    got = calls(server, ("zfs.snapshot.rollback", ["tank/data@daily-2024-01-01", options]))
    assert [errname(a) for a in got] == answers
    assert {s for s in names(server, "snapshots") if s.startswith("tank/data@")} == left
    clone_left = "tank/clone" in names(server)
    assert clone_left == (answers == ["EBUSY"])


def test_recursive_rollback_needs_the_snapshot_in_every_child(server):
    (answer,) = calls(server, ("zfs.snapshot.rollback", ["tank/data@daily-2024-01-02",
                                                         {"recursive_rollback": True}]))
    assert errname(answer) == "ENOENT"


def test_clone_is_a_new_dataset_of_the_snapshots_kind(server):
    answers = calls(server,
                    ("zfs.snapshot.clone", [{"snapshot": "tank/vols/vm1@base",
                                             "dataset_dst": "tank/vols/vm1-clone"}]),
                    ("zfs.snapshot.clone", [{"snapshot": "tank/data@daily-2024-01-01",
                                             "dataset_dst": "tank/vols/vm1/x"}]),
                    ("zfs.snapshot.clone", [{"snapshot": "tank/data@daily-2024-01-01",
                                             "dataset_dst": "tank/media"}]))
    assert [errname(a) for a in answers] == [None, "EINVAL", "EEXIST"]
    (clone,) = result(server, "pool.dataset.query", [[["id", "=", "tank/vols/vm1-clone"]], {}])
    assert clone["type"] == "VOLUME" and clone["origin"]["value"] == "tank/vols/vm1@base"


def test_deferred_delete_waits_for_the_last_clone(server):
    result(server, "zfs.snapshot.clone", [{"snapshot": "tank/data@daily-2024-01-01",
                                           "dataset_dst": "tank/clone"}])
    answers = calls(server,
                    ("zfs.snapshot.delete", ["tank/data@daily-2024-01-01", {}]),
                    ("zfs.snapshot.delete", ["tank/data@daily-2024-01-01", {"defer": True}]))
    assert [errname(a) for a in answers] == ["EBUSY", None]
    (snap,) = result(server, "zfs.snapshot.query", [[["id", "=", "tank/data@daily-2024-01-01"]], {}])
    assert snap["defer_destroy"] is True
    result(server, "pool.dataset.delete", ["tank/clone", {}])
    assert "tank/data@daily-2024-01-01" not in names(server, "snapshots")


def test_recursive_delete_takes_the_same_name_below(server):
    assert result(server, "zfs.snapshot.delete", ["tank/data@daily-2024-01-01",
                                                  {"recursive": True}]) is True
    snaps = names(server, "snapshots")
    assert not any(s.endswith("@daily-2024-01-01") for s in snaps)
    assert "tank/data@daily-2024-01-02" in snaps


@pytest.mark.parametrize("new,expected", [
    ("tank/data@renamed", None),
    ("tank/media@renamed", "EINVAL"),
    ("tank/data@daily-2024-01-02", "EEXIST"),
    ("tank/data@bad name", "EINVAL"),
])
def test_rename_stays_within_the_dataset(server, new, expected):
    (answer,) = calls(server, ("zfs.snapshot.rename", ["tank/data@daily-2024-01-01", new]))
    assert errname(answer) == expected
    if expected is None:
        assert query(server, [["dataset", "in", ["tank/data"]]]) == [
            "tank/data@renamed", "tank/data@daily-2024-01-02"]


def test_a_held_snapshot_is_kept_until_it_is_released(server):
    """Hold (recursively) keeps snapshots from deletion and from a rollback past them; release frees them."""
    assert result(server, "pool.snapshot.hold", ["tank/data@daily-2024-01-01", {"recursive": True}]) is None
    held = {s["name"]: s.get("holds") for s in server.get_state()["snapshots"]}
    assert held["tank/data@daily-2024-01-01"] == ["quarrix"]
    assert held["tank/data/projects@daily-2024-01-01"] == ["quarrix"]
    assert held["tank/data@daily-2024-01-02"] is None
    (shown,) = result(server, "zfs.snapshot.query", [[["name", "in", ["tank/data@daily-2024-01-01"]]], {}])
    assert shown["holds"] == {"quarrix": 1}
    refused = calls(server,
                    ("zfs.snapshot.delete", ["tank/data/projects@daily-2024-01-01", {}]),
                    ("zfs.snapshot.delete", ["tank/data@daily-2024-01-01", {"recursive": True}]),
                    ("pool.snapshot.release", ["tank/data/projects@daily-2024-01-01", {}]),
                    ("zfs.snapshot.delete", ["tank/data/projects@daily-2024-01-01", {}]),
                    ("pool.snapshot.hold", ["tank/data@daily-2024-01-02", {}]),
                    ("zfs.snapshot.rollback", ["tank/data@daily-2024-01-01", {"recursive": True}]),
                    ("pool.snapshot.hold", ["tank/data@nope", {}]),
                    ("pool.snapshot.release", ["tank/data@daily-2024-01-01", {"recursive": "yes"}]))
    assert [errname(a) for a in refused] == ["EBUSY", "EBUSY", None, None, None, "EBUSY", "ENOENT", "EINVAL"]
    assert "tank/data/projects@daily-2024-01-01" not in names(server, "snapshots")
