"""One-time local replication: copies matching snapshots between datasets."""

import asyncio
import re
import time

from .errors import CallError, einval, enoent
from .names import parent_of

_ALLOWED = {
    "direction", "transport", "source_datasets", "target_dataset", "recursive",
    "retention_policy", "naming_schema", "also_include_naming_schema", "name_regex", "exclude",
    "properties", "readonly", "properties_exclude", "properties_override", "restrict_schedule",
    "periodic_snapshot_tasks", "ssh_credentials", "netcat_active_side",
    "netcat_active_side_listen_address", "netcat_active_side_port_min",
    "netcat_active_side_port_max", "netcat_passive_side_connect_address", "sudo", "replicate",
    "encryption", "encryption_inherit", "encryption_key", "encryption_key_format",
    "encryption_key_location", "allow_from_scratch", "hold_pending_snapshots",
    "lifetime_value", "lifetime_unit", "compression", "speed_limit", "large_block", "embed",
    "compressed", "retries", "logging_level", "exclude_mountpoint_property",
    "only_from_scratch", "name", "schedule", "auto", "enabled", "lifetimes",
}

_ENUMS = {
    "direction": ("PUSH", "PULL"),
    "transport": ("LOCAL", "SSH", "SSH+NETCAT"),
    "retention_policy": ("SOURCE", "CUSTOM", "NONE"),
    "readonly": ("SET", "REQUIRE", "IGNORE"),
    "netcat_active_side": ("LOCAL", "REMOTE"),
    "encryption_key_format": ("HEX", "PASSPHRASE"),
    "lifetime_unit": ("HOUR", "DAY", "WEEK", "MONTH", "YEAR"),
    "compression": ("LZ4", "PIGZ", "PLZIP"),
    "logging_level": ("DEBUG", "INFO", "WARNING", "ERROR"),
}

_STRFTIME = {"%Y": r"\d{4}", "%m": r"\d{2}", "%d": r"\d{2}", "%H": r"\d{2}", "%M": r"\d{2}",
             "%S": r"\d{2}", "%z": r"[+-]\d{4}", "%s": r"\d+", "%%": "%"}


def _schema_regex(schema):
    out = []
    i = 0
    while i < len(schema):
        two = schema[i:i + 2]
        if two in _STRFTIME:
            out.append(_STRFTIME[two])
            i += 2
        else:
            out.append(re.escape(schema[i]))
            i += 1
    return re.compile("".join(out))


def plan(state, params):
    """Check the parameters; raise at once for what a call can be refused for."""
    if len(params) != 1 or not isinstance(params[0], dict):
        raise einval("replication.run_onetime takes one object")
    data = params[0]
    for k in data:
        if k not in _ALLOWED:
            raise einval(f"replication.run_onetime.{k}: Field was not expected")
    for k, values in _ENUMS.items():
        if k in data and data[k] not in values:
            raise einval(f"replication.run_onetime.{k}: invalid choice {data[k]!r}")
    for k in ("direction", "transport", "source_datasets", "target_dataset", "recursive",
              "retention_policy"):
        if k not in data:
            raise einval(f"replication.run_onetime.{k}: required")
    if data["transport"] != "LOCAL":
        if not data.get("ssh_credentials"):
            raise einval("replication.run_onetime.ssh_credentials: required for a remote transport")
        raise enoent(f"SSH credentials {data['ssh_credentials']} do not exist")
    sources = data["source_datasets"]
    if not isinstance(sources, list) or not sources or not all(isinstance(s, str) for s in sources):
        raise einval("replication.run_onetime.source_datasets: a non-empty list of datasets")
    if not isinstance(data["target_dataset"], str) or not data["target_dataset"]:
        raise einval("replication.run_onetime.target_dataset: a dataset name is required")
    if not isinstance(data["recursive"], bool):
        raise einval("replication.run_onetime.recursive: expected a boolean")
    schemas = list(data.get("naming_schema") or []) + list(data.get("also_include_naming_schema") or [])
    regex = data.get("name_regex")
    if not schemas and not regex:
        raise einval("replication.run_onetime: naming_schema, also_include_naming_schema "
                     "or name_regex is required")
    try:
        patterns = [_schema_regex(s) for s in schemas] + ([re.compile(regex)] if regex else [])
    except re.error as e:
        raise einval(f"replication.run_onetime.name_regex: {e}")
    target = data["target_dataset"]
    if target in sources or any(target.startswith(s + "/") for s in sources):
        raise einval("replication.run_onetime: the target lies inside a source")
    return {"data": data, "patterns": patterns}


def prepare(state, plan):
    """The steps of one replication, checked against the current state.

    A step is ("create", src, dst) or ("send", src, dst, short name); nothing
    changes here.  Raises CallError for what makes the job fail.
    """
    z = state.zfs
    data = plan["data"]
    patterns = plan["patterns"]
    sources = data["source_datasets"]
    target = data["target_dataset"]
    exclude = data.get("exclude") or []
    pairs = []
    for src in sources:
        if src not in z.datasets:
            raise CallError("ENOENT", f"Source dataset {src} does not exist")
        dst_root = target if len(sources) == 1 else f"{target}/{src.rsplit('/', 1)[-1]}"
        tree = z.subtree(src) if data["recursive"] else [src]
        for ds in tree:
            if any(ds == e or ds.startswith(e + "/") for e in exclude):
                continue
            pairs.append((ds, dst_root + ds[len(src):]))
    steps = []
    planned = set()
    for src, dst in pairs:
        snaps = [z.snapshots[s]["name"] for s in z.snapshots_of(src)
                 if any(p.fullmatch(z.snapshots[s]["name"]) for p in patterns)]
        if src == pairs[0][0] and not snaps:
            raise CallError("EFAULT", f"No snapshots of {src} match the naming schema or regex")
        if dst not in z.datasets:
            parent = parent_of(dst)
            if parent is None or (parent not in z.datasets and parent not in planned):
                raise CallError("ENOENT", f"Target parent {parent} does not exist")
            steps.append(("create", src, dst))
            planned.add(dst)
        else:
            existing = {z.snapshots[s]["name"] for s in z.snapshots_of(dst)}
            if existing and not existing & set(snaps) and not data.get("allow_from_scratch"):
                raise CallError("EFAULT", f"Target {dst} has snapshots but none in common with "
                                f"{src}; allow_from_scratch would destroy them")
        steps.extend(("send", src, dst, short) for short in snaps
                     if f"{dst}@{short}" not in z.snapshots)
    return steps


def apply(state, plan, step):
    """Carry out one step; returns the progress description of it."""
    z = state.zfs
    if step[0] == "create":
        _, src, dst = step
        parent = parent_of(dst)
        if parent not in z.datasets:
            raise CallError("ENOENT", f"Target parent {parent} does not exist")
        if dst not in z.datasets:
            src_rec = z.datasets.get(src)
            if src_rec is None:
                raise CallError("ENOENT", f"Source dataset {src} does not exist")
            local = {k: v for k, v in src_rec["local"].items() if k in ("volsize", "volblocksize")}
            if plan["data"].get("readonly", "SET") == "SET":
                local["readonly"] = "ON"
            z._add(dst, src_rec["type"], local, {})
        return f"Creating {dst}"
    _, src, dst, short = step
    if f"{src}@{short}" not in z.snapshots:
        raise CallError("ENOENT", f"Snapshot {src}@{short} does not exist")
    if dst not in z.datasets:
        raise CallError("ENOENT", f"Target dataset {dst} does not exist")
    name = f"{dst}@{short}"
    if name not in z.snapshots:
        z.snapshots[name] = {"dataset": dst, "name": short, "createtxg": z._next_txg(),
                             "creation": int(time.time()), "used": 0}
    return f"Sending {src}@{short} to {dst}"


async def run(state, plan, lock, duration, progress):
    """Copy every matching snapshot, spread over ``duration`` seconds.

    ``progress(percent, description)`` is awaited after every tick; there are at
    least ten ticks when the run takes time, so progress advances visibly.
    FAILED when a source is missing or has nothing to send.
    """
    with lock:
        steps = prepare(state, plan)
    ticks = max(len(steps), 10) if duration > 0 else max(len(steps), 1)
    done = 0
    for tick in range(ticks):
        if duration > 0:
            await asyncio.sleep(duration / ticks)
        upto = (tick + 1) * len(steps) // ticks
        description = None
        with lock:
            for step in steps[done:upto]:
                description = apply(state, plan, step)
        done = upto
        if description is None:
            description = f"Replicating to {plan['data']['target_dataset']}"
        await progress(int(100 * (tick + 1) / ticks), f"{description} ({done}/{len(steps)})")
    return None
