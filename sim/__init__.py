"""Simulated Quarrix server: JSON-RPC 2.0 over a WebSocket at /api/current.

Run it standalone with ``python3 -m sim --listen 127.0.0.1:0 --self-signed``
or in-process from tests through :mod:`sim.testing`.
"""

from .server import Simulator, DEFAULT_API_KEY  # noqa: F401
