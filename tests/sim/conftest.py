"""Fixtures for the simulator's own tests: an in-process server, ws and wss."""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from sim.testing import TEST_USERS, SimThread  # noqa: E402
from sim.tls import make_self_signed  # noqa: E402


@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    return make_self_signed(str(tmp_path_factory.mktemp("cert")))


@pytest.fixture
def server(certificate):
    with SimThread(tls=certificate, users=TEST_USERS) as s:
        yield s


@pytest.fixture
def plain_server():
    with SimThread(users=TEST_USERS) as s:
        yield s
