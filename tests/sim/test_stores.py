"""What the object stores do with calls: changes, refusals and their errnames."""

import asyncio

import pytest

from sim.testing import RpcClient


def calls(server, *requests):
    """Run (method, params) calls in order on one logged-in connection."""
    async def body():
        c = await RpcClient.connect(server.url, cafile=server.cert_file)
        await c.login(server.api_key)
        out = [await c.call(m, p) for m, p in requests]
        await c.close()
        return out
    return asyncio.run(body())


def result(server, method, params):
    (answer,) = calls(server, (method, params))
    assert "error" not in answer, answer
    return answer["result"]


def errname(answer):
    return answer["error"]["data"]["errname"] if "error" in answer else None


def names(server, section="datasets"):
    return [d["name"] if "name" in d else d for d in server.get_state()[section]]


@pytest.mark.parametrize("method,params,expected", [
    ("pool.dataset.create", [{"name": "tank/data"}], "EEXIST"),
    ("pool.dataset.create", [{"name": "tank/a/b"}], "ENOENT"),
    ("pool.dataset.create", [{"name": "nopool/a"}], "ENOENT"),
    ("pool.dataset.create", [{"name": "tank/v", "type": "VOLUME"}], "EINVAL"),
    ("pool.dataset.create", [{"name": "tank/v", "type": "VOLUME", "volsize": 1000}], "EINVAL"),
    ("pool.dataset.create", [{"name": "tank/x", "compression": "BOGUS"}], "EINVAL"),
    ("pool.dataset.create", [{"name": "tank/x", "bogus_property": 1}], "EINVAL"),
    ("pool.dataset.create", [{"name": "tank/x", "managedby": ""}], "EINVAL"),
    ("pool.dataset.create", [{"name": "tank/x", "volsize": 1048576}], "EINVAL"),
    ("pool.dataset.create", [{"name": "tank/bad name"}], "EINVAL"),
    ("pool.dataset.create", [{"name": "tank/x", "user_properties": [{"key": "nocolon",
                                                                      "value": 1}]}], "EINVAL"),
    ("pool.dataset.update", ["tank/missing", {"sync": "ALWAYS"}], "ENOENT"),
    ("pool.dataset.update", ["tank/data", {"volblocksize": "16K"}], "EINVAL"),
    ("pool.dataset.update", ["tank/data", {"quota": -1}], "EINVAL"),
    ("pool.dataset.delete", ["tank/data", {}], "EBUSY"),
    ("pool.dataset.delete", ["tank", {}], "EINVAL"),
    ("pool.dataset.promote", ["tank/media"], "EINVAL"),
    ("zfs.dataset.rename", ["tank/media", {"new_name": "tank/data"}], "EEXIST"),
    ("zfs.dataset.rename", ["tank/media", {"new_name": "tank/nowhere/media"}], "ENOENT"),
    ("zfs.dataset.rename", ["tank/data", {"new_name": "tank/data/projects/x"}], "EINVAL"),
    ("zfs.snapshot.create", [{"dataset": "tank/data", "name": "daily-2024-01-01"}], "EEXIST"),
    ("zfs.snapshot.create", [{"dataset": "tank/none", "name": "s"}], "ENOENT"),
    ("zfs.snapshot.delete", ["tank/data@nope", {}], "ENOENT"),
    ("zfs.snapshot.rollback", ["tank/data@daily-2024-01-01", {}], "EINVAL"),
    ("zfs.snapshot.rename", ["tank/data@daily-2024-01-01", "tank/media@x"], "EINVAL"),
    ("zfs.snapshot.clone", [{"snapshot": "tank/data@nope", "dataset_dst": "tank/c"}], "ENOENT"),
    ("sharing.nfs.create", [{"path": "/mnt/tank/data"}], "EEXIST"),
    ("sharing.nfs.create", [{"path": "/mnt/tank/none"}], "ENOENT"),
    ("sharing.nfs.create", [{"path": "/mnt/tank/vols", "security": ["FOO"]}], "EINVAL"),
    ("sharing.nfs.create", [{"path": "/mnt/tank/vols", "networks": ["not a net"]}], "EINVAL"),
    ("sharing.nfs.update", [99, {"comment": "x"}], "ENOENT"),
    ("sharing.nfs.delete", [None], "ENOENT"),
    ("service.start", ["nosuch", {}], "ENOENT"),
    ("service.update", ["nfs", {"state": "RUNNING"}], "EINVAL"),
    ("iscsi.extent.create", [{"name": "e", "disk": "zvol/tank/data"}], "EINVAL"),
    ("iscsi.extent.create", [{"name": "e", "disk": "zvol/tank/none"}], "ENOENT"),
    ("iscsi.target.create", [{"name": "t", "groups": [{"portal": 9}]}], "EINVAL"),
    ("iscsi.target.create", [{"name": "Bad Name"}], "EINVAL"),
    ("iscsi.targetextent.create", [{"target": 5, "extent": 6, "lunid": 0}], "EINVAL"),
    ("iscsi.portal.create", [{"listen": [{"ip": "127.0.0.1", "port": 3260}]}], "EEXIST"),
    ("iscsi.portal.create", [{"listen": [{"ip": "not-an-ip"}]}], "EINVAL"),
    ("iscsi.portal.delete", [7], "ENOENT"),
    ("iscsi.auth.create", [{"tag": 1, "user": "u"}], "EINVAL"),
    ("replication.run_onetime", [{"direction": "PUSH", "transport": "LOCAL",
                                  "source_datasets": ["tank/data"], "target_dataset": "tank/b",
                                  "recursive": False, "retention_policy": "NONE"}], "EINVAL"),
])
def test_refusals(server, method, params, expected):
    before = server.get_state()
    (answer,) = calls(server, (method, params))
    assert errname(answer) == expected, answer
    assert server.get_state() == before


def test_dataset_create_update_and_inheritance(server):
    made = result(server, "pool.dataset.create", [{
        "name": "tank/data/new", "type": "FILESYSTEM", "compression": "GZIP-9",
        "quota": 10737418240, "user_properties": [{"key": "a:b", "value": 1},
                                                   {"key": "c:d", "value": True}]}])
    assert made["id"] == "tank/data/new" and made["pool"] == "tank"
    assert made["quota"]["value"] == "10G" and made["quota"]["parsed"] == 10737418240
    assert made["compression"]["source"] == "LOCAL"
    assert made["user_properties"]["a:b"]["value"] == "1"
    assert made["user_properties"]["c:d"]["value"] == "true"
    assert made["user_properties"]["org.quarrix:owner"]["source"] == "INHERITED"
    updated = result(server, "pool.dataset.update", ["tank/data/new",
                                                     {"compression": "INHERIT", "sync": "ALWAYS"}])
    assert updated["compression"]["source"] == "INHERITED"
    assert updated["sync"]["value"] == "ALWAYS"


def test_volume_and_ancestors(server):
    vol = result(server, "pool.dataset.create", [{
        "name": "tank/deep/er/vol", "type": "VOLUME", "volsize": 1073741824,
        "volblocksize": "16K", "create_ancestors": True}])
    assert vol["type"] == "VOLUME" and vol["mountpoint"] is None
    assert vol["volblocksize"]["value"] == "16K"
    assert vol["refreservation"]["parsed"] == 1073741824
    assert {"tank/deep", "tank/deep/er"} <= set(names(server))


def test_rename_moves_children_and_snapshots(server):
    assert result(server, "zfs.dataset.rename", ["tank/data", {"new_name": "tank/moved"}]) is None
    ds = names(server)
    assert "tank/data" not in ds
    assert {"tank/moved", "tank/moved/projects", "tank/moved/projects/alpha"} <= set(ds)
    assert "tank/moved/projects@daily-2024-01-01" in names(server, "snapshots")
    found = result(server, "pool.dataset.query", [[["id", "=", "tank/moved/projects"]], {}])
    assert found[0]["id"] == "tank/moved/projects"


def test_recursive_delete_and_root_delete(server):
    assert result(server, "pool.dataset.delete", ["tank/data", {"recursive": True}]) is True
    assert not any(n.startswith("tank/data") for n in names(server))
    assert not any(n.startswith("tank/data") for n in names(server, "snapshots"))
    assert result(server, "pool.dataset.delete", ["tank", {"recursive": True}]) is True
    assert names(server) == ["tank"]


def test_snapshot_life(server):
    first = result(server, "zfs.snapshot.create", [{"dataset": "tank/data", "name": "s1",
                                                   "recursive": True, "properties": {}}])
    second = result(server, "zfs.snapshot.create", [{"dataset": "tank/data", "name": "s2",
                                                    "recursive": False, "properties": {}}])
    assert int(first["createtxg"]) < int(second["createtxg"])
    assert {"tank/data/projects@s1", "tank/data/projects/alpha@s1"} <= set(names(server, "snapshots"))
    answers = calls(
        server,
        ("zfs.snapshot.rollback", ["tank/data@s1", {"recursive": True}]),
        ("zfs.snapshot.rename", ["tank/data@s1", "tank/data@renamed"]),
        ("zfs.snapshot.clone", [{"snapshot": "tank/data@renamed", "dataset_dst": "tank/clone"}]),
        ("zfs.snapshot.delete", ["tank/data@renamed", {}]),
        ("pool.dataset.promote", ["tank/clone"]),
        ("zfs.snapshot.delete", ["tank/data/projects@s1", {"recursive": True}]),
    )
    assert [errname(a) for a in answers] == [None, None, None, "EBUSY", None, None]
    snaps = names(server, "snapshots")
    assert "tank/data@s2" not in snaps
    assert "tank/clone@renamed" in snaps and "tank/data@renamed" not in snaps
    assert "tank/data/projects/alpha@s1" not in snaps
    state = {d["name"]: d for d in server.get_state()["datasets"]}
    assert state["tank/data"]["origin"] == "tank/clone@renamed"
    assert "origin" not in state["tank/clone"]


def test_nfs_share_life(server):
    made = result(server, "sharing.nfs.create", [{
        "path": "/mnt/tank/vols", "ro": True, "security": ["SYS", "KRB5"],
        "networks": "192.168.0.0/24"}])
    assert made["id"] == 3 and made["networks"] == ["192.168.0.0/24"]
    assert made["enabled"] is True and made["security"] == ["SYS", "KRB5"]
    moved = result(server, "sharing.nfs.update", [3, {"path": "/mnt/tank/data/projects",
                                                      "comment": "c"}])
    assert moved["path"] == "/mnt/tank/data/projects" and moved["comment"] == "c"
    assert result(server, "sharing.nfs.delete", [3]) is True
    assert [s["id"] for s in server.get_state()["nfs"]] == [1, 2]


def test_services(server):
    answers = calls(
        server,
        ("service.started", ["iscsitarget"]),
        ("service.update", ["iscsitarget", {"enable": True}]),
        ("service.start", ["iscsitarget", {"silent": True}]),
        ("service.started", ["iscsitarget"]),
        ("service.query", [[["service", "in", ["iscsitarget"]]], {}]),
        ("service.stop", ["iscsitarget", {}]),
        ("service.started", ["iscsitarget"]),
    )
    assert [a["result"] for a in answers[:4]] == [False, 3, True, True]
    (svc,) = answers[4]["result"]
    assert svc["enable"] is True and svc["state"] == "RUNNING"
    assert answers[6]["result"] is False


def test_iscsi_share_objects(server):
    target = result(server, "iscsi.target.create", [{
        "name": "tank:vols:vm1", "alias": "tank/vols/vm1",
        "groups": [{"portal": 1, "initiator": 1}]}])
    extent = result(server, "iscsi.extent.create", [{
        "name": "tank:vols:vm1", "disk": "zvol/tank/vols/vm1", "ro": False}])
    link = result(server, "iscsi.targetextent.create", [{
        "target": target["id"], "lunid": 0, "extent": extent["id"]}])
    assert target["groups"] == [{"portal": 1, "initiator": 1, "auth": None, "authmethod": "NONE"}]
    assert extent["disk"] == "zvol/tank/vols/vm1" and extent["type"] == "DISK"
    assert link == {"id": 1, "target": target["id"], "lunid": 0, "extent": extent["id"]}
    found = result(server, "iscsi.portal.query", [[["listen", "=", [{"ip": "127.0.0.1",
                                                                       "port": 3260}]]], {}])
    assert [p["id"] for p in found] == [1]
    snap_extent = result(server, "iscsi.extent.create", [{
        "name": "snap", "disk": "zvol/tank/vols/vm1@base", "ro": True}])
    assert snap_extent["ro"] is True
    answers = calls(server,
                    ("iscsi.portal.delete", [1]),
                    ("iscsi.targetextent.create", [{"target": target["id"], "lunid": 0,
                                                    "extent": snap_extent["id"]}]),
                    ("iscsi.target.delete", [target["id"], True, True]))
    assert [errname(a) for a in answers] == ["EBUSY", "EEXIST", None]
    iscsi = server.get_state()["iscsi"]
    assert iscsi["target"] == [] and iscsi["targetextent"] == []
    assert [e["name"] for e in iscsi["extent"]] == ["snap"]


def test_portal_without_port_gets_the_default(server):
    portal = result(server, "iscsi.portal.create", [{"listen": [{"ip": "10.1.2.3"}]}])
    assert portal["listen"] == [{"ip": "10.1.2.3", "port": 3260}]


def test_base_iqn(server):
    config = result(server, "iscsi.global.config", [])
    assert config["basename"] == server.get_state()["base_iqn"]
    assert config["basename"].startswith("iqn.")


@pytest.mark.parametrize("options,expected", [
    ({"count": True}, 7),
    ({"limit": 2, "offset": 1}, ["ftp", "iscsitarget"]),
    ({"order_by": ["-service"], "limit": 1}, ["ups"]),
    ({"get": True}, "cifs"),
])
def test_query_options(server, options, expected):
    got = result(server, "service.query", [[], options])
    if isinstance(got, list):
        got = [s["service"] for s in got]
    elif isinstance(got, dict):
        got = got["service"]
    assert got == expected
