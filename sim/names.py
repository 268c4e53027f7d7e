"""Dataset and snapshot names, and the parameter checks of the ZFS methods."""

import re

from .errors import einval

_COMPONENT = re.compile(r"^[A-Za-z0-9_.:-]+$")


def check_dataset_name(name):
    if not isinstance(name, str) or not name:
        raise einval("name: a dataset name is required")
    if name.startswith("/") or name.endswith("/") or "@" in name or len(name) > 255:
        raise einval(f"name: {name!r} is not a valid dataset name")
    for part in name.split("/"):
        if not _COMPONENT.match(part) or part in (".", ".."):
            raise einval(f"name: {name!r} is not a valid dataset name")


def check_snapshot_short_name(name):
    if not isinstance(name, str) or not _COMPONENT.match(name):
        raise einval(f"name: {name!r} is not a valid snapshot name")


def parent_of(name):
    return name.rsplit("/", 1)[0] if "/" in name else None


def is_below(name, root):
    return name == root or name.startswith(root + "/")


def str_param(params, i, what):
    if len(params) <= i or not isinstance(params[i], str) or not params[i]:
        raise einval(f"parameter {i + 1} must be the {what} name")
    return params[i]


def only_keys(obj, allowed, method):
    for k in obj:
        if k not in allowed:
            raise einval(f"{method}.{k}: Field was not expected")
