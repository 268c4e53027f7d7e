"""The simulator's wire protocol, spoken by a plain websockets client."""

import asyncio
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading

import pytest
import websockets

from sim.control import control_call
from sim.server import LONG_CALL_DATASETS
from sim.testing import TEST_USERS as USERS, RpcClient

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))



def run(coro):
    return asyncio.run(coro)


async def connect(server, login=True):
    client = await RpcClient.connect(server.url, cafile=server.cert_file)
    if login:
        await client.login(server.api_key)
    return client


@pytest.mark.parametrize("method,params,expected", [
    ("auth.login_with_api_key", ["test-api-key"], True),
    ("auth.login_with_api_key", ["wrong-key"], False),
    ("auth.login_with_api_key", [], False),
    ("auth.login", ["operator", USERS["operator"]], True),
    ("auth.login", ["operator", "wrong"], False),
    ("auth.login", ["nobody", USERS["operator"]], False),
])
def test_login_answers_true_or_false(server, method, params, expected):
    async def body():
        c = await connect(server, login=False)
        answer = await c.call(method, params)
        assert answer == {"jsonrpc": "2.0", "id": 1, "result": expected}
        follow = await c.call("service.query", [[], {}])
        assert ("result" in follow) is expected
        await c.close()
    run(body())
    assert server.stats()["login_count"] == (1 if expected else 0)


def test_before_login_only_ping_and_login_are_served(plain_server):
    async def body():
        c = await connect(plain_server, login=False)
        assert await c.result("core.ping", []) == "pong"
        refused = await c.call("pool.dataset.query", [[], {}])
        err = refused["error"]
        assert err["data"]["errname"] == "ENOTAUTHENTICATED"
        assert err["data"]["reason"].startswith("[ENOTAUTHENTICATED] ")
        assert isinstance(err["code"], int) and err["message"]
        unknown = await c.call("no.such.method", [])
        assert unknown["error"] == {"code": -32601, "message": "Method not found"}
        await c.close()
    run(body())


def test_error_answer_shape(server):
    async def body():
        c = await connect(server)
        answer = await c.call("pool.dataset.delete", ["tank/missing", {}])
        await c.close()
        return answer
    answer = run(body())
    assert set(answer) == {"jsonrpc", "id", "error"}
    err = answer["error"]
    assert err["code"] == 2 and err["message"] == "No such file or directory"
    assert err["data"]["errname"] == "ENOENT"
    assert err["data"]["reason"] == "[ENOENT] Dataset tank/missing does not exist"


def query(server, method, params):
    async def body():
        c = await connect(server)
        r = await c.result(method, params)
        await c.close()
        return r
    return run(body())


FLAT = {"extra": {"flat": True, "retrieve_children": False, "properties": [],
                  "user_properties": False}}


@pytest.mark.parametrize("filters,expected", [
    ([["name", "=", "tank/media"]], ["tank/media"]),
    ([["name", "in", ["tank/media", "tank/vols", "tank/none"]]], ["tank/media", "tank/vols"]),
    ([["name", "^", "tank/data/"]], ["tank/data/projects", "tank/data/projects/alpha"]),
    ([["name", "$", "/vm1"]], ["tank/vols/vm1"]),
    ([["type", "=", "VOLUME"]], ["tank/vols/vm1"]),
    ([["pool", "=", "tank"], ["name", "nin", ["tank"]], ["name", "!=", "tank/media"],
      ["name", "!^", "tank/data"]], ["tank/vols", "tank/vols/vm1"]),
    ([["OR", [["name", "=", "tank/media"], ["name", "^", "tank/vols/"]]]],
     ["tank/media", "tank/vols/vm1"]),
    ([["OR", [["OR", [["name", "=", "tank/media"], ["name", "=", "tank/vols"]]],
              ["name", "=", "tank"]]]], ["tank", "tank/media", "tank/vols"]),
    ([["OR", [["name", "=", "tank/data"], ["name", "^", "tank/data/"]]]],
     ["tank/data", "tank/data/projects", "tank/data/projects/alpha"]),
    ([["compression", "=", "LZ4"], ["name", "=", "tank/media"]], ["tank/media"]),
])
def test_dataset_filters(server, filters, expected):
    result = query(server, "pool.dataset.query", [filters, FLAT])
    assert [d["id"] for d in result] == expected


def test_query_with_children_nests_the_subtree(server):
    result = query(server, "pool.dataset.query", [
        [["name", "in", ["tank/data"]]],
        {"extra": {"flat": False, "retrieve_children": True, "properties": ["used"],
                   "user_properties": True}}])
    assert [d["id"] for d in result] == ["tank/data"]
    top = result[0]
    assert [c["id"] for c in top["children"]] == ["tank/data/projects"]
    assert [c["id"] for c in top["children"][0]["children"]] == ["tank/data/projects/alpha"]
    assert set(top["used"]) >= {"value", "rawvalue", "parsed", "source"}
    assert "compression" not in top
    assert top["user_properties"]["org.quarrix:owner"]["value"] == "alice"

    whole = query(server, "pool.dataset.query", [[], {"extra": {
        "flat": False, "retrieve_children": True, "properties": None, "user_properties": False}}])
    assert [d["id"] for d in whole] == ["tank"]
    assert "user_properties" not in whole[0] and "compression" in whole[0]


def test_property_objects(server):
    (vol,) = query(server, "pool.dataset.query", [[["id", "=", "tank/vols/vm1"]], {"extra": {
        "flat": True, "retrieve_children": False, "properties": None}}])
    assert vol["type"] == "VOLUME"
    assert vol["volsize"] == {"value": "10G", "rawvalue": "10737418240", "parsed": 10737418240,
                              "source": "LOCAL"}
    assert vol["compression"]["source"] == "INHERITED"
    assert vol["sync"] == {"value": "STANDARD", "rawvalue": "standard", "parsed": "standard",
                           "source": "DEFAULT"}


def test_snapshots_and_nfs_query(server):
    snaps = query(server, "zfs.snapshot.query", [[["dataset", "=", "tank/data"]], {"extra": {
        "properties": ["createtxg"]}}])
    assert [s["snapshot_name"] for s in snaps] == ["daily-2024-01-01", "daily-2024-01-02"]
    txgs = [int(s["createtxg"]) for s in snaps]
    assert txgs == sorted(txgs) and txgs[0] < txgs[1]
    assert snaps[0]["properties"]["createtxg"]["parsed"] == txgs[0]
    shares = query(server, "sharing.nfs.query", [[["path", "in", ["/mnt/tank/media"]]]])
    assert [(s["id"], s["path"]) for s in shares] == [(2, "/mnt/tank/media")]


def test_bulk_job_answers_at_once_and_notifies(server):
    server.set_job_duration(0.2, "core.bulk")

    async def body():
        c = await connect(server)
        assert isinstance(await c.result("core.subscribe", ["core.get_jobs"]), str)
        job = await c.result("core.bulk", ["pool.dataset.create", [
            [{"name": "tank/new1"}], [{"name": "tank/data"}], [{"name": "tank/new2"}]]])
        assert isinstance(job, int)
        first = await asyncio.wait_for(c.notes.get(), 5)
        assert first["id"] == job and first["fields"]["state"] == "RUNNING"
        assert first["fields"]["method"] == "core.bulk"
        assert first["fields"]["arguments"][0] == "pool.dataset.create"
        fields = await c.job_end(job)
        await c.close()
        return job, fields
    job, fields = run(body())
    assert fields["state"] == "SUCCESS" and fields["error"] is None
    assert fields["progress"]["percent"] == 100
    r = fields["result"]
    assert [set(item) for item in r] == [{"job_id", "result", "error"}] * 3
    assert r[0]["result"]["id"] == "tank/new1" and r[0]["error"] is None
    assert r[1]["result"] is None and r[1]["error"].startswith("[EEXIST] ")
    assert r[2]["result"]["id"] == "tank/new2"
    names = [d["name"] for d in server.get_state()["datasets"]]
    assert "tank/new1" in names and "tank/new2" in names


@pytest.mark.parametrize("fail", [None, "[EFAULT] disk on fire"])
def test_job_wait_ends_with_its_job(server, fail):
    server.set_job_duration(0.3, "replication.run_onetime")
    if fail:
        server.fail_jobs("replication.run_onetime", fail)

    async def body():
        starter = await connect(server)
        waiter = await connect(server)
        await waiter.result("core.subscribe", ["core.get_jobs"])
        job = await starter.result("replication.run_onetime", [{
            "direction": "PUSH", "transport": "LOCAL", "source_datasets": ["tank/data"],
            "target_dataset": "tank/backup", "recursive": False, "retention_policy": "NONE",
            "name_regex": "daily-.*"}])
        wait_job = await waiter.result("core.job_wait", [job])
        assert wait_job != job
        ends = {}
        while len(ends) < 2:  # either completion may come first
            note = await asyncio.wait_for(waiter.notes.get(), 5)
            if note["fields"]["state"] in ("SUCCESS", "FAILED"):
                ends[note["id"]] = note["fields"]
        await starter.close()
        await waiter.close()
        return job, wait_job, ends
    job, wait_job, ends = run(body())
    assert ends[wait_job]["method"] == "core.job_wait"
    assert ends[wait_job]["arguments"] == [job]
    for key in ("state", "result", "error"):
        assert ends[wait_job][key] == ends[job][key]
    assert ends[job]["state"] == ("FAILED" if fail else "SUCCESS")
    assert ends[job]["error"] == fail
    snaps = [s["name"] for s in server.get_state()["snapshots"]]
    assert ("tank/backup@daily-2024-01-02" in snaps) is (fail is None)


def test_job_wait_for_a_finished_job_and_an_unknown_one(server):
    async def body():
        c = await connect(server)
        await c.result("core.subscribe", ["core.get_jobs"])
        job = await c.result("core.bulk", ["core.ping", [[]]])
        await c.job_end(job)
        wait_job = await c.result("core.job_wait", [job])
        fields = await c.job_end(wait_job)
        unknown = await c.call("core.job_wait", [9999])
        await c.close()
        return fields, unknown
    fields, unknown = run(body())
    assert fields["state"] == "SUCCESS"
    assert fields["result"] == [{"job_id": None, "result": "pong", "error": None}]
    assert unknown["error"]["data"]["errname"] == "ENOENT"


@pytest.mark.parametrize("owner_only", [False, True])
def test_notifications_reach_every_subscriber_unless_limited(server, owner_only):
    server.set_notify_owner_only(owner_only)

    async def body():
        owner, other, unsubscribed = [await connect(server) for _ in range(3)]
        for c in (owner, other):
            await c.result("core.subscribe", ["core.get_jobs"])
        job = await owner.result("core.bulk", ["core.ping", [[], []]])
        await owner.job_end(job)
        # the owner saw the end; everything for the others was sent before it
        await other.call("core.ping", [])
        got_other = not other.notes.empty()
        got_unsub = not unsubscribed.notes.empty()
        for c in (owner, other, unsubscribed):
            await c.close()
        return got_other, got_unsub
    got_other, got_unsub = run(body())
    assert got_other is (not owner_only)
    assert got_unsub is False


def test_api_key_create_gives_a_working_key(server):
    async def body():
        c = await connect(server, login=False)
        assert await c.result("auth.login", ["operator", USERS["operator"]]) is True
        made = await c.result("api_key.create", [{"name": "Auto-Generated", "username": "operator"}])
        listed = await c.result("api_key.query", [[], {}])
        await c.close()
        fresh = await connect(server, login=False)
        ok = await fresh.result("auth.login_with_api_key", [made["key"]])
        await fresh.close()
        return made, listed, ok
    made, listed, ok = run(body())
    assert isinstance(made["key"], str) and made["key"] and ok is True
    assert all("key" not in k for k in listed)


def test_other_paths_are_refused(server):
    async def body():
        ctx = ssl.create_default_context(cafile=server.cert_file)
        with pytest.raises(websockets.InvalidStatusCode) as err:
            await websockets.connect(f"wss://{server.host}/api/other", ssl=ctx)
        return err.value.status_code
    assert run(body()) == 404


def test_many_connections_at_once(plain_server):
    async def body():
        clients = [await connect(plain_server) for _ in range(8)]
        answers = await asyncio.gather(*(c.result("core.ping", []) for c in clients))
        for c in clients:
            await c.close()
        return answers
    assert run(body()) == ["pong"] * 8
    assert plain_server.stats()["connection_count"] == 8
    assert plain_server.stats()["login_count"] == 8


def test_standalone_server_and_control_channel():
    tmp = tempfile.mkdtemp(prefix="qs", dir="/tmp")
    control = os.path.join(tmp, "ctl.sock")
    proc = subprocess.Popen(
        [sys.executable, "-m", "sim", "--listen", "127.0.0.1:0", "--self-signed",
         "--api-key", "k1", "--control", control],
        cwd=ROOT, stdout=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline().split()
        assert first[0] == "listening" and first[1].startswith("wss://127.0.0.1:")
        assert first[1].endswith("/api/current")
        cert = proc.stdout.readline().split()[1]
        assert proc.stdout.readline().split() == ["control", control]
        assert os.stat(control).st_mode & 0o077 == 0
        control_call(control, "add_fault", method="core.ping", kind="error", errname="EBUSY",
                     count=1)

        async def body():
            c = await RpcClient.connect(first[1], cafile=cert)
            await c.login("k1")
            busy = await c.call("core.ping", [])
            again = await c.call("core.ping", [])
            await c.close()
            return busy, again
        busy, again = run(body())
        assert busy["error"]["data"]["errname"] == "EBUSY" and again["result"] == "pong"
        assert control_call(control, "stats")["login_count"] == 1
        log = control_call(control, "log")
        assert [m["parsed"]["method"] for m in log[0]["received"]] == [
            "auth.login_with_api_key", "core.ping", "core.ping"]
        assert control_call(control, "get_state")["base_iqn"].startswith("iqn.")
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0
    assert not os.path.exists(control)
    os.rmdir(tmp)


def test_pings_are_answered_while_a_long_call_runs(server):
    # A query of a large state may run long: it must not keep the server from
    # answering the keepalive pings of its clients.
    release = threading.Event()
    started = threading.Event()

    def long_query(conn, params):
        started.set()
        release.wait(20)
        return ["listed"]

    server.state.load({"datasets": [{"name": "tank"}] +
                       [{"name": f"tank/d{i}"} for i in range(LONG_CALL_DATASETS)]})
    server.methods["pool.dataset.query"] = long_query

    async def body():
        c = await connect(server)
        other = await connect(server)
        listing = await c.send("pool.dataset.query", [])
        assert await asyncio.get_running_loop().run_in_executor(None, started.wait, 10)
        try:
            for client in (c, other):
                pong = await client.ws.ping()
                await asyncio.wait_for(pong, 10)
            assert not listing.done()
        finally:
            release.set()
        assert (await asyncio.wait_for(listing, 10))["result"] == ["listed"]
        await c.close()
        await other.close()
    run(body())
