"""The JSON-RPC 2.0 WebSocket server with its connections, jobs and faults."""

import asyncio
import concurrent.futures
import copy
import http
import itertools
import json
import sys
import threading
import time
import traceback

import websockets

from . import api_keys, iscsi, nfs, replication, services, zfs
from .errors import (ENOTAUTHENTICATED, INVALID_REQUEST, METHOD_NOT_FOUND, PARSE_ERROR,
                     CallError, einval, enoent, error_object)
from .query import query_list
from .state import State

API_PATH = "/api/current"
DEFAULT_API_KEY = "test-api-key"
PUBLIC_METHODS = {"auth.login", "auth.login_with_api_key", "core.ping"}
# Above this many datasets a query may run long enough to hold up pings.
LONG_CALL_DATASETS = 2000
JOB_METHODS = {"core.bulk", "core.job_wait", "replication.run_onetime"}
# Jobs that core.job_abort may end while they run.
ABORTABLE_METHODS = {"replication.run_onetime"}
ABORTED_ERROR = "[EINTR] Job aborted"
FAULT_KINDS = {"delay", "no_answer", "close", "abort", "send", "error", "raw", "result"}


class Connection:
    """One client connection and everything it sent and received."""

    def __init__(self, cid, ws, peer):
        self.id = cid
        self.ws = ws
        self.peer = peer
        self.received = []  # {"time", "raw", "parsed"}; parsed is None for non-JSON
        self.sent = []      # raw texts
        self.logged_in = False
        self.user = None
        self.subscribed = False
        self.closed = False
        self.close_code = None

    def summary(self):
        return {"id": self.id, "peer": self.peer, "logged_in": self.logged_in,
                "user": self.user, "subscribed": self.subscribed, "closed": self.closed,
                "close_code": self.close_code,
                "received": copy.deepcopy(self.received), "sent": list(self.sent)}


class Fault:
    def __init__(self, method, kind, count=None, **args):
        if kind not in FAULT_KINDS:
            raise ValueError(f"unknown fault kind {kind!r}; known: {sorted(FAULT_KINDS)}")
        self.method = method
        self.kind = kind
        self.count = count
        self.args = args

    def describe(self):
        return {"method": self.method, "kind": self.kind, "count": self.count, **self.args}


class Job:
    def __init__(self, jid, method, arguments, owner):
        self.id = jid
        self.method = method
        self.arguments = arguments
        self.owner = owner
        self.state = "WAITING"
        self.percent = 0
        self.description = None
        self.result = None
        self.error = None
        self.exc_info = None
        self.time_started = None
        self.time_finished = None
        self.abortable = method in ABORTABLE_METHODS
        self.task = None
        self.done = asyncio.Event()

    def fields(self):
        def date(t):
            return None if t is None else {"$date": int(t * 1000)}
        return {
            "id": self.id, "method": self.method, "arguments": copy.deepcopy(self.arguments),
            "transient": False, "description": None, "abortable": self.abortable,
            "logs_path": None, "logs_excerpt": None,
            "progress": {"percent": self.percent, "description": self.description,
                         "extra": None},
            "result": copy.deepcopy(self.result), "error": self.error,
            "exception": None if self.error is None else f"CallError: {self.error}",
            "exc_info": self.exc_info, "state": self.state,
            "time_started": date(self.time_started), "time_finished": date(self.time_finished),
        }


class JobFailed(Exception):
    def __init__(self, text, errname="EFAULT"):
        super().__init__(text)
        self.text = text
        self.errname = errname


def _error_text(text):
    return text if text.startswith("[") else f"[EFAULT] {text}"


class Simulator:
    """A simulated server.  Start it with ``await start()`` on an event loop.

    Every public method that is not a coroutine may be called from any thread.
    """

    def __init__(self, host="127.0.0.1", port=0, ssl_context=None, api_keys=None, users=None,
                 fixture=None, job_duration=0.0):
        self.host = host
        self.requested_port = port
        self.ssl_context = ssl_context
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self.state = State(fixture)
        self.api_keys = list(api_keys) if api_keys else [DEFAULT_API_KEY]
        for key in self.api_keys:
            self.state.creds.add_key(key)
        for name, password in (users or {}).items():
            self.state.creds.add_user(name, password)
        self.connections = {}
        self.connection_count = 0
        self.login_count = 0
        self.failed_login_count = 0
        self.faults = []
        self.job_duration = job_duration
        self.job_durations = {}
        self.job_failures = {}
        self.notify_owner_only = False
        self.jobs = {}
        self._job_ids = itertools.count(1)
        self._conn_ids = itertools.count(1)
        self._sub_ids = itertools.count(1)
        self.methods = {}
        self._register()
        self.server = None
        self.loop = None
        self.port = None
        self._tasks = set()
        self._calls = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="sim-calls")
        self._calls_queued = 0  # calls handed to that thread and not yet answered

    # ----- life cycle -------------------------------------------------------
    async def start(self):
        self.loop = asyncio.get_running_loop()
        self.server = await websockets.serve(
            self._serve, self.host, self.requested_port, ssl=self.ssl_context,
            max_size=None, max_queue=None, process_request=self._check_path,
            ping_interval=None)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        if self.server is not None:
            self.server.close()
            await self.server.wait_closed()
            self.server = None
        for task in list(self._tasks):
            task.cancel()
        self._calls.shutdown(wait=False, cancel_futures=True)

    @property
    def scheme(self):
        return "wss" if self.ssl_context is not None else "ws"

    @property
    def hostport(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    @property
    def url(self):
        return f"{self.scheme}://{self.hostport}{API_PATH}"

    # ----- controls (any thread) --------------------------------------------
    def add_fault(self, method, kind, count=None, **args):
        """Add a fault for calls of ``method`` ("*" for any); ``count`` calls or all."""
        fault = Fault(method, kind, count, **args)
        with self.lock:
            self.faults.append(fault)
        return fault

    def clear_faults(self):
        with self.lock:
            self.faults.clear()
            self.job_durations.clear()
            self.job_failures.clear()
            self.notify_owner_only = False

    def set_job_duration(self, seconds, method=None):
        """Jobs (of ``method``, or all) take ``seconds``; a replication reports progress
        in steps over that time, other jobs wait it out before their work."""
        with self.lock:
            if method is None:
                self.job_duration = float(seconds)
            else:
                self.job_durations[method] = float(seconds)

    def fail_jobs(self, method, error="[EFAULT] job failed", count=None):
        """Jobs of ``method`` end FAILED with ``error``; None switches this off."""
        with self.lock:
            if error is None:
                self.job_failures.pop(method, None)
            else:
                self.job_failures[method] = [_error_text(error), count]

    def set_notify_owner_only(self, on=True):
        with self.lock:
            self.notify_owner_only = bool(on)

    def get_state(self):
        with self.lock:
            return self.state.dump()

    def set_state(self, fixture):
        with self.lock:
            self.state.load(fixture)

    def add_api_key(self, key):
        with self.lock:
            self.state.creds.add_key(key)

    def add_user(self, name, password):
        with self.lock:
            self.state.creds.add_user(name, password)

    def stats(self):
        with self.lock:
            return {"connection_count": self.connection_count,
                    "open_connections": sum(1 for c in self.connections.values() if not c.closed),
                    "login_count": self.login_count,
                    "failed_login_count": self.failed_login_count,
                    "job_count": len(self.jobs)}

    def log(self):
        """Per connection: what it received and sent (copies)."""
        with self.lock:
            return [c.summary() for c in self.connections.values()]

    def requests(self, method=None):
        """Every request received (parsed objects), optionally of one method, in order."""
        with self.lock:
            out = []
            for c in self.connections.values():
                for m in c.received:
                    p = m["parsed"]
                    if isinstance(p, dict) and (method is None or p.get("method") == method):
                        out.append((m["time"], c.id, p))
            out.sort(key=lambda t: (t[0], t[1]))
            return [copy.deepcopy(p) for _, _, p in out]

    def job_records(self):
        with self.lock:
            return [j.fields() for j in self.jobs.values()]

    def wait_until(self, predicate, timeout=10.0, what="condition"):
        """Block until ``predicate()`` is true; it is re-checked on every server event."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
                self.cond.wait(min(left, 0.5))

    def send_raw(self, text, connection_id=None):
        """Send one raw text message to one connection or to all open ones."""
        async def go():
            for c in list(self.connections.values()):
                if not c.closed and connection_id in (None, c.id):
                    await self._send(c, text)
        return self._run_in_loop(go())

    def _run_in_loop(self, coro):
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is self.loop:
            return self._spawn(coro)
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(10)

    def _event(self):
        with self.cond:
            self.cond.notify_all()

    # ----- connections ------------------------------------------------------
    async def _check_path(self, path, headers):
        if path.split("?", 1)[0] != API_PATH:
            return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"Not Found\n"
        return None

    async def _serve(self, ws, path=None):
        peer = ws.remote_address
        with self.lock:
            conn = Connection(next(self._conn_ids), ws, f"{peer[0]}:{peer[1]}" if peer else "")
            self.connections[conn.id] = conn
            self.connection_count += 1
        self._event()
        try:
            async for message in ws:
                self._on_message(conn, message)
        except websockets.ConnectionClosed:
            pass
        finally:
            with self.lock:
                conn.closed = True
                conn.close_code = ws.close_code
            self._event()

    def _spawn(self, coro):
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    def _on_message(self, conn, message):
        if isinstance(message, bytes):
            raw = message.decode("utf-8", "replace")
        else:
            raw = message
        try:
            parsed = json.loads(raw)
        except ValueError:
            parsed = None
        with self.lock:
            conn.received.append({"time": time.monotonic(), "raw": raw, "parsed": parsed})
        self._event()
        if parsed is None:
            self._spawn(self._send_json(conn, {"jsonrpc": "2.0", "id": None, "error": error_object(
                PARSE_ERROR, "Parse error")}))
            return
        if not isinstance(parsed, dict) or not isinstance(parsed.get("method"), str):
            rid = parsed.get("id") if isinstance(parsed, dict) else None
            self._spawn(self._send_json(conn, {"jsonrpc": "2.0", "id": rid, "error": error_object(
                INVALID_REQUEST, "Invalid Request")}))
            return
        self._spawn(self._request(conn, parsed))

    async def _send(self, conn, text):
        try:
            await conn.ws.send(text)
        except websockets.ConnectionClosed:
            return False
        with self.lock:
            conn.sent.append(text)
        self._event()
        return True

    async def _send_json(self, conn, obj):
        return await self._send(conn, json.dumps(obj, separators=(",", ":")))

    def _take_fault(self, method):
        with self.lock:
            for f in self.faults:
                if f.method in (method, "*") and f.count != 0:
                    if f.count is not None:
                        f.count -= 1
                    return f
        return None

    async def _request(self, conn, req):
        method = req["method"]
        rid = req.get("id")
        params = req.get("params")
        fault = self._take_fault(method)
        if fault is not None:
            kind = fault.kind
            if kind == "delay":
                await asyncio.sleep(float(fault.args.get("seconds", 1.0)))
            elif kind == "no_answer":
                return
            elif kind == "close":
                await conn.ws.close(code=int(fault.args.get("code", 1011)),
                                    reason=str(fault.args.get("reason", "")))
                return
            elif kind == "abort":
                conn.ws.transport.abort()
                return
            elif kind == "send":
                await self._send(conn, fault.args.get("text", "this is not json").replace("$ID", json.dumps(rid)))
            elif kind == "raw":
                await self._send(conn, fault.args["text"].replace("$ID", json.dumps(rid)))
                return
            elif kind == "error":
                await self._send_json(conn, {"jsonrpc": "2.0", "id": rid,
                                             "error": _fault_error(fault.args)})
                return
            elif kind == "result":
                await self._send_json(conn, {"jsonrpc": "2.0", "id": rid,
                                             "result": fault.args.get("value")})
                return
        if "id" not in req:
            return  # a notification from the client: nothing to answer
        # Calls are carried out one at a time, in the order they arrive. One
        # that may run long (a query of a large state) goes to a thread of its
        # own, and so does every call that arrives while that thread has work,
        # so that the connections go on answering their pings, as a healthy
        # server does; any other is carried out at once. (The call holds the
        # state's lock: a message that arrives meanwhile still waits for it.)
        if self._calls_queued or self._runs_long(method):
            self._calls_queued += 1
            try:
                text, job = await asyncio.get_running_loop().run_in_executor(
                    self._calls, self._answer, conn, method, rid, params)
            finally:
                self._calls_queued -= 1
        else:
            text, job = self._answer(conn, method, rid, params)
        await self._send(conn, text)
        if job is not None:
            job.task = self._spawn(self._run_job(job))

    def _runs_long(self, method):
        return method.endswith(".query") and len(self.state.zfs.datasets) > LONG_CALL_DATASETS

    def _answer(self, conn, method, rid, params):
        """The text of a call's answer, and the job it started (if any)."""
        answer = {"jsonrpc": "2.0", "id": rid}
        job = None
        try:
            if params is None:
                params = []
            if not isinstance(params, list):
                raise einval("params must be an array")
            if method not in self.methods and method not in JOB_METHODS:
                answer["error"] = error_object(METHOD_NOT_FOUND, "Method not found")
            elif method not in PUBLIC_METHODS and not conn.logged_in:
                answer["error"] = CallError("ENOTAUTHENTICATED", "Not authenticated").to_json()
                answer["error"]["code"] = ENOTAUTHENTICATED
            elif method in JOB_METHODS:
                job = self._start_job(conn, method, params)
                answer["result"] = job.id
            else:
                with self.lock:
                    answer["result"] = self.methods[method](conn, params)
        except CallError as e:
            answer["error"] = e.to_json()
        except Exception as e:  # a bug of the simulator: report it, keep serving
            traceback.print_exc(file=sys.stderr)
            answer["error"] = CallError("EFAULT", f"internal error: {e!r}").to_json()
        return json.dumps(answer, separators=(",", ":")), job

    # ----- jobs -------------------------------------------------------------
    def _start_job(self, conn, method, params):
        with self.lock:
            work = self._job_work(conn, method, params)  # checks params, may raise
            job = Job(next(self._job_ids), method, params, conn.id)
            job.work = work
            self.jobs[job.id] = job
        return job

    def _job_work(self, conn, method, params):
        if method == "core.bulk":
            if len(params) < 2 or not isinstance(params[0], str) or not isinstance(params[1], list):
                raise einval("core.bulk takes a method name and a list of parameter lists")
            if not all(isinstance(p, list) for p in params[1]):
                raise einval("core.bulk: every call's parameters must be a list")
            return lambda job: self._bulk(conn, job, params[0], params[1])
        if method == "core.job_wait":
            target = params[0] if params else None
            if isinstance(target, bool) or not isinstance(target, (int, float)) \
                    or int(target) not in self.jobs:
                raise enoent(f"Job {json.dumps(target)} does not exist")
            return lambda job: self._wait(self.jobs[int(target)])
        if method == "replication.run_onetime":
            plan = replication.plan(self.state, params)
            return self._paced(lambda job, duration: replication.run(
                self.state, plan, self.lock, duration,
                lambda percent, text: self._progress(job, percent, text)))
        raise enoent(method)

    @staticmethod
    def _paced(work):
        """Work that spreads the job's duration over its own steps."""
        async def run(job):
            return await work(job, job.duration)
        run.paced = True
        return run

    async def _progress(self, job, percent, description):
        """Record a running job's progress and tell the subscribers."""
        with self.lock:
            job.percent = percent
            job.description = description
        await self._notify(job, "changed")
        self._event()

    async def _wait(self, target):
        await target.done.wait()
        if target.state in ("FAILED", "ABORTED"):
            raise JobFailed(target.error or "[EFAULT] job failed")
        return copy.deepcopy(target.result)

    async def _bulk(self, conn, job, method, calls):
        results = []
        for i, call in enumerate(calls):
            fault = self._take_fault(method)
            item = {"job_id": None, "result": None, "error": None}
            try:
                if fault is not None and fault.kind == "error":
                    raise CallError(fault.args.get("errname", "EFAULT"),
                                    fault.args.get("reason_text", fault.args.get(
                                        "message", "injected failure")))
                if method not in self.methods:
                    raise CallError("EINVAL", f"Method {method} cannot be called in a bulk job")
                if method not in PUBLIC_METHODS and not conn.logged_in:
                    raise CallError("ENOTAUTHENTICATED", "Not authenticated")
                with self.lock:
                    item["result"] = self.methods[method](conn, call)
            except CallError as e:
                item["error"] = e.reason
            except Exception as e:
                traceback.print_exc(file=sys.stderr)
                item["error"] = f"[EFAULT] internal error: {e!r}"
            results.append(item)
            await self._progress(job, int(100 * (i + 1) / len(calls)), f"{i + 1}/{len(calls)}")
            # Other work, such as the answer to the call that started this
            # job, goes out between the items, as on a real server.
            await asyncio.sleep(0)
        return results

    async def _run_job(self, job):
        with self.lock:
            job.state = "RUNNING"
            job.time_started = time.time()
            duration = self.job_durations.get(job.method, self.job_duration)
            failure = self.job_failures.get(job.method)
            if failure is not None:
                if failure[1] is not None:
                    failure[1] -= 1
                    if failure[1] <= 0:
                        self.job_failures.pop(job.method, None)
        job.duration = duration
        try:
            await self._notify(job, "added")
            if duration > 0 and not getattr(job.work, "paced", False):
                await asyncio.sleep(duration)
            if failure is not None:
                raise JobFailed(failure[0])
            result = await job.work(job)
            with self.lock:
                job.result = result
                job.state = "SUCCESS"
                job.percent = 100
        except (JobFailed, CallError) as e:
            text = e.text if isinstance(e, JobFailed) else e.reason
            with self.lock:
                job.error = text
                job.state = "FAILED"
                errname = text[1:text.index("]")] if text.startswith("[") and "]" in text \
                    else "EFAULT"
                job.exc_info = {"type": "CallError", "errname": errname, "extra": None,
                                "repr": text}
        except asyncio.CancelledError:
            # Aborted: the steps done so far stay done.
            with self.lock:
                job.error = ABORTED_ERROR
                job.state = "ABORTED"
        except Exception as e:
            traceback.print_exc(file=sys.stderr)
            with self.lock:
                job.error = f"[EFAULT] internal error: {e!r}"
                job.state = "FAILED"
        job.time_finished = time.time()
        await self._notify(job, "changed")
        job.done.set()
        self._event()

    async def _notify(self, job, msg):
        with self.lock:
            fields = job.fields()
            targets = [c for c in self.connections.values()
                       if c.subscribed and not c.closed
                       and (not self.notify_owner_only or c.id == job.owner)]
        note = {"jsonrpc": "2.0", "method": "collection_update",
                "params": {"msg": msg, "collection": "core.get_jobs", "id": job.id,
                           "fields": fields}}
        for c in targets:
            await self._send_json(c, note)

    # ----- methods that need the connection ---------------------------------
    def _register(self):
        plain = {}
        zfs.register(plain, self.state)
        for family in (nfs, services, iscsi, api_keys):
            family.register(plain, self.state)
        for name, fn in plain.items():
            self.methods[name] = (lambda f: lambda conn, params: f(params))(fn)
        self.methods.update({
            "core.ping": lambda conn, params: "pong",
            "auth.login_with_api_key": self._login_key,
            "auth.login": self._login_user,
            "auth.logout": self._logout,
            "auth.me": lambda conn, params: {"username": conn.user},
            "core.subscribe": self._subscribe,
            "core.unsubscribe": lambda conn, params: None,
            "core.get_jobs": lambda conn, params: query_list(
                [j.fields() for j in self.jobs.values()], params),
            "core.job_abort": self._job_abort,
            "api_key.create": lambda conn, params: self.state.api_keys.create(params, conn.user),
        })

    def _job_abort(self, conn, params):
        """Ends a running abortable job as ABORTED; a job that already ended stays as it is."""
        target = params[0] if params else None
        if isinstance(target, bool) or not isinstance(target, (int, float)) or int(target) not in self.jobs:
            raise enoent(f"Job {json.dumps(target)} does not exist")
        job = self.jobs[int(target)]
        if job.state in ("SUCCESS", "FAILED", "ABORTED"):
            return None
        if not job.abortable:
            raise einval(f"Job {job.id} ({job.method}) cannot be aborted")
        if job.task is not None:
            job.task.cancel()
        return None

    def _login(self, conn, ok, user):
        if ok:
            conn.logged_in = True
            conn.user = user
            self.login_count += 1
        else:
            self.failed_login_count += 1
        return ok

    def _login_key(self, conn, params):
        key = params[0] if params else None
        return self._login(conn, self.state.creds.check_key(key), "api-key")

    def _login_user(self, conn, params):
        user = params[0] if len(params) > 0 else None
        password = params[1] if len(params) > 1 else None
        return self._login(conn, self.state.creds.check_user(user, password), user)

    def _logout(self, conn, params):
        conn.logged_in = False
        conn.user = None
        conn.subscribed = False
        return True

    def _subscribe(self, conn, params):
        name = params[0] if params else None
        if not isinstance(name, str) or not name:
            raise einval("core.subscribe takes the name of an event source")
        if name == "core.get_jobs":
            conn.subscribed = True
        return f"sub-{next(self._sub_ids)}"


def _fault_error(args):
    errname = args.get("errname")
    code = args.get("code", 22 if errname is None else None)
    message = args.get("message", "Injected error")
    if errname is not None:
        err = CallError(errname, args.get("reason_text", message)).to_json()
        if code is not None:
            err["code"] = code
            err["data"]["error"] = code
        if "message" in args:
            err["message"] = message
        if "reason" in args:
            err["data"]["reason"] = args["reason"]
        return err
    err = {"code": code, "message": message}
    if "reason" in args:
        err["data"] = {"reason": args["reason"]}
    return err
