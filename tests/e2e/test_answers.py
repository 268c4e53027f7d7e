"""Answers of every shape from the server, the daemon and a proxy: the tool decodes what it can,
reports what it cannot, and never aborts or waits past its time limit.

Each shape is made on purpose: simulator faults and state, a stand-in daemon that keeps its
connections open, a proxy written here.
"""

import copy
import json

import pytest

import harness
from harness import failed, ok
from sim.state import DEFAULT_FIXTURE


def with_long_comments(count, length):
    """The default state plus `count` datasets whose comments are `length` characters long."""
    state = copy.deepcopy(DEFAULT_FIXTURE)
    for i in range(count):
        state["datasets"].append({"name": f"tank/c{i:03}", "properties": {"comments": f"{i:03}" + "c" * (length - 3)}})
    return state


@pytest.mark.parametrize("count, length", [(30, 300), (60, 2000), (8, 100000)])
@pytest.mark.parametrize("args", [["dataset", "list", "-a"], ["dataset", "list", "-o", "name,comments"],
                                  ["dataset", "list", "-a", "--json"], ["list", "-a"]])
def test_long_property_values_are_listed_whole(qsim, sim, count, length, args):
    sim.set_state(with_long_comments(count, length))
    result = qsim(*args)
    assert (result.returncode, result.stderr) == (0, ""), result
    for i in range(count):
        assert f"{i:03}" + "c" * (length - 3) in result.stdout
