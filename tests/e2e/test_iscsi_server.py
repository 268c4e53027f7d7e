"""share iscsi create against the simulated server: targets, extents and links
made once, found again on a second run, refused entries reported and a failed
link creation undone."""

import copy
import re

import pytest

import harness
from harness import failed, ok, params
from sim.state import DEFAULT_FIXTURE

GiB = 1 << 30
VOLUMES = ["tank/vols/vm1", "tank/vols/vm2", "tank/vols/vm3"]


def iscsi_methods(sim):
    """Every method the server received but the session's own, in order, a bulk job with its inner method."""
    return [f"core.bulk {r['params'][0]}" if r["method"] == "core.bulk" else r["method"]
            for r in sim.requests() if r["method"] not in harness.SESSION_METHODS]


def objects(sim, kind):
    return sim.get_state()["iscsi"].get(kind, [])


def shares(sim):
    """Each target's alias with its extent's disk and read-only flag, through the links."""
    state = sim.get_state()["iscsi"]
    targets = {t["id"]: t for t in state.get("target", [])}
    extents = {e["id"]: e for e in state.get("extent", [])}
    return sorted((targets[l["target"]]["alias"], extents[l["extent"]]["disk"], extents[l["extent"]]["ro"])
                  for l in state.get("targetextent", []))


@pytest.fixture
def volumes(sim):
    fixture = copy.deepcopy(DEFAULT_FIXTURE)
    for name in VOLUMES[1:]:
        fixture["datasets"].append({"name": name, "type": "VOLUME", "volsize": GiB})
    sim.set_state(fixture)


def test_create_makes_each_kind_in_one_bulk_job_and_a_second_run_only_updates(qsim, sim, volumes):
    out = "".join(f"created\t{v}\n" for v in VOLUMES)
    ok(qsim("share", "iscsi", "create", *VOLUMES), out)
    assert iscsi_methods(sim) == [
        "iscsi.target.query", "iscsi.portal.query", "iscsi.initiator.query",
        "core.bulk iscsi.target.create", "iscsi.extent.query",
        "core.bulk iscsi.extent.create", "iscsi.targetextent.query",
        "core.bulk iscsi.targetextent.create"]
    assert shares(sim) == [(v, f"zvol/{v}", False) for v in VOLUMES]
    targets = objects(sim, "target")
    assert sorted((t["name"], t["alias"]) for t in targets) == [
        ("tank:vols:vm1", "tank/vols/vm1"), ("tank:vols:vm2", "tank/vols/vm2"), ("tank:vols:vm3", "tank/vols/vm3")]
    assert all([(g["portal"], g["initiator"]) for g in t["groups"]] == [(1, 1)] for t in targets)
    assert sorted(e["name"] for e in objects(sim, "extent")) == ["tank:vols:vm1", "tank:vols:vm2", "tank:vols:vm3"]

    before = sim.get_state()["iscsi"]
    ok(qsim("share", "iscsi", "create", *VOLUMES, "-t", "Lab"), out)
    after = sim.get_state()["iscsi"]
    assert [len(after[k]) for k in ("target", "extent", "targetextent")] == [3, 3, 3]
    assert after["extent"] == before["extent"] and after["targetextent"] == before["targetextent"]
    assert sorted(t["name"] for t in after["target"]) == ["lab:tank:vols:vm1", "lab:tank:vols:vm2", "lab:tank:vols:vm3"]
    assert [m for m in iscsi_methods(sim) if "create" in m or "update" in m][-1] == "core.bulk iscsi.target.update"


@pytest.mark.parametrize("args, out", [
    (["--parsable"], "tank/vols/vm1\n"),
    ([], "created\ttank/vols/vm1\n"),
])
def test_single_volume_uses_plain_calls(qsim, sim, args, out):
    ok(qsim("share", "iscsi", "create", "tank/vols/vm1", *args), out)
    assert "core.bulk" not in " ".join(iscsi_methods(sim))
    assert params(sim, "iscsi.target.create") == [[{
        "name": "tank:vols:vm1", "alias": "tank/vols/vm1", "groups": [{"portal": 1, "initiator": 1}]}]]
    assert params(sim, "iscsi.targetextent.create") == [[{"target": 1, "lunid": 0, "extent": 1}]]


@pytest.mark.parametrize("args, ro", [
    (["tank/vols/vm1@base"], True),
    (["tank/vols/vm1", "--readonly"], True),
    (["tank/vols/vm1"], False),
])
def test_snapshots_and_readonly_get_read_only_extents(qsim, sim, args, ro):
    ok(qsim("share", "iscsi", "create", *args), f"created\t{args[0]}\n")
    assert shares(sim) == [(args[0], f"zvol/{args[0]}", ro)]


def test_a_refused_target_is_reported_after_the_shares_that_were_made(qsim, sim, volumes):
    r = qsim("share", "iscsi", "create", "tank/vols/vm1", "tank/vols/bad name", "tank/vols/vm2")
    assert r.returncode == 1, r
    assert r.stdout == "created\ttank/vols/vm1\ncreated\ttank/vols/vm2\n"
    assert r.stderr.startswith("Error: \n") and "is not a valid target name" in r.stderr, r
    assert r.stderr.count("\n") == 2, r.stderr
    assert shares(sim) == [("tank/vols/vm1", "zvol/tank/vols/vm1", False),
                           ("tank/vols/vm2", "zvol/tank/vols/vm2", False)]
    assert len(objects(sim, "extent")) == 2


@pytest.mark.parametrize("volumes_given", [["tank/vols/vm1"], VOLUMES], ids=["one", "several"])
def test_a_failed_link_creation_undoes_what_the_run_made(qsim, sim, volumes, volumes_given):
    # vm1 is shared already under the plain name; the run renames it and makes the others.
    ok(qsim("share", "iscsi", "create", "tank/vols/vm1"), "created\ttank/vols/vm1\n")
    state = sim.get_state()
    state["iscsi"]["targetextent"] = []
    sim.set_state(state)
    sim.add_fault("iscsi.targetextent.create", "error", count=1, errname="EFAULT", reason_text="link refused")
    r = qsim("share", "iscsi", "create", "-t", "lab", *volumes_given)
    assert (r.returncode, r.stdout) == (1, ""), r
    assert "link refused" in r.stderr, r
    harness.wait_for(lambda: len(objects(sim, "target")) == 1, what="the undo's deletions")
    assert [(t["name"], t["alias"]) for t in objects(sim, "target")] == [("lab:tank:vols:vm1", "tank/vols/vm1")]
    assert [e["disk"] for e in objects(sim, "extent")] == ["zvol/tank/vols/vm1"]


@pytest.mark.parametrize("datasets, stderr", [
    (["tank/a.b", "tank/a_b"], "Error: There are duplicates in the provided list of datasets\n"),
    (["tank/vols/vm1", "--portal", ""], "Error: \nPortal was not specified (use ':' for the default portal)\n"),
    (["", "tank/vols/vm1"], "Error: Cannot query based on empty alias\n"),
])
def test_bad_arguments_create_nothing(qsim, sim, datasets, stderr):
    failed(qsim("share", "iscsi", "create", *datasets), stderr)
    assert not [m for m in iscsi_methods(sim) if "create" in m]


def test_an_over_long_prefix_ends_the_process_before_any_call(qsim, sim):
    ok(qsim("share", "iscsi", "create", "-t", " " + "p" * 24 + " ", "tank/vols/vm1"), "created\ttank/vols/vm1\n")
    r = qsim("share", "iscsi", "create", "-t", "p" * 25, "tank/vols/vm1")
    assert (r.returncode, r.stdout) == (1, ""), r
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Target prefix exceeded maximum length of 24 "
                        r"\(was length 25\)\n", r.stderr), r.stderr
    assert len(objects(sim, "target")) == 1


def test_portal_and_initiator_are_found_or_created(qsim, sim):
    ok(qsim("share", "iscsi", "create", "tank/vols/vm1", "--portal", "10.0.0.9:3261", "--initiator", "lab"),
       "created\ttank/vols/vm1\n")
    portals = objects(sim, "portal")
    initiators = objects(sim, "initiator")
    assert [p["listen"] for p in portals][1:] == [[{"ip": "10.0.0.9", "port": 3261}]]
    assert [i["comment"] for i in initiators][1:] == ["lab"]
    group = objects(sim, "target")[0]["groups"][0]
    assert (group["portal"], group["initiator"]) == (portals[1]["id"], initiators[1]["id"])

    # A second run finds both; a bare address takes the default port.
    ok(qsim("share", "iscsi", "create", "tank/vols/vm1", "--portal", "10.0.0.9:3261", "--initiator", "lab"),
       "created\ttank/vols/vm1\n")
    ok(qsim("share", "iscsi", "create", "tank/vols/vm1", "--portal", "10.0.0.7", "--initiator", "2"),
       "created\ttank/vols/vm1\n")
    assert [p["listen"] for p in objects(sim, "portal")][1:] == [
        [{"ip": "10.0.0.9", "port": 3261}], [{"ip": "10.0.0.7", "port": 3260}]]
    assert len(objects(sim, "initiator")) == 2
    assert params(sim, "iscsi.portal.create") == [[{"listen": [{"ip": "10.0.0.9", "port": 3261}]}],
                                                  [{"listen": [{"ip": "10.0.0.7"}]}]]


def test_an_empty_initiator_takes_the_first_group_or_makes_a_blank_one(qsim, sim):
    fixture = copy.deepcopy(DEFAULT_FIXTURE)
    fixture["iscsi"]["initiator"] = []
    sim.set_state(fixture)
    ok(qsim("share", "iscsi", "create", "tank/vols/vm1", "--initiator", ""), "created\ttank/vols/vm1\n")
    ok(qsim("share", "iscsi", "create", "tank/vols/vm1"), "created\ttank/vols/vm1\n")
    assert [i["comment"] for i in objects(sim, "initiator")] == [""]
