"""Run the simulator in a background thread of a test process."""

import asyncio
import threading

from .server import Simulator
from .tls import server_context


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
