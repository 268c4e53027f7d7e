"""The job methods: core.get_jobs with a query filter and core.job_abort."""

import asyncio

import pytest

from sim.testing import RpcClient

REPLICATION = {"direction": "PUSH", "transport": "LOCAL", "recursive": False,
               "retention_policy": "NONE", "source_datasets": ["tank/data"],
               "target_dataset": "tank/copy", "name_regex": ".*"}


def session(server, body):
    async def run():
        c = await RpcClient.connect(server.url, cafile=server.cert_file)
        await c.login(server.api_key)
        await c.result("core.subscribe", ["core.get_jobs"])
        try:
            return await body(c)
        finally:
            await c.close()
    return asyncio.run(run())


async def until_state(c, job, states):
    while True:
        note = await asyncio.wait_for(c.notes.get(), 10)
        if note["id"] == job and note["fields"]["state"] in states:
            return note["fields"]


def test_get_jobs_filters_and_shows_progress(server):
    async def body(c):
        bulk = await c.result("core.bulk", ["core.ping", [[]]])
        await c.job_end(bulk)
        server.set_job_duration(5, "replication.run_onetime")
        repl = await c.result("replication.run_onetime", [REPLICATION])
        await until_state(c, repl, ("RUNNING",))
        every = await c.result("core.get_jobs", [])
        running = await c.result("core.get_jobs", [[["state", "=", "RUNNING"]]])
        one = await c.result("core.get_jobs", [[["id", "=", bulk]], {"get": True}])
        return bulk, repl, every, running, one
    bulk, repl, every, running, one = session(server, body)
    assert [(j["id"], j["method"], j["abortable"]) for j in every] == [
        (bulk, "core.bulk", False), (repl, "replication.run_onetime", True)]
    assert [j["id"] for j in running] == [repl]
    assert (one["state"], one["progress"]["percent"], one["time_started"]["$date"] > 0) == ("SUCCESS", 100, True)


def test_abort_ends_a_running_job_and_its_waiters(server):
    server.set_job_duration(10, "replication.run_onetime")

    async def body(c):
        repl = await c.result("replication.run_onetime", [REPLICATION])
        await until_state(c, repl, ("RUNNING",))
        wait = await c.result("core.job_wait", [repl])
        assert await c.result("core.job_abort", [repl]) is None
        aborted = await until_state(c, repl, ("ABORTED",))
        waited = await c.job_end(wait)
        # Aborting a job that has ended changes nothing.
        again = await c.call("core.job_abort", [repl])
        return aborted, waited, again
    aborted, waited, again = session(server, body)
    assert (aborted["state"], aborted["error"]) == ("ABORTED", "[EINTR] Job aborted")
    assert aborted["time_finished"] is not None
    assert (waited["state"], waited["error"]) == ("FAILED", "[EINTR] Job aborted")
    assert again["result"] is None


@pytest.mark.parametrize("target, errname, reason", [
    (99, "ENOENT", "[ENOENT] Job 99 does not exist"),
    ("x", "ENOENT", '[ENOENT] Job "x" does not exist'),
    ("bulk", "EINVAL", "[EINVAL] Job 1 (core.bulk) cannot be aborted"),
])
def test_abort_refuses_unknown_and_unabortable_jobs(server, target, errname, reason):
    server.set_job_duration(10, "core.bulk")

    async def body(c):
        bulk = await c.result("core.bulk", ["core.ping", [[]]])
        return await c.call("core.job_abort", [bulk if target == "bulk" else target])
    answer = session(server, body)
    assert (answer["error"]["data"]["errname"], answer["error"]["data"]["reason"]) == (errname, reason)
