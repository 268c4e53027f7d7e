"""Each fault switch, seen from a plain websockets client."""

import asyncio
import json
import time

import pytest
import websockets

from sim.testing import RpcClient


def run(coro):
    return asyncio.run(coro)


async def connect(server):
    c = await RpcClient.connect(server.url, cafile=server.cert_file)
    await c.login(server.api_key)
    return c


def test_delay_holds_only_that_method(plain_server):
    plain_server.add_fault("service.query", "delay", seconds=0.4)

    async def body():
        c = await connect(plain_server)
        start = time.monotonic()
        slow = await c.send("service.query", [[], {}])
        assert await c.result("core.ping", []) == "pong"
        fast = time.monotonic() - start
        answer = await asyncio.wait_for(slow, 5)
        await c.close()
        return fast, time.monotonic() - start, answer
    fast, slow, answer = run(body())
    assert fast < 0.4 <= slow
    assert len(answer["result"]) == 7


def test_no_answer_drops_the_call_but_serves_others(plain_server):
    plain_server.add_fault("core.ping", "no_answer", count=1)

    async def body():
        c = await connect(plain_server)
        lost = await c.send("core.ping", [])
        second = await c.result("core.ping", [])
        # both requests were received and handled in order; only the second is answered
        done = lost.done()
        await c.close()
        return done, second
    done, second = run(body())
    assert done is False and second == "pong"
    assert [r["method"] for r in plain_server.requests()] == [
        "auth.login_with_api_key", "core.ping", "core.ping"]


@pytest.mark.parametrize("kind,args,code", [
    ("close", {}, 1011),
    ("close", {"code": 1000}, 1000),
    ("abort", {}, 1006),
])
def test_close_when_a_method_arrives(plain_server, kind, args, code):
    plain_server.add_fault("pool.dataset.query", kind, **args)

    async def body():
        c = await connect(plain_server)
        fut = await c.send("pool.dataset.query", [[], {}])
        with pytest.raises(ConnectionError):
            await asyncio.wait_for(fut, 5)
        await asyncio.wait_for(c.closed.wait(), 5)
        return c.ws.close_code
    assert run(body()) == code
    plain_server.wait_until(lambda: plain_server.stats()["open_connections"] == 0,
                            what="the connection to end")


@pytest.mark.parametrize("text", ["this is not json", "[1, 2, 3]", "42", '"pong"'])
def test_send_before_the_answer(plain_server, text):
    plain_server.add_fault("core.ping", "send", text=text)

    async def body():
        c = await connect(plain_server)
        answer = await c.result("core.ping", [])
        await c.close()
        return answer, c.others
    answer, others = run(body())
    assert answer == "pong" and others == [text]


@pytest.mark.parametrize("args,expected", [
    ({"errname": "EBUSY", "reason_text": "try later"},
     {"code": 16, "message": "Device or resource busy", "errname": "EBUSY",
      "reason": "[EBUSY] try later"}),
    ({"code": 7, "message": "custom"}, {"code": 7, "message": "custom"}),
    ({"code": -32000, "message": "m", "reason": "free text"},
     {"code": -32000, "message": "m", "reason": "free text"}),
])
def test_error_answers(plain_server, args, expected):
    plain_server.add_fault("service.query", "error", **args)

    async def body():
        c = await connect(plain_server)
        answer = await c.call("service.query", [[], {}])
        await c.close()
        return answer["error"]
    err = run(body())
    assert err["code"] == expected["code"] and err["message"] == expected["message"]
    if "reason" in expected:
        assert err["data"]["reason"] == expected["reason"]
    if "errname" in expected:
        assert err["data"]["errname"] == expected["errname"]
    else:
        assert "errname" not in err.get("data", {})


def test_raw_answer_and_given_result(plain_server):
    plain_server.add_fault("core.ping", "raw", count=1,
                           text='{"jsonrpc":"2.0","id":$ID,"result":"raw pong"}')
    plain_server.add_fault("core.ping", "result", count=1, value={"not": "pong"})

    async def body():
        c = await connect(plain_server)
        answers = [await c.result("core.ping", []) for _ in range(3)]
        await c.close()
        return answers
    assert run(body()) == ["raw pong", {"not": "pong"}, "pong"]


def test_error_fault_fails_bulk_items_but_not_the_bulk_job(plain_server):
    plain_server.add_fault("service.start", "error", count=1, errname="EFAULT",
                           reason_text="will not start")

    async def body():
        c = await connect(plain_server)
        await c.result("core.subscribe", ["core.get_jobs"])
        job = await c.result("core.bulk", ["service.start", [["nfs", {}], ["ssh", {}]]])
        fields = await c.job_end(job)
        await c.close()
        return fields
    fields = run(body())
    assert fields["state"] == "SUCCESS"
    assert [i["error"] for i in fields["result"]] == ["[EFAULT] will not start", None]


def test_job_failure_and_duration(plain_server):
    plain_server.set_job_duration(0.3)
    plain_server.fail_jobs("core.bulk", "disk on fire", count=1)

    async def body():
        c = await connect(plain_server)
        await c.result("core.subscribe", ["core.get_jobs"])
        start = time.monotonic()
        first = await c.job_end(await c.result("core.bulk", ["core.ping", [[]]]))
        took = time.monotonic() - start
        second = await c.job_end(await c.result("core.bulk", ["core.ping", [[]]]))
        await c.close()
        return first, took, second
    first, took, second = run(body())
    assert took >= 0.3
    assert first["state"] == "FAILED" and first["error"] == "[EFAULT] disk on fire"
    assert first["result"] is None
    assert second["state"] == "SUCCESS"


def test_send_raw_from_the_test_side(plain_server):
    async def body():
        c = await connect(plain_server)
        await asyncio.get_running_loop().run_in_executor(
            None, plain_server.send_raw, "garbage\x00text")
        await c.result("core.ping", [])
        await c.close()
        return c.others
    assert run(body()) == ["garbage\x00text"]


def test_log_keeps_raw_and_parsed_messages(plain_server):
    async def body():
        c = await connect(plain_server)
        await c.ws.send("not json at all")
        await c.ws.send('{"jsonrpc":"2.0","id":77,"method":"core.ping","params":[]}')
        await plain_server_wait(lambda: len(c.others) >= 1)
        await c.close()
        return c.others

    async def plain_server_wait(pred):
        while not pred():
            await asyncio.sleep(0.01)
    others = asyncio.run(asyncio.wait_for(body(), 5))
    parse_error = json.loads(others[0])
    assert parse_error["error"]["code"] == -32700 and parse_error["id"] is None
    (conn,) = plain_server.log()
    received = conn["received"]
    assert received[1]["raw"] == "not json at all" and received[1]["parsed"] is None
    assert received[2]["parsed"]["id"] == 77
    assert any('"id":77' in s and '"pong"' in s for s in conn["sent"])


def test_replacing_the_state(plain_server):
    plain_server.set_state({"datasets": [{"name": "pool2"}, {"name": "pool2/only"}],
                            "services": [{"service": "iscsitarget"}]})

    async def body():
        c = await connect(plain_server)
        ds = await c.result("pool.dataset.query", [[], {"extra": {"flat": True}}])
        svc = await c.result("service.query", [[], {}])
        await c.close()
        return ds, svc
    ds, svc = run(body())
    assert [d["id"] for d in ds] == ["pool2", "pool2/only"]
    assert svc == [{"id": 1, "service": "iscsitarget", "enable": False, "state": "STOPPED",
                    "pids": []}]
