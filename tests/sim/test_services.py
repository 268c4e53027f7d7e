"""Services: state changes, start at boot, and the bulk jobs that carry several at once."""

import asyncio

from sim.testing import RpcClient
from test_stores import calls, errname, result


def state(server, name):
    (svc,) = result(server, "service.query", [[["service", "=", name]], {}])
    return svc["state"], svc["enable"]


def test_state_changes_answer_at_once(server):
    rows = [
        (("service.start", ["ftp", {}]), True, ("RUNNING", False)),
        (("service.reload", ["ftp", {"silent": True}]), True, ("RUNNING", False)),
        (("service.stop", ["ftp", {"ha_propagate": False}]), False, ("STOPPED", False)),
        (("service.restart", ["ftp", {}]), True, ("RUNNING", False)),
        (("service.update", ["ftp", {"enable": True}]), 2, ("RUNNING", True)),
        (("service.started", ["ftp"]), True, ("RUNNING", True)),
    ]
    for call, answer, after in rows:
        assert result(server, *call) == answer, call
        assert state(server, "ftp") == after, call


def test_refusals_change_nothing(server):
    before = server.get_state()
    answers = calls(server,
                    ("service.start", ["nosuch", {}]),
                    ("service.start", ["ftp", {"bogus": True}]),
                    ("service.stop", ["ftp", {"silent": "yes"}]),
                    ("service.update", ["ftp", {"enable": "true"}]),
                    ("service.started", ["nosuch"]))
    assert [errname(a) for a in answers] == ["ENOENT", "EINVAL", "EINVAL", "EINVAL", "ENOENT"]
    assert server.get_state() == before


def test_several_services_in_one_bulk_job(server):
    async def body():
        c = await RpcClient.connect(server.url, cafile=server.cert_file)
        await c.login(server.api_key)
        await c.result("core.subscribe", ["core.get_jobs"])
        job = await c.result("core.bulk", ["service.start", [["cifs", {}], ["nosuch", {}],
                                                            ["snmp", {}]]])
        notes = []
        while not notes or notes[-1]["state"] not in ("SUCCESS", "FAILED"):
            note = await asyncio.wait_for(c.notes.get(), 10)
            if note["id"] == job:
                notes.append(note["fields"])
        await c.close()
        return notes
    notes = asyncio.run(body())
    fields = notes[-1]
    assert [(n["progress"]["percent"], n["progress"]["description"]) for n in notes[:-1]] == [
        (0, None), (33, "1/3"), (66, "2/3"), (100, "3/3")]
    assert fields["state"] == "SUCCESS"
    assert [i["result"] for i in fields["result"]] == [True, None, True]
    assert fields["result"][1]["error"].startswith("[ENOENT] ")
    assert state(server, "cifs")[0] == state(server, "snmp")[0] == "RUNNING"
