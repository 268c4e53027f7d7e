"""Simulated Quarrix server: JSON-RPC 2.0 over a WebSocket at /api/current.

Run it standalone with ``/usr/bin/python3 -m sim --listen 127.0.0.1:0 --self-signed``
(an interpreter with the websockets package: Debian's python3-websockets) or
in-process from tests through :mod:`sim.testing`.
"""


def __getattr__(name):
    # Loaded on first use, so that ``python -m sim`` can explain a missing
    # websockets package before anything imports it.
    if name in ("Simulator", "DEFAULT_API_KEY"):
        from . import server
        return getattr(server, name)
    raise AttributeError(name)
