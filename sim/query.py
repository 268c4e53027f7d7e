"""Query filters and options as the server's ``*.query`` methods read them.

A filter list is ANDed.  Each element is ``[field, op, value]``,
``["OR", [f1, f2, ...]]`` (each ``f`` a filter or a list of filters that is
ANDed), or a nested list of filters.  Fields may be dotted (``a.b``).  A field
that holds a property object (``{"value", "rawvalue", "parsed", ...}``)
matches when any of those three members matches.
"""

import copy
import re

from .errors import einval

_MISSING = object()


def _lookup(obj, field):
    cur = obj
    for part in field.split("."):
        if isinstance(cur, dict) and part in cur:
            cur = cur[part]
        else:
            return _MISSING
    return cur


def _candidates(value):
    if isinstance(value, dict) and ("value" in value or "parsed" in value):
        return [value.get(k) for k in ("value", "rawvalue", "parsed") if k in value]
    return [value]


def _same(a, b):
    # Booleans are not numbers here: true never equals 1.
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    return a == b


def _compare(op, left, right):
    if op == "=":
        return _same(left, right)
    if op == "!=":
        return not _same(left, right)
    if op in ("in", "nin"):
        if not isinstance(right, list):
            raise einval(f"filter operator {op!r} needs a list")
        found = any(_same(left, r) for r in right)
        return found if op == "in" else not found
    if op in ("^", "!^"):
        ok = isinstance(left, str) and isinstance(right, str) and left.startswith(right)
        return ok if op == "^" else not ok
    if op in ("$", "!$"):
        ok = isinstance(left, str) and isinstance(right, str) and left.endswith(right)
        return ok if op == "$" else not ok
    if op == "~":
        return isinstance(left, str) and isinstance(right, str) and re.search(right, left) is not None
    if op in (">", ">=", "<", "<="):
        try:
            return {">": left > right, ">=": left >= right, "<": left < right, "<=": left <= right}[op]
        except TypeError:
            return False
    raise einval(f"unknown filter operator {op!r}")


def _is_triple(f):
    return (isinstance(f, list) and len(f) == 3 and isinstance(f[0], str)
            and isinstance(f[1], str) and f[0] != "OR")


def check_filters(filters):
    """Raise EINVAL unless ``filters`` is a well-formed filter list."""
    if filters is None:
        return
    if not isinstance(filters, list):
        raise einval("query filters must be a list")
    for f in filters:
        _check_one(f)


def _check_one(f):
    if _is_triple(f):
        if f[1] not in ("=", "!=", "in", "nin", "^", "!^", "$", "!$", "~", ">", ">=", "<", "<="):
            raise einval(f"unknown filter operator {f[1]!r}")
        if f[1] in ("in", "nin") and not isinstance(f[2], list):
            raise einval(f"filter operator {f[1]!r} needs a list")
        return
    if isinstance(f, list) and len(f) == 2 and f[0] == "OR":
        if not isinstance(f[1], list) or not f[1]:
            raise einval("OR needs a non-empty list of filters")
        for sub in f[1]:
            _check_one(sub)
        return
    if isinstance(f, list) and all(isinstance(x, list) for x in f):
        for sub in f:
            _check_one(sub)
        return
    raise einval(f"invalid query filter {f!r}")


def match(obj, f):
    """True when ``obj`` satisfies one filter element."""
    if _is_triple(f):
        field, op, value = f
        found = _lookup(obj, field)
        if found is _MISSING:
            return op in ("!=", "nin")
        return any(_compare(op, c, value) for c in _candidates(found))
    if isinstance(f, list) and len(f) == 2 and f[0] == "OR":
        return any(match_all(obj, sub) if _is_list_of_filters(sub) else match(obj, sub)
                   for sub in f[1])
    return match_all(obj, f)


def _is_list_of_filters(f):
    return isinstance(f, list) and not _is_triple(f) and not (len(f) == 2 and f[0] == "OR") \
        and all(isinstance(x, list) for x in f)


def match_all(obj, filters):
    return all(match(obj, f) for f in (filters or []))


def split_params(params, nfs=False):
    """Return (filters, options) from the positional parameters of a query."""
    filters = params[0] if len(params) > 0 else []
    options = params[1] if len(params) > 1 else {}
    if filters is None:
        filters = []
    if options is None:
        options = {}
    check_filters(filters)
    if not isinstance(options, dict):
        raise einval("query options must be an object")
    extra = options.get("extra", {})
    if extra is None:
        extra = {}
    if not isinstance(extra, dict):
        raise einval("query option extra must be an object")
    return filters, options


def apply_options(items, options):
    """Order, page, select and count a list of matching objects."""
    items = list(items)
    for key in reversed(options.get("order_by") or []):
        desc = key.startswith("-")
        name = key.lstrip("-")
        items.sort(key=lambda o: (_lookup(o, name) is _MISSING, str(_lookup(o, name))), reverse=desc)
    offset = options.get("offset") or 0
    limit = options.get("limit") or 0
    if offset:
        items = items[offset:]
    if limit:
        items = items[:limit]
    select = options.get("select")
    if select:
        items = [{k: o[k] for k in select if k in o} for o in items]
    if options.get("count"):
        return len(items)
    if options.get("get"):
        if not items:
            raise einval("query with get found no object")
        return items[0]
    return items


def query_list(objects, params):
    """Filter and arrange plain objects (iSCSI, NFS, services, jobs)."""
    filters, options = split_params(params)
    found = [copy.deepcopy(o) for o in objects if match_all(o, filters)]
    return apply_options(found, options)
