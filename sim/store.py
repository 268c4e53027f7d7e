"""The store of one object kind and the value checks that every kind's methods share."""

import copy
import ipaddress
import json
import re

from .errors import einval, enoent, object_param


class Store:
    """Objects of one kind with integer ids given out in order."""

    def __init__(self, kind):
        self.kind = kind
        self.items = {}
        self.next_id = 1

    def load(self, objects):
        self.items = {}
        self.next_id = 1
        for o in objects:
            o = copy.deepcopy(o)
            if "id" not in o:
                o["id"] = self.next_id
            self.items[o["id"]] = o
            self.next_id = max(self.next_id, o["id"] + 1)

    def dump(self):
        return [copy.deepcopy(self.items[k]) for k in sorted(self.items)]

    def get(self, oid):
        if isinstance(oid, bool) or not isinstance(oid, (int, float)) or oid not in self.items:
            raise enoent(f"{self.kind} {json.dumps(oid)} does not exist")
        return self.items[int(oid)]

    def add(self, obj):
        obj["id"] = self.next_id
        self.next_id += 1
        self.items[obj["id"]] = obj
        return copy.deepcopy(obj)

    def others(self, oid=None):
        return [o for k, o in sorted(self.items.items()) if k != oid]


# ----- value checks -------------------------------------------------------------

def only(data, allowed, method):
    for k in data:
        if k not in allowed:
            raise einval(f"{method}.{k}: Field was not expected")


def bool_field(data, key, method):
    if key in data and not isinstance(data[key], bool):
        raise einval(f"{method}.{key}: expected a boolean")


def str_field(data, key, method, nullable=False):
    if key in data:
        v = data[key]
        if v is None and nullable:
            return
        if not isinstance(v, str):
            raise einval(f"{method}.{key}: expected a string")


def int_field(data, key, method, lo=None, hi=None, nullable=False):
    if key in data:
        v = data[key]
        if v is None and nullable:
            return
        if isinstance(v, bool) or not isinstance(v, (int, float)) or v != int(v):
            raise einval(f"{method}.{key}: expected an integer")
        v = int(v)
        if (lo is not None and v < lo) or (hi is not None and v > hi):
            raise einval(f"{method}.{key}: {v} is outside {lo}..{hi}")
        data[key] = v


def enum_field(data, key, method, values):
    if key in data:
        v = data[key]
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            v = str(int(v))
        if not isinstance(v, str) or v.upper() not in values:
            raise einval(f"{method}.{key}: invalid choice {data[key]!r}; valid: {', '.join(values)}")
        data[key] = v.upper()


def list_of_str(data, key, method, sep=r"[,\s]+"):
    """Lists of texts; a single text is read as JSON or as a separated list."""
    if key not in data:
        return
    v = data[key]
    if isinstance(v, str):
        v = text_to_value(v, sep)
    if not isinstance(v, list) or not all(isinstance(x, str) for x in v):
        raise einval(f"{method}.{key}: expected a list of strings")
    data[key] = v


def text_to_value(text, sep=r"[,\s]+"):
    stripped = text.strip()
    if stripped.startswith(("[", "{")):
        try:
            return json.loads(stripped)
        except ValueError:
            raise einval(f"{text!r} is not valid JSON")
    return [x for x in re.split(sep, stripped) if x]


def networks(data, key, method):
    list_of_str(data, key, method)
    for net in data.get(key, []):
        try:
            ipaddress.ip_network(net, strict=False)
        except ValueError:
            raise einval(f"{method}.{key}: {net!r} is not a network in CIDR notation")


def obj_param(params, i, method, optional=False):
    return copy.deepcopy(object_param(params, i, method, optional))
