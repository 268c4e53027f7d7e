"""Run the simulator in a background thread of a test process."""

import asyncio
import threading

from .server import Simulator
from .tls import server_context

# A user that test servers accept for auth.login (a test setting, not a server default).
TEST_USERS = {"operator": "operator-password"}


class SimThread:
    """A Simulator on its own event loop in a daemon thread.

    Attribute access falls through to the Simulator, so ``handle.add_fault``,
    ``handle.log()``, ``handle.stats()``, ``handle.wait_until`` etc. work.
    """

    def __init__(self, tls=None, **kwargs):
        """``tls``: None for ws://, or a (cert_file, key_file) pair for wss://."""
        self.cert_file = tls[0] if tls else None
        self.key_file = tls[1] if tls else None
        ctx = server_context(*tls) if tls else None
        self.sim = Simulator(ssl_context=ctx, **kwargs)
        self.loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._error = None
        self.thread = threading.Thread(target=self._run, name="quarrix-sim", daemon=True)
        self.thread.start()
        if not self._ready.wait(30):
            raise RuntimeError("simulator did not start within 30 s")
        if self._error is not None:
            raise self._error

    def _run(self):
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_until_complete(self.sim.start())
        except BaseException as e:  # reported to the starting thread
            self._error = e
            self._ready.set()
            return
        self._ready.set()
        self.loop.run_forever()
        self.loop.run_until_complete(self.sim.stop())
        self.loop.close()

    def stop(self):
        if self.thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)

    @property
    def url(self):
        return self.sim.url

    @property
    def host(self):
        return self.sim.hostport

    @property
    def api_key(self):
        return self.sim.api_keys[0]

    def __getattr__(self, name):
        return getattr(self.sim, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class RpcClient:
    """A small JSON-RPC client over websockets for tests (use from async code).

    Answers are matched by id; ``collection_update`` notifications go to
    ``notes`` (an asyncio.Queue of the params objects); every other message,
    parsed or not, is kept in ``others``.
    """

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.pending = {}
        self.notes = asyncio.Queue()
        self.others = []
        self.closed = asyncio.Event()
        self._reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def connect(cls, url, cafile=None, **kwargs):
        import ssl
        import websockets
        ctx = None
        if url.startswith("wss:"):
            ctx = ssl.create_default_context(cafile=cafile)
        ws = await websockets.connect(url, ssl=ctx, max_size=None, ping_interval=None, **kwargs)
        return cls(ws)

    async def _read(self):
        import json
        import websockets
        try:
            async for message in self.ws:
                try:
                    obj = json.loads(message)
                except ValueError:
                    self.others.append(message)
                    continue
                if isinstance(obj, dict) and obj.get("method") == "collection_update":
                    await self.notes.put(obj["params"])
                elif isinstance(obj, dict) and obj.get("id") in self.pending:
                    fut = self.pending.pop(obj["id"])
                    if not fut.done():
                        fut.set_result(obj)
                else:
                    self.others.append(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closed.set()
            for fut in self.pending.values():
                if not fut.done():
                    fut.set_exception(ConnectionError("connection closed"))

    async def send(self, method, params=None):
        """Send a request; return the future of its answer."""
        import json
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = fut
        await self.ws.send(json.dumps({"id": self.next_id, "jsonrpc": "2.0", "method": method,
                                       "params": params}))
        return fut

    async def call(self, method, params=None, timeout=5.0):
        """The whole answer object of one call."""
        fut = await self.send(method, params)
        return await asyncio.wait_for(fut, timeout)

    async def result(self, method, params=None, timeout=5.0):
        """The ``result`` of one call; an error answer raises AssertionError."""
        answer = await self.call(method, params, timeout)
        assert "error" not in answer, answer
        return answer["result"]

    async def login(self, key):
        assert await self.result("auth.login_with_api_key", [key]) is True

    async def job_end(self, job_id, timeout=5.0):
        """Fields of the first SUCCESS/FAILED notification of ``job_id``."""
        async def loop():
            while True:
                note = await self.notes.get()
                if note["id"] == job_id and note["fields"]["state"] in ("SUCCESS", "FAILED"):
                    return note["fields"]
        return await asyncio.wait_for(loop(), timeout)

    async def close(self):
        await self.ws.close()
        self._reader.cancel()
