"""One-time replication runs as a job: its progress, its copies and its failures."""

import asyncio
import time

import pytest

from sim.testing import RpcClient

BASE = {"direction": "PUSH", "transport": "LOCAL", "recursive": False,
        "retention_policy": "NONE"}


def replicate(server, *requests):
    """Start each replication; return per request (every notification of its job, seconds)."""
    async def body():
        c = await RpcClient.connect(server.url, cafile=server.cert_file)
        await c.login(server.api_key)
        await c.result("core.subscribe", ["core.get_jobs"])
        out = []
        for request in requests:
            start = time.monotonic()
            job = await c.result("replication.run_onetime", [dict(BASE, **request)])
            notes = []
            while not notes or notes[-1]["state"] not in ("SUCCESS", "FAILED"):
                note = await asyncio.wait_for(c.notes.get(), 30)
                if note["id"] == job:
                    notes.append(note["fields"])
            out.append((notes, time.monotonic() - start))
        await c.close()
        return out
    return asyncio.run(body())


def snapshots(server):
    return {s["name"] for s in server.get_state()["snapshots"]}


def test_copies_matching_snapshots_recursively(server):
    ((notes, _),) = replicate(server, {"source_datasets": ["tank/data"],
                                       "target_dataset": "tank/copy", "recursive": True,
                                       "naming_schema": ["daily-%Y-%m-%d"]})
    assert notes[-1]["state"] == "SUCCESS" and notes[-1]["error"] is None
    assert {"tank/copy@daily-2024-01-01", "tank/copy@daily-2024-01-02",
            "tank/copy/projects@daily-2024-01-01"} <= snapshots(server)
    datasets = {d["name"]: d for d in server.get_state()["datasets"]}
    assert datasets["tank/copy"]["properties"]["readonly"] == "ON"


def test_progress_advances_over_the_configured_time(server):
    server.set_job_duration(1.0, "replication.run_onetime")
    ((notes, took),) = replicate(server, {"source_datasets": ["tank/data"],
                                          "target_dataset": "tank/copy", "name_regex": ".*"})
    assert took >= 1.0
    running = [n["progress"] for n in notes
               if n["state"] == "RUNNING" and n["progress"]["description"]]
    percents = [p["percent"] for p in running]
    assert len(percents) >= 10 and percents == sorted(set(percents)) and percents[-1] == 100
    assert any("Sending tank/data@daily-2024-01-01 to tank/copy" in p["description"]
               for p in running)
    assert running[-1]["description"].endswith("(3/3)")
    assert notes[-1]["state"] == "SUCCESS"


def test_a_quick_run_still_reports_each_step(server):
    ((notes, _),) = replicate(server, {"source_datasets": ["tank/data"],
                                       "target_dataset": "tank/copy", "name_regex": ".*"})
    assert [n["progress"]["percent"] for n in notes if n["state"] == "RUNNING"] == [0, 33, 66, 100]


@pytest.mark.parametrize("request_, errname", [
    ({"source_datasets": ["tank/none"], "target_dataset": "tank/b", "name_regex": ".*"},
     "ENOENT"),
    ({"source_datasets": ["tank/data", "tank/none"], "target_dataset": "tank/b",
      "name_regex": ".*"}, "ENOENT"),
    ({"source_datasets": ["tank/media"], "target_dataset": "tank/b", "name_regex": "none-.*"},
     "EFAULT"),
    ({"source_datasets": ["tank/data"], "target_dataset": "tank/no/such", "name_regex": ".*"},
     "ENOENT"),
])
def test_failed_jobs_change_nothing(server, request_, errname):
    before = server.get_state()
    ((notes, _),) = replicate(server, request_)
    assert notes[-1]["state"] == "FAILED"
    assert notes[-1]["error"].startswith(f"[{errname}] ")
    assert notes[-1]["exc_info"]["errname"] == errname
    assert server.get_state() == before


def test_a_second_run_sends_only_new_snapshots(server):
    request = {"source_datasets": ["tank/data"], "target_dataset": "tank/copy",
               "name_regex": "daily-.*"}
    first, second = replicate(server, request, request)
    assert first[0][-1]["state"] == second[0][-1]["state"] == "SUCCESS"
    assert second[0][-1]["progress"]["description"].endswith("(0/0)")
