"""Local control channel of a standalone simulator.

A Unix socket (mode 0600).  Each request is one line of JSON, ``{"op": NAME,
...arguments}``; each answer is one line, ``{"ok": true, "result": ...}`` or
``{"ok": false, "error": TEXT}``.  Operations:

    ping                                   -> "pong"
    stats                                  -> connection/login/job counters
    log                                    -> per connection: received (raw and
                                              parsed) and sent messages
    requests      [method]                 -> received requests, in order
    jobs                                   -> job records
    add_fault     method kind [count] ...  -> the fault (see Simulator.add_fault)
    clear_faults                           -> null
    set_job_duration seconds [method]      -> null (a replication spreads the time
                                              over its progress steps)
    fail_jobs     method [error] [count]   -> null (error null switches off)
    notify_owner_only on                   -> null
    get_state                              -> fixture form of the state
    set_state     state                    -> null
    send_raw      text [connection]        -> null
    add_api_key   key                      -> null
    add_user      name password            -> null
"""

import asyncio
import json
import os


def _ops(sim):
    return {
        "ping": lambda a: "pong",
        "stats": lambda a: sim.stats(),
        "log": lambda a: sim.log(),
        "requests": lambda a: sim.requests(a.get("method")),
        "jobs": lambda a: sim.job_records(),
        "add_fault": lambda a: sim.add_fault(
            a.pop("method"), a.pop("kind"), a.pop("count", None), **a).describe(),
        "clear_faults": lambda a: sim.clear_faults(),
        "set_job_duration": lambda a: sim.set_job_duration(a["seconds"], a.get("method")),
        "fail_jobs": lambda a: sim.fail_jobs(a["method"], a.get("error", "[EFAULT] job failed"),
                                             a.get("count")),
        "notify_owner_only": lambda a: sim.set_notify_owner_only(a.get("on", True)),
        "get_state": lambda a: sim.get_state(),
        "set_state": lambda a: sim.set_state(a["state"]),
        "send_raw": lambda a: (sim.send_raw(a["text"], a.get("connection")), None)[1],
        "add_api_key": lambda a: sim.add_api_key(a["key"]),
        "add_user": lambda a: sim.add_user(a["name"], a["password"]),
    }


async def serve_control(sim, path):
    ops = _ops(sim)

    async def client(reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    req = json.loads(line)
                    if not isinstance(req, dict):
                        raise ValueError("a request is a JSON object")
                    op = req.pop("op", None)
                    if op not in ops:
                        raise ValueError(f"unknown op {op!r}; known: {sorted(ops)}")
                    answer = {"ok": True, "result": ops[op](req)}
                except Exception as e:  # report to the caller, keep serving
                    answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                writer.write(json.dumps(answer).encode() + b"\n")
                await writer.drain()
        finally:
            writer.close()

    if os.path.exists(path):
        os.unlink(path)
    old = os.umask(0o177)
    try:
        server = await asyncio.start_unix_server(client, path=path)
    finally:
        os.umask(old)
    return server


def control_call(path, op, timeout=10.0, **args):
    """Send one control request from another process; return its result."""
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(json.dumps(dict(args, op=op)).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    answer = json.loads(data)
    if not answer["ok"]:
        raise RuntimeError(answer["error"])
    return answer["result"]
