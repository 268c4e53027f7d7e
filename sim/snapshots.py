"""Snapshots: taken per dataset with increasing createtxg, and the methods on them."""

import time

from . import props as P
from .errors import ebusy, eexist, einval, enoent, object_param
from .names import (check_dataset_name, check_snapshot_short_name, is_below, only_keys,
                    parent_of, str_param)
from .query import apply_options, match_all, split_params


class SnapshotMethods:
    """The snapshot half of the ZFS state; mixed into Zfs, whose records it reads."""

    def snapshot_object(self, snapname, wanted=None):
        s = self.snapshots[snapname]
        ds = s["dataset"]
        values = {"createtxg": s["createtxg"], "creation": str(s["creation"]), "used": s["used"],
                  "referenced": self.datasets[ds]["own_used"]}
        properties = {}
        for k, v in s.get("props", {}).items():
            if wanted is None or k in wanted:
                properties[k] = {"value": v, "rawvalue": v, "parsed": v, "source": "LOCAL"}
        for k, v in values.items():
            if wanted is not None and k not in wanted:
                continue
            if k in ("used", "referenced"):
                properties[k] = P.prop_object(k, v, "NONE")
            else:
                properties[k] = {"value": str(v), "rawvalue": str(v), "parsed": v, "source": "NONE"}
        return {
            "id": snapname, "name": snapname, "dataset": ds, "snapshot_name": s["name"],
            "pool": ds.split("/")[0], "type": "SNAPSHOT", "createtxg": str(s["createtxg"]),
            "holds": {tag: 1 for tag in s.get("holds", [])},
            "defer_destroy": bool(s.get("defer_destroy")), "properties": properties,
        }

    def query_snapshots(self, params):
        return self._indexed(self._query_snapshots, params)

    def _query_snapshots(self, params):
        filters, options = split_params(params)
        extra = options.get("extra") or {}
        wanted = extra.get("properties")
        names = sorted(self.snapshots, key=lambda n: (self.snapshots[n]["dataset"],
                                                      self.snapshots[n]["createtxg"]))
        items = [self.snapshot_object(n, wanted) for n in names
                 if match_all(self.snapshot_object(n), filters)]
        return apply_options(items, options)

    def create_snapshot(self, params):
        data = object_param(params, 0, "zfs.snapshot.create")
        only_keys(data, {"dataset", "name", "recursive", "exclude", "properties",
                          "suspend_vms", "vmware_sync", "naming_schema"}, "zfs.snapshot.create")
        ds = data.get("dataset")
        if not isinstance(ds, str):
            raise einval("dataset: a dataset name is required")
        self.get(ds)
        short = data.get("name")
        check_snapshot_short_name(short)
        recursive = data.get("recursive", False)
        if not isinstance(recursive, bool):
            raise einval("recursive: expected a boolean")
        exclude = data.get("exclude") or []
        if not isinstance(exclude, list) or not all(isinstance(e, str) for e in exclude):
            raise einval("exclude: expected a list of dataset names")
        snapprops = data.get("properties") or {}
        if not isinstance(snapprops, dict):
            raise einval("properties: expected an object")
        snapprops = {k: P.user_value_text(v) for k, v in snapprops.items()}
        targets = [n for n in self.subtree(ds)] if recursive else [ds]
        targets = [n for n in targets if n == ds or not any(is_below(n, e) for e in exclude)]
        for n in targets:
            if f"{n}@{short}" in self.snapshots:
                raise eexist(f"Snapshot {n}@{short} already exists")
        txg = self._next_txg()
        for n in targets:
            self.snapshots[f"{n}@{short}"] = {"dataset": n, "name": short, "createtxg": txg,
                                              "creation": int(time.time()), "used": 0,
                                              "props": dict(snapprops)}
        return self.snapshot_object(f"{ds}@{short}")

    def get_snapshot(self, name):
        if not isinstance(name, str) or name not in self.snapshots:
            raise enoent(f"Snapshot {name} does not exist")
        return self.snapshots[name]

    def delete_snapshot(self, params):
        name = str_param(params, 0, "snapshot")
        opts = object_param(params, 1, "zfs.snapshot.delete", optional=True)
        only_keys(opts, {"recursive", "defer"}, "zfs.snapshot.delete")
        s = self.get_snapshot(name)
        victims = [name]
        if opts.get("recursive"):
            for n in self.subtree(s["dataset"]):
                other = f"{n}@{s['name']}"
                if other != name and other in self.snapshots:
                    victims.append(other)
        for v in victims:
            self._refuse_held(v)
            clones = self.clones_of(v)
            if clones and not opts.get("defer"):
                raise ebusy(f"Snapshot {v} has dependent clones: {', '.join(clones)}")
        for v in victims:
            if self.clones_of(v):
                self.snapshots[v]["defer_destroy"] = True
            else:
                del self.snapshots[v]
        return True

    def reap_deferred(self):
        """Destroy the snapshots marked for deferred destruction whose last clone is gone."""
        for name in [n for n, s in self.snapshots.items()
                     if s.get("defer_destroy") and not self.clones_of(n)]:
            del self.snapshots[name]

    def rollback(self, params):
        name = str_param(params, 0, "snapshot")
        opts = object_param(params, 1, "zfs.snapshot.rollback", optional=True)
        only_keys(opts, {"force", "recursive", "recursive_clones", "recursive_rollback"},
                   "zfs.snapshot.rollback")
        s = self.get_snapshot(name)
        targets = [(s["dataset"], name)]
        if opts.get("recursive_rollback"):
            for n in self.subtree(s["dataset"])[1:]:
                other = f"{n}@{s['name']}"
                if other not in self.snapshots:
                    raise enoent(f"Snapshot {other} does not exist for a recursive rollback")
                targets.append((n, other))
        for ds, snap in targets:
            newer = [x for x in self.snapshots_of(ds)
                     if self.snapshots[x]["createtxg"] > self.snapshots[snap]["createtxg"]]
            if newer and not (opts.get("recursive") or opts.get("recursive_clones")):
                raise einval(f"{snap} is not the most recent snapshot; more recent ones exist: "
                             f"{', '.join(newer)}; use recursive to destroy them")
            for x in newer:
                self._refuse_held(x)
                clones = self.clones_of(x)
                if clones and not opts.get("recursive_clones"):
                    raise ebusy(f"Snapshot {x} has dependent clones: {', '.join(clones)}")
        for ds, snap in targets:
            for x in [x for x in self.snapshots_of(ds)
                      if self.snapshots[x]["createtxg"] > self.snapshots[snap]["createtxg"]]:
                for c in self.clones_of(x):
                    self.delete_dataset([c, {"recursive": True}])
                del self.snapshots[x]
        return None

    def clone(self, params):
        data = object_param(params, 0, "zfs.snapshot.clone")
        only_keys(data, {"snapshot", "dataset_dst", "dataset_properties"}, "zfs.snapshot.clone")
        snap = data.get("snapshot")
        s = self.get_snapshot(snap)
        dst = data.get("dataset_dst")
        check_dataset_name(dst)
        if dst in self.datasets:
            raise eexist(f"Dataset {dst} already exists")
        if dst.split("/")[0] != snap.split("/")[0]:
            raise einval("a clone must be in the pool of its snapshot")
        parent = parent_of(dst)
        if parent is None or parent not in self.datasets:
            raise enoent(f"Parent dataset {parent} does not exist")
        if self.datasets[parent]["type"] != "FILESYSTEM":
            raise einval(f"Parent {parent} is a volume and cannot have children")
        src = self.datasets[s["dataset"]]
        local = {k: v for k, v in src["local"].items() if k in ("volsize", "volblocksize")}
        self._add(dst, src["type"], local, {}, origin=snap)
        return True

    # The tag the server's own holds carry.
    HOLD_TAG = "quarrix"

    def _refuse_held(self, name):
        if self.snapshots[name].get("holds"):
            raise ebusy(f"Snapshot {name} is held: release it first")

    def _hold_targets(self, method, params):
        """The snapshot named by the first parameter and, with recursive, its namesakes below."""
        name = str_param(params, 0, "snapshot")
        opts = object_param(params, 1, method, optional=True)
        only_keys(opts, {"recursive"}, method)
        recursive = opts.get("recursive", False)
        if not isinstance(recursive, bool):
            raise einval("recursive: expected a boolean")
        s = self.get_snapshot(name)
        if not recursive:
            return [name]
        return [f"{n}@{s['name']}" for n in self.subtree(s["dataset"]) if f"{n}@{s['name']}" in self.snapshots]

    def hold_snapshot(self, params):
        for name in self._hold_targets("pool.snapshot.hold", params):
            holds = self.snapshots[name].setdefault("holds", [])
            if self.HOLD_TAG not in holds:
                holds.append(self.HOLD_TAG)
        return None

    def release_snapshot(self, params):
        for name in self._hold_targets("pool.snapshot.release", params):
            holds = self.snapshots[name].get("holds") or []
            if self.HOLD_TAG in holds:
                holds.remove(self.HOLD_TAG)
        return None

    def rename_snapshot(self, params):
        old = str_param(params, 0, "snapshot")
        new = str_param(params, 1, "new name")
        s = self.get_snapshot(old)
        ds, _, short = new.partition("@")
        if ds != s["dataset"]:
            raise einval("a snapshot can only be renamed within its dataset")
        check_snapshot_short_name(short)
        if new in self.snapshots:
            raise eexist(f"Snapshot {new} already exists")
        rec = self.snapshots.pop(old)
        self.snapshots[new] = dict(rec, name=short)
        for d in self.datasets.values():
            if d["origin"] == old:
                d["origin"] = new
        return None
