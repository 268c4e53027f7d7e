"""The share iscsi object commands (list, create, update, delete of targets,
extents, links, initiator groups, portals and credentials) against the
simulated server."""

import copy
import json

import pytest

from harness import failed, ok, params
from sim.state import DEFAULT_FIXTURE

GiB = 1 << 30


@pytest.fixture
def shared(sim):
    """Two volumes with targets, extents and links; a third extent without a link."""
    fixture = copy.deepcopy(DEFAULT_FIXTURE)
    for name in ("tank/vols/vm2", "tank/vols/vm3"):
        fixture["datasets"].append({"name": name, "type": "VOLUME", "volsize": GiB})
    group = [{"portal": 1, "initiator": 1, "auth": None, "authmethod": "NONE"}]
    fixture["iscsi"].update({
        "target": [{"id": 1, "name": "tank:vols:vm1", "alias": "tank/vols/vm1", "mode": "ISCSI", "groups": group},
                   {"id": 2, "name": "tank:vols:vm2", "alias": "tank/vols/vm2", "mode": "ISCSI", "groups": group}],
        "extent": [{"id": 1, "name": "e1", "type": "DISK", "disk": "zvol/tank/vols/vm1", "ro": False},
                   {"id": 2, "name": "e2", "type": "DISK", "disk": "zvol/tank/vols/vm2", "ro": False},
                   {"id": 3, "name": "e3", "type": "DISK", "disk": "zvol/tank/vols/vm3", "ro": False}],
        "targetextent": [{"id": 1, "target": 1, "lunid": 0, "extent": 1},
                         {"id": 2, "target": 2, "lunid": 0, "extent": 2},
                         {"id": 3, "target": 2, "lunid": 1, "extent": 3}],
        "auth": [{"id": 1, "tag": 1, "user": "u1", "secret": "secret-one-12"},
                 {"id": 2, "tag": 2, "user": "u2", "secret": "secret-two-12"}],
    })
    sim.set_state(fixture)


def objects(sim, kind):
    return sim.get_state()["iscsi"].get(kind, [])


def compact(result):
    """The rows of a compact listing as lists of cells."""
    assert (result.returncode, result.stderr) == (0, ""), result
    return [line.split("\t") for line in result.stdout.splitlines()]


# ----- list ---------------------------------------------------------------------

@pytest.mark.parametrize("terms, rows", [
    ([], [["1", "tank:vols:vm1", "tank/vols/vm1"], ["2", "tank:vols:vm2", "tank/vols/vm2"]]),
    (["tank:vols:vm2"], [["2", "tank:vols:vm2", "tank/vols/vm2"]]),
    (["tank/vols/vm1", "2"], [["1", "tank:vols:vm1", "tank/vols/vm1"], ["2", "tank:vols:vm2", "tank/vols/vm2"]]),
    (["nothing"], []),
])
def test_target_list_matches_terms_on_id_name_and_alias(qsim, shared, terms, rows):
    assert compact(qsim("share", "iscsi", "target", "list", "-c", *terms)) == rows


def test_target_list_table_shows_the_identifying_columns(qsim, shared):
    r = qsim("share", "iscsi", "target", "ls", "tank/vols/vm1")
    assert r.returncode == 0, r
    assert [c.strip() for c in r.stdout.splitlines()[0].split("|")] == ["id", "name", "alias"]


def test_extent_list_matches_disks_without_their_prefix(qsim, shared):
    assert compact(qsim("share", "iscsi", "extent", "list", "-c", "tank/vols/vm3")) == [
        ["3", "e3", "zvol/tank/vols/vm3"]]
    assert compact(qsim("share", "iscsi", "extent", "list", "-c", "-o", "name,ro", "zvol/tank/vols/vm1")) == [
        ["e1", "false"]]


@pytest.mark.parametrize("terms, links", [
    ([], {"1": ("tank:vols:vm1", "e1"), "2": ("tank:vols:vm2", "e2"), "3": ("tank:vols:vm2", "e3")}),
    # Matched by the target: both links of target 2 with both names.
    (["tank/vols/vm2"], {"2": ("tank:vols:vm2", "e2"), "3": ("tank:vols:vm2", "e3")}),
    # Matched by the extent only: the target's name is looked up.
    (["e3"], {"3": ("tank:vols:vm2", "e3")}),
])
def test_targetextent_list_joins_the_names_of_both_ends(qsim, shared, terms, links):
    r = qsim("share", "iscsi", "targetextent", "list", "-j", *terms)
    assert r.returncode == 0, r
    listed = json.loads(r.stdout)["targetextents"]
    assert {i: (l["target_name"], l["extent_name"]) for i, l in listed.items()} == links


# ----- create -------------------------------------------------------------------

@pytest.mark.parametrize("kind, args, sent", [
    ("target", ["--name", "t1", "--alias", "tank/a"], {"name": "t1", "alias": "tank/a"}),
    ("target", ["--name", "t1", "--alias", "tank/a", "--mode", "fc"], {"name": "t1", "alias": "tank/a", "mode": "FC"}),
    ("target", ["--name", "t1", "--alias", "tank/a", "--groups", '[{"portal":1}]', "--auth-networks",
                '["10.0.0.0/8"]'],
     {"name": "t1", "alias": "tank/a", "groups": [{"portal": 1}], "auth_networks": ["10.0.0.0/8"]}),
    ("extent", ["--name", "e9", "--disk", "tank/vols/vm1", "--blocksize", "4096", "--rpm", "7200"],
     {"name": "e9", "disk": "zvol/tank/vols/vm1", "blocksize": 4096, "rpm": 7200}),
    ("extent", ["--name", "e9", "--disk", "zvol/tank/vols/vm1@base", "--ro"],
     {"name": "e9", "disk": "zvol/tank/vols/vm1@base", "ro": True}),
    ("portal", ["--match-host", "--comment", "mine"], {"listen": [{"ip": "127.0.0.1", "port": 3260}], "comment": "mine"}),
    ("portal", ["--listen", "10.0.0.5:3262"], {"listen": [{"ip": "10.0.0.5", "port": 3262}]}),
    ("initiator", ["--comment", "lab"], {"comment": "lab"}),
    ("auth", ["--tag", "3", "--user", "u3", "--secret", "secret-three", "--discovery-auth", "chap"],
     {"tag": 3, "user": "u3", "secret": "secret-three", "discovery_auth": "CHAP"}),
], ids=["target", "mode", "lists", "extent-numbers", "snapshot", "match-host", "listen", "initiator", "auth"])
def test_create_sends_the_given_options(qsim, sim, kind, args, sent):
    if kind == "portal":  # the server's own address is taken by the default portal
        fixture = copy.deepcopy(DEFAULT_FIXTURE)
        fixture["iscsi"]["portal"] = []
        sim.set_state(fixture)
    ok(qsim("share", "iscsi", kind, "create", *args))
    assert params(sim, f"iscsi.{kind}.create") == [[sent]]


@pytest.mark.parametrize("kind, args, stderr", [
    ("target", ["--name", "t1"], "Error: An iSCSI target also requires these attributes to be set on creation: [alias]\n"),
    ("auth", ["--user", "u"], "Error: An iSCSI auth also requires these attributes to be set on creation: [tag secret]\n"),
])
def test_create_without_required_keys_sends_nothing(qsim, sim, kind, args, stderr):
    failed(qsim("share", "iscsi", kind, "create", *args), stderr)
    assert params(sim, f"iscsi.{kind}.create") == []


@pytest.mark.parametrize("args, first", [
    (["--name", "t1", "--alias", "a", "--mode", "xx"], "Error: Could not find value xx in enum mode [iscsi fc both]\n"),
    (["--name", "t1", "--alias", "a", "--groups", "[{"], "Error: The value of groups is not JSON"),
])
def test_bad_values_fail_with_usage_before_any_call(qsim, sim, args, first):
    r = qsim("share", "iscsi", "target", "create", *args)
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.startswith(first) and "Usage:" in r.stderr, r.stderr
    assert params(sim, "iscsi.target.create") == []


def test_debug_output_masks_credentials_secrets(qsim, sim, shared):
    r = qsim("--debug", "share", "iscsi", "auth", "create", "--tag", "3", "--user", "u3", "--secret", "secret-three")
    assert r.returncode == 0, r
    assert "iscsi.auth.create\n" in r.stdout and '"secret":"********"' in r.stdout, r.stdout
    assert "secret-three" not in r.stdout + r.stderr
    assert params(sim, "iscsi.auth.create") == [[{"tag": 3, "user": "u3", "secret": "secret-three"}]]


# ----- update -------------------------------------------------------------------

def test_update_with_an_id_sends_it_unchecked(qsim, sim, shared):
    ok(qsim("share", "iscsi", "extent", "update", "--id", "2", "--comment", "x"))
    assert params(sim, "iscsi.extent.update") == [[2, {"comment": "x"}]]
    assert params(sim, "iscsi.extent.query") == []


def test_update_without_an_id_searches_by_the_identifying_options(qsim, sim, shared):
    ok(qsim("share", "iscsi", "extent", "update", "--name", "e2", "--comment", "x"))
    assert params(sim, "iscsi.extent.query") == [[[["name", "=", "e2"]], {}]]
    assert params(sim, "iscsi.extent.update") == [[2, {"name": "e2", "comment": "x"}]]
    assert [e.get("comment") for e in objects(sim, "extent")] == [None, "x", None]


def test_update_with_only_identifying_options_changes_nothing(qsim, sim, shared):
    ok(qsim("share", "iscsi", "extent", "update", "--name", "e3", "--disk", "tank/vols/vm3"),
       "Only identifiable parameters for the extent were specified,\n"
       "and no id was provided, therefore no change would take place.\n"
       "The id for this extent is 3\nExiting.\n")
    assert params(sim, "iscsi.extent.query") == [[[["name", "=", "e3"], ["disk", "=", "zvol/tank/vols/vm3"]], {}]]
    assert params(sim, "iscsi.extent.update") == []


def test_update_search_errors(qsim, sim, shared):
    failed(qsim("share", "iscsi", "extent", "update", "--name", "nope", "--comment", "x"),
           "Error: \nNo matches for this extent were found\n")
    r = qsim("share", "iscsi", "auth", "update", "--peeruser", "p")
    assert (r.returncode, r.stdout) == (1, ""), r
    lines = r.stderr.splitlines()
    assert lines[:2] == ["Error: ", "2 matches for this auth were found:"]
    # The table names the candidates; their secrets stay out of it.
    assert [l.split("\t") for l in lines[2:] if l] == [["1", "1", "u1"], ["2", "2", "u2"]]
    assert "secret-" not in r.stderr
    assert params(sim, "iscsi.auth.update") == []


# ----- delete -------------------------------------------------------------------

@pytest.mark.parametrize("terms, out, left", [
    (["1", "2"], "Deleted 2 auths\n", []),
    (["u2"], "Deleted 1 auths\n", ["u1"]),
    (["nobody"], "Deleted 0 auths\n", ["u1", "u2"]),
])
def test_delete_removes_what_the_terms_match(qsim, sim, shared, terms, out, left):
    ok(qsim("share", "iscsi", "auth", "delete", *terms), out)
    assert [a["user"] for a in objects(sim, "auth")] == left
    bulk = [p for p in params(sim, "core.bulk")]
    assert bulk == ([["iscsi.auth.delete", [[1], [2]]]] if len(terms) == 2 and terms[0] == "1" else [])


def test_delete_without_terms_deletes_nothing(qsim, sim, shared):
    r = qsim("share", "iscsi", "auth", "delete")
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.startswith(
        "Error: Nothing to delete: name the auths to delete by id or search term\nUsage:"), r
    assert [a["user"] for a in objects(sim, "auth")] == ["u1", "u2"]
    assert sim.requests() == []


def test_delete_of_a_target_by_its_alias(qsim, sim, shared):
    ok(qsim("share", "iscsi", "target", "rm", "tank/vols/vm1"), "Deleted 1 targets\n")
    assert params(sim, "iscsi.target.delete") == [[1]]
    assert [t["alias"] for t in objects(sim, "target")] == ["tank/vols/vm2"]


# ----- each kind from creation to deletion --------------------------------------

@pytest.fixture
def one_target_and_extent(sim):
    fixture = copy.deepcopy(DEFAULT_FIXTURE)
    fixture["datasets"].append({"name": "tank/vols/vm2", "type": "VOLUME", "volsize": GiB})
    fixture["iscsi"].update({
        "target": [{"id": 1, "name": "t1", "alias": "tank/vols/vm2", "mode": "ISCSI", "groups": []}],
        "extent": [{"id": 1, "name": "e1", "type": "DISK", "disk": "zvol/tank/vols/vm2", "ro": False}],
    })
    sim.set_state(fixture)


@pytest.mark.parametrize("kind, create, term, update, changed, delete", [
    ("target", ["--name", "t9", "--alias", "tank/t9"], "t9", ["--mode", "both"], {"mode": "BOTH"}, "t9"),
    ("extent", ["--name", "e9", "--disk", "tank/vols/vm1"], "e9", ["--comment", "c"], {"comment": "c"}, "e9"),
    ("targetextent", ["--target", "t1", "--extent", "1"], "t1", ["--lunid", "2"], {"lunid": 2}, None),
    ("initiator", ["--comment", "lab", "--initiators", "iqn.2000-01.x:a"], "lab", ["--comment", "lab2"],
     {"comment": "lab2", "initiators": ["iqn.2000-01.x:a"]}, "lab2"),
    ("portal", ["--listen", "10.0.0.9", "--comment", "p9"], "10.0.0.9:3260", ["--comment", "p10"],
     {"comment": "p10", "listen": [{"ip": "10.0.0.9", "port": 3260}]}, "p10"),
    ("auth", ["--tag", "5", "--user", "u5", "--secret", "s5-secret-xx"], "u5",
     ["--peeruser", "pu", "--peersecret", "pu-secret-xxx"], {"peeruser": "pu"}, "u5"),
])
def test_each_kind_from_creation_to_deletion(qsim, sim, one_target_and_extent, kind, create, term, update, changed,
                                             delete):
    before = objects(sim, kind)
    ok(qsim("share", "iscsi", kind, "create", *create))
    made = [o for o in objects(sim, kind) if o not in before]
    assert len(made) == 1
    oid = made[0]["id"]
    listed = compact(qsim("share", "iscsi", kind, "list", "-c", "-o", "id", term))
    assert listed == [[str(oid)]]

    ok(qsim("share", "iscsi", kind, "update", "--id", str(oid), *update))
    now = next(o for o in objects(sim, kind) if o["id"] == oid)
    assert {k: now[k] for k in changed} == changed

    ok(qsim("share", "iscsi", kind, "delete", delete or str(oid)), f"Deleted 1 {kind}s\n")
    assert objects(sim, kind) == before
