"""iSCSI objects as the share commands drive them: bulk creations, lookups, deletes."""

import asyncio

import pytest

from sim.testing import RpcClient
from test_stores import calls, errname, result


def bulk(server, method, lists):
    """Run one core.bulk job to its end; return its job record."""
    async def body():
        c = await RpcClient.connect(server.url, cafile=server.cert_file)
        await c.login(server.api_key)
        await c.result("core.subscribe", ["core.get_jobs"])
        fields = await c.job_end(await c.result("core.bulk", [method, lists]))
        await c.close()
        return fields
    return asyncio.run(body())


def name_of(volume):
    return volume.replace("/", ":").replace("@", ":")


def share(server, *volumes):
    """What a share creation does: targets, extents and links for each volume."""
    existing = {t["alias"]: t["id"] for t in result(server, "iscsi.target.query", [
        [["alias", "in", list(volumes)]], {"extra": {"properties": None}}])}
    group = [{"portal": 1, "initiator": 1}]
    updates = [[existing[v], {"name": name_of(v), "alias": v, "groups": group}]
               for v in volumes if v in existing]
    creates = [[{"name": name_of(v), "alias": v, "groups": group}]
               for v in volumes if v not in existing]
    records = []
    for method, lists in (("iscsi.target.update", updates), ("iscsi.target.create", creates)):
        if lists:
            records.append(bulk(server, method, lists))
    extents = {e["disk"] for e in result(server, "iscsi.extent.query", [[], {}])}
    made = [[{"name": name_of(v), "disk": f"zvol/{v}", "ro": "@" in v}]
            for v in volumes if f"zvol/{v}" not in extents]
    if made:
        records.append(bulk(server, "iscsi.extent.create", made))
    targets = {t["alias"]: t["id"] for t in result(server, "iscsi.target.query", [[], {}])}
    extents = {e["disk"]: e["id"] for e in result(server, "iscsi.extent.query", [[], {}])}
    linked = {(l["target"], l["extent"]) for l in result(server, "iscsi.targetextent.query",
                                                         [[], {}])}
    links = [[{"target": targets[v], "lunid": 0, "extent": extents[f"zvol/{v}"]}]
             for v in volumes if (targets[v], extents[f"zvol/{v}"]) not in linked]
    if links:
        records.append(bulk(server, "iscsi.targetextent.create", links))
    return records


@pytest.fixture
def volumes(server):
    for name in ("tank/vols/vm2", "tank/vols/vm3"):
        result(server, "pool.dataset.create", [{"name": name, "type": "VOLUME",
                                                "volsize": 1 << 30}])
    return ["tank/vols/vm1", "tank/vols/vm2", "tank/vols/vm3", "tank/vols/vm1@base"]


def test_bulk_creations_answer_wrapped_objects(server, volumes):
    records = share(server, *volumes)
    assert [r["method"] for r in records] == ["core.bulk"] * 3
    targets = records[0]["result"]
    assert [set(item) for item in targets] == [{"job_id", "result", "error"}] * 4
    assert [item["result"]["alias"] for item in targets] == volumes
    assert all(item["error"] is None and item["job_id"] is None for item in targets)
    extents = records[1]["result"]
    assert [item["result"]["disk"] for item in extents] == [f"zvol/{v}" for v in volumes]
    assert [item["result"]["ro"] for item in extents] == [False, False, False, True]
    assert len(records[2]["result"]) == 4


def test_sharing_twice_updates_and_duplicates_nothing(server, volumes):
    share(server, *volumes)
    before = server.get_state()["iscsi"]
    records = share(server, *volumes)
    assert [r["arguments"][0] for r in records] == ["iscsi.target.update"]
    assert all(item["error"] is None for item in records[0]["result"])
    after = server.get_state()["iscsi"]
    assert {k: len(v) for k, v in after.items()} == {k: len(v) for k, v in before.items()}


def test_a_refused_entry_fails_alone(server):
    record = bulk(server, "iscsi.target.create", [
        [{"name": "t1", "alias": "tank/a"}], [{"name": "t1", "alias": "tank/b"}],
        [{"name": "t2", "alias": "tank/c"}]])
    assert record["state"] == "SUCCESS"
    assert [i["error"] is None for i in record["result"]] == [True, False, True]
    assert record["result"][1]["error"].startswith("[EEXIST] ")
    assert record["result"][1]["result"] is None


# Each row runs after the rows before it, on one server.
UNIQUE_ROWS = [
    ("iscsi.target.create", [{"name": "tank:vols:vm1", "alias": "x"}], None),
    ("iscsi.target.create", [{"name": "tank:vols:vm1", "alias": "y"}], "EEXIST"),
    ("iscsi.extent.create", [{"name": "tank:vols:vm1", "disk": "zvol/tank/vols/vm1"}], None),
    ("iscsi.extent.create", [{"name": "tank:vols:vm1", "disk": "zvol/tank/vols/vm1@base",
                              "ro": True}], "EEXIST"),
    ("iscsi.extent.create", [{"name": "snap", "disk": "zvol/tank/vols/vm1@base"}], "EINVAL"),
    ("iscsi.extent.create", [{"name": "f", "type": "FILE", "path": "/mnt/tank/data/f",
                              "filesize": "1G"}], None),
    ("iscsi.auth.create", [{"tag": 1, "user": "u", "secret": "s3cret-s3cret"}], None),
    ("iscsi.auth.create", [{"tag": 1, "user": "u", "secret": "other-secret"}], "EEXIST"),
    ("iscsi.auth.create", [{"tag": 2, "user": "u", "secret": "other-secret"}], None),
    ("iscsi.portal.create", [{"listen": [{"ip": "127.0.0.1"}]}], "EEXIST"),
    ("iscsi.portal.create", [{"listen": '[{"ip": "10.0.0.1", "port": 3261}]'}], None),
    ("iscsi.target.delete", [1, "yes", True], "EINVAL"),
    ("iscsi.target.delete", [1, True, True], None),
]


def test_names_are_unique_per_kind(server):
    answers = calls(server, *[(m, p) for m, p, _ in UNIQUE_ROWS])
    assert [errname(a) for a in answers] == [e for _, _, e in UNIQUE_ROWS]
    (file_extent,) = [e for e in server.get_state()["iscsi"]["extent"] if e["name"] == "f"]
    assert file_extent["filesize"] == 1 << 30


@pytest.mark.parametrize("params,extents_left", [
    ([1], ["tank:vols:vm1"]),
    ([1, True, False], ["tank:vols:vm1"]),
    ([1, True, True], []),
])
def test_target_delete_takes_its_links_and_optionally_its_extents(server, params, extents_left):
    share(server, "tank/vols/vm1")
    assert result(server, "iscsi.target.delete", params) is True
    iscsi = server.get_state()["iscsi"]
    assert iscsi["target"] == [] and iscsi["targetextent"] == []
    assert [e["name"] for e in iscsi["extent"]] == extents_left


def test_portal_and_initiator_lookups(server):
    listen = [{"ip": "127.0.0.1", "port": 3260}]
    found = result(server, "iscsi.portal.query", [[["listen", "=", listen]], {}])
    assert [p["id"] for p in found] == [1]
    assert result(server, "iscsi.portal.query", [[["id", "in", [1]]], {}])[0]["listen"] == listen
    assert result(server, "iscsi.initiator.query", [[["comment", "=", "lab"]], {}]) == []
    made = result(server, "iscsi.initiator.create", [{"comment": "lab"}])
    found = result(server, "iscsi.initiator.query", [[["comment", "=", "lab"]], {}])
    assert [i["id"] for i in found] == [made["id"]] == [2]
    blank = result(server, "iscsi.initiator.create", [{"comment": ""}])
    assert blank["comment"] == "" and blank["initiators"] == []


def test_service_and_base_name_for_the_initiator(server):
    (svc,) = result(server, "service.query", [[["service", "in", ["iscsitarget"]]], {}])
    assert svc["state"] == "STOPPED"
    assert result(server, "iscsi.global.config", [])["basename"].startswith("iqn.")
