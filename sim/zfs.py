"""Datasets and volumes, and the methods that work on them."""

import time

from . import props as P
from .errors import ebusy, eexist, einval, enoent, object_param
from .names import check_dataset_name, is_below, only_keys, parent_of, str_param
from .query import apply_options, match_all, split_params
from .snapshots import SnapshotMethods

POOL_SIZE = 1 << 40
DEFAULT_FS_USED = 96 * 1024

_CREATE_KEYS = {"name", "type", "create_ancestors", "sparse", "force_size", "user_properties"}


class Zfs(SnapshotMethods):
    """Pools are root datasets (names without "/")."""

    def __init__(self):
        self.datasets = {}   # name -> record
        self.snapshots = {}  # "ds@snap" -> record
        self.txg = 1
        self._index = None   # set only while a query reads the state

    # ----- fixture form -----------------------------------------------------
    def load(self, datasets, snapshots):
        self.datasets.clear()
        self.snapshots.clear()
        self.txg = 1
        for d in sorted(datasets, key=lambda d: d["name"].count("/")):
            name = d["name"]
            dstype = d.get("type", "FILESYSTEM").upper()
            local = {}
            for k, v in (d.get("properties") or {}).items():
                local[k] = P.normalize(k, v, dstype)
            if dstype == "VOLUME":
                local.setdefault("volsize", P.parse_size("volsize", d.get("volsize", 1 << 30)))
                local.setdefault("volblocksize", P.PROPS["volblocksize"].default)
            self.datasets[name] = {
                "name": name,
                "type": dstype,
                "local": local,
                "user": {k: P.user_value_text(v) for k, v in (d.get("user_properties") or {}).items()},
                "origin": d.get("origin") or "",
                "createtxg": self._next_txg(),
                "creation": int(d.get("creation", time.time())),
                "own_used": int(d.get("used", DEFAULT_FS_USED if dstype == "FILESYSTEM"
                                      else local.get("volsize", 0))),
            }
        for s in sorted(snapshots, key=lambda s: s.get("createtxg", 0)):
            ds, _, short = s["name"].partition("@")
            if ds not in self.datasets:
                raise ValueError(f"snapshot {s['name']} of a missing dataset")
            if s.get("createtxg"):
                txg = int(s["createtxg"])
                self.txg = max(self.txg, txg)
            else:
                txg = self._next_txg()
            self.snapshots[s["name"]] = {"dataset": ds, "name": short, "createtxg": txg,
                                         "creation": int(s.get("creation", time.time())),
                                         "used": int(s.get("used", 0)),
                                         "props": {k: P.user_value_text(v) for k, v in
                                                   (s.get("properties") or {}).items()},
                                         "defer_destroy": bool(s.get("defer_destroy")),
                                         "holds": sorted(s.get("holds") or [])}

    def dump(self):
        out_ds = []
        for name in sorted(self.datasets):
            d = self.datasets[name]
            item = {"name": name, "type": d["type"],
                    "properties": {k: v for k, v in d["local"].items()},
                    "user_properties": dict(d["user"]), "used": d["own_used"]}
            if d["origin"]:
                item["origin"] = d["origin"]
            out_ds.append(item)
        out_snap = []
        for n, s in sorted(self.snapshots.items(), key=lambda kv: kv[1]["createtxg"]):
            item = {"name": n, "createtxg": s["createtxg"]}
            if s.get("props"):
                item["properties"] = dict(s["props"])
            if s.get("defer_destroy"):
                item["defer_destroy"] = True
            if s.get("holds"):
                item["holds"] = list(s["holds"])
            out_snap.append(item)
        return out_ds, out_snap

    def _next_txg(self):
        self.txg += 1
        return self.txg

    # ----- lookups ----------------------------------------------------------
    def get(self, name):
        d = self.datasets.get(name) if isinstance(name, str) else None
        if d is None:
            raise enoent(f"Dataset {name} does not exist")
        return d

    def children(self, name):
        if self._index is not None:
            return self._index["children"].get(name, [])
        return sorted(n for n in self.datasets if parent_of(n) == name)

    def subtree(self, name):
        return sorted(n for n in self.datasets if is_below(n, name))

    def snapshots_of(self, name):
        if self._index is not None:
            return self._index["snapshots"].get(name, [])
        return sorted((n for n, s in self.snapshots.items() if s["dataset"] == name),
                      key=lambda n: self.snapshots[n]["createtxg"])

    def clones_of(self, snapname):
        return sorted(n for n, d in self.datasets.items() if d["origin"] == snapname)

    def effective(self, name, prop):
        d = self.datasets[name]
        p = P.PROPS[prop]
        if prop in d["local"]:
            return d["local"][prop], "LOCAL", None
        if p.inherit:
            anc = parent_of(name)
            while anc is not None:
                a = self.datasets.get(anc)
                if a is not None and prop in a["local"]:
                    return a["local"][prop], "INHERITED", anc
                anc = parent_of(anc)
        return p.default, "DEFAULT", None

    def used(self, name):
        if self._index is not None and name in self._index["used"]:
            return self._index["used"][name]
        total = self.datasets[name]["own_used"]
        for child in self.children(name):
            total += self.used(child)
        for s in self.snapshots_of(name):
            total += self.snapshots[s]["used"]
        if self._index is not None:
            self._index["used"][name] = total
        return total

    def _build_index(self):
        """Lookups for one read-only pass over a large state (a query)."""
        children, snaps = {}, {}
        for n in sorted(self.datasets):
            p = parent_of(n)
            if p is not None:
                children.setdefault(p, []).append(n)
        for n, rec in sorted(self.snapshots.items(), key=lambda kv: kv[1]["createtxg"]):
            snaps.setdefault(rec["dataset"], []).append(n)
        return {"children": children, "snapshots": snaps, "used": {}}

    # ----- query answers ----------------------------------------------------
    def _computed(self, name):
        d = self.datasets[name]
        pool = name.split("/")[0]
        used = self.used(name)
        snap_used = sum(self.snapshots[s]["used"] for s in self.snapshots_of(name))
        return {
            "used": used, "referenced": d["own_used"], "usedbydataset": d["own_used"],
            "usedbychildren": used - d["own_used"] - snap_used, "usedbysnapshots": snap_used,
            "available": max(POOL_SIZE - self.used(pool), 0),
            "creation": str(d["creation"]), "origin": d["origin"],
            "compressratio": "1.00x", "encryption": "off",
        }

    def dataset_object(self, name, wanted, with_user, children):
        d = self.datasets[name]
        obj = {
            "id": name, "name": name, "pool": name.split("/")[0], "type": d["type"],
            "mountpoint": f"/mnt/{name}" if d["type"] == "FILESYSTEM" else None,
            "encrypted": False, "locked": False, "children": children,
        }
        computed = self._computed(name)
        for prop in P.PROPS:
            if not P.applies(prop, d["type"]) or (wanted is not None and prop not in wanted):
                continue
            if P.PROPS[prop].readonly:
                obj[prop] = P.prop_object(prop, computed[prop], "NONE")
            else:
                value, source, info = self.effective(name, prop)
                obj[prop] = P.prop_object(prop, value, source, info)
        if with_user:
            obj["user_properties"] = self._user_props(name)
        return obj

    def _user_props(self, name):
        out = {}
        anc = name
        while anc is not None:
            for k, v in self.datasets[anc]["user"].items():
                if k not in out:
                    src = "LOCAL" if anc == name else "INHERITED"
                    out[k] = {"value": v, "rawvalue": v, "parsed": v, "source": src}
            anc = parent_of(anc)
        return out

    def _indexed(self, read, *args):
        """Runs one read-only pass over the state with the lookups indexed."""
        self._index = self._build_index()
        try:
            return read(*args)
        finally:
            self._index = None

    def query_datasets(self, params):
        return self._indexed(self._query_datasets, params)

    def _query_datasets(self, params):
        filters, options = split_params(params)
        extra = options.get("extra") or {}
        flat = extra.get("flat", True)
        recurse = extra.get("retrieve_children", True)
        wanted = extra.get("properties")
        if wanted is not None and not isinstance(wanted, list):
            raise einval("extra.properties must be a list or null")
        with_user = extra.get("user_properties", True)

        def full(name):
            return self.dataset_object(name, None, True, [])

        matched = [n for n in sorted(self.datasets) if match_all(full(n), filters)]

        def build(name):
            kids = [build(c) for c in self.children(name)] if (recurse and not flat) else []
            return self.dataset_object(name, wanted, with_user, kids)

        if flat or not recurse:
            items = [build(n) for n in matched]
        else:
            mset = set(matched)
            roots = [n for n in matched
                     if not any(a in mset for a in _ancestors(n))]
            items = [build(n) for n in roots]
        return apply_options(items, options)

    # ----- dataset changes --------------------------------------------------
    def create_dataset(self, params):
        data = object_param(params, 0, "pool.dataset.create")
        name = data.get("name")
        check_dataset_name(name)
        if "/" not in name:
            raise einval(f"name: {name} is a pool; pools are not created here")
        if name in self.datasets:
            raise eexist(f"Dataset {name} already exists")
        dstype = str(data.get("type", "FILESYSTEM")).upper()
        if dstype not in ("FILESYSTEM", "VOLUME"):
            raise einval(f"type: invalid choice {data.get('type')!r}")
        local, user = self._check_changes(data, dstype, creating=True)
        if dstype == "VOLUME":
            if "volsize" not in local or local["volsize"] <= 0:
                raise einval("volsize: a volume needs a size")
            local.setdefault("volblocksize", P.PROPS["volblocksize"].default)
            if local["volsize"] % local["volblocksize"]:
                raise einval("volsize: must be a multiple of volblocksize "
                             f"({P.BLOCK_SIZES[local['volblocksize']]})")
            if not data.get("sparse"):
                local.setdefault("refreservation", local["volsize"])
        parent = parent_of(name)
        missing = []
        while parent is not None and parent not in self.datasets:
            missing.append(parent)
            parent = parent_of(parent)
        if parent is None:
            raise enoent(f"Pool {name.split('/')[0]} does not exist")
        if missing and not data.get("create_ancestors"):
            raise enoent(f"Parent dataset {missing[0]} does not exist")
        if self.datasets[parent]["type"] != "FILESYSTEM":
            raise einval(f"Parent {parent} is a volume and cannot have children")
        for anc in reversed(missing):
            self._add(anc, "FILESYSTEM", {}, {})
        self._add(name, dstype, local, user)
        # The pool's usage in the answer sums the whole tree: index it once.
        return self._indexed(self.dataset_object, name, None, True, [])

    def _add(self, name, dstype, local, user, origin=""):
        self.datasets[name] = {
            "name": name, "type": dstype, "local": local, "user": user, "origin": origin,
            "createtxg": self._next_txg(), "creation": int(time.time()),
            "own_used": local.get("volsize", 0) if dstype == "VOLUME" else DEFAULT_FS_USED,
        }

    def _check_changes(self, data, dstype, creating):
        local, user = {}, {}
        for key, value in data.items():
            if key in _CREATE_KEYS:
                continue
            if not creating and P.PROPS.get(key) and P.PROPS[key].create_only:
                raise einval(f"{key}: can only be set when the dataset is created")
            local[key] = P.normalize(key, value, dstype)
        if creating:
            local = {k: v for k, v in local.items() if v != "INHERIT"}
        ups = data.get("user_properties")
        if ups is not None:
            if not isinstance(ups, list):
                raise einval("user_properties: expected a list of {key, value} objects")
            for item in ups:
                if not isinstance(item, dict) or "key" not in item or "value" not in item:
                    raise einval("user_properties: each entry needs key and value")
                key = item["key"]
                if not isinstance(key, str) or ":" not in key or key.startswith(":"):
                    raise einval(f"user_properties: {key!r} must have the form namespace:name")
                user[key] = P.user_value_text(item["value"])
        for flag in ("create_ancestors", "sparse", "force_size"):
            if flag in data and not isinstance(data[flag], bool):
                raise einval(f"{flag}: expected a boolean")
        if not creating:
            for flag in ("create_ancestors", "sparse"):
                if flag in data:
                    raise einval(f"{flag}: Field was not expected")
        return local, user

    def update_dataset(self, params):
        name = str_param(params, 0, "dataset")
        d = self.get(name)
        data = object_param(params, 1, "pool.dataset.update")
        for key in ("name", "type"):
            if key in data:
                raise einval(f"{key}: Field was not expected")
        local, user = self._check_changes(data, d["type"], creating=False)
        if "volsize" in local:
            bs = d["local"].get("volblocksize", P.PROPS["volblocksize"].default)
            if local["volsize"] <= 0 or local["volsize"] % bs:
                raise einval(f"volsize: must be a positive multiple of {P.BLOCK_SIZES[bs]}")
        for k, v in local.items():
            if v == "INHERIT":
                d["local"].pop(k, None)
            else:
                d["local"][k] = v
        if "volsize" in local:
            d["own_used"] = local["volsize"]
        d["user"].update(user)
        return self.dataset_object(name, None, True, [])

    def delete_dataset(self, params):
        name = str_param(params, 0, "dataset")
        self.get(name)
        opts = object_param(params, 1, "pool.dataset.delete", optional=True)
        only_keys(opts, {"recursive", "force"}, "pool.dataset.delete")
        recursive = bool(opts.get("recursive"))
        is_root = "/" not in name
        if is_root and not recursive:
            raise einval(f"{name} is the root dataset of its pool and cannot be deleted")
        doomed = [n for n in self.subtree(name) if not (is_root and n == name)]
        if not recursive:
            if self.children(name):
                raise ebusy(f"Dataset {name} has children; delete them first or use recursive")
            if self.snapshots_of(name):
                raise ebusy(f"Dataset {name} has snapshots; delete them first or use recursive")
        doomed_set = set(doomed)
        snaps = [s for s, rec in self.snapshots.items() if rec["dataset"] in doomed_set]
        for s in snaps:
            outside = [c for c in self.clones_of(s) if c not in doomed_set]
            if outside:
                raise ebusy(f"Snapshot {s} has dependent clones: {', '.join(outside)}")
        for s in snaps:
            del self.snapshots[s]
        for n in doomed:
            del self.datasets[n]
        self.reap_deferred()
        return True

    def rename_dataset(self, params):
        old = str_param(params, 0, "dataset")
        opts = object_param(params, 1, "zfs.dataset.rename")
        only_keys(opts, {"new_name", "recursive", "force"}, "zfs.dataset.rename")
        new = opts.get("new_name")
        if "@" in old:
            return self.rename_snapshot([old, new])
        self.get(old)
        check_dataset_name(new)
        if "/" not in old:
            raise einval("a pool's root dataset cannot be renamed")
        if new.split("/")[0] != old.split("/")[0]:
            raise einval("a dataset cannot be moved to another pool")
        if new in self.datasets:
            raise eexist(f"Dataset {new} already exists")
        if is_below(new, old):
            raise einval(f"{new} lies inside {old}")
        parent = parent_of(new)
        if parent not in self.datasets:
            raise enoent(f"Parent dataset {parent} does not exist")
        if self.datasets[parent]["type"] != "FILESYSTEM":
            raise einval(f"Parent {parent} is a volume")
        self._move_prefix(old, new)
        return None

    def _move_prefix(self, old, new):
        mapping = {n: new + n[len(old):] for n in self.subtree(old)}
        self.datasets = {mapping.get(n, n): dict(d, name=mapping.get(n, n))
                         for n, d in self.datasets.items()}
        snaps = {}
        for n, s in self.snapshots.items():
            ds = mapping.get(s["dataset"], s["dataset"])
            snaps[f"{ds}@{s['name']}"] = dict(s, dataset=ds)
        self.snapshots = snaps
        for d in self.datasets.values():
            if d["origin"]:
                ods, _, oname = d["origin"].partition("@")
                d["origin"] = f"{mapping.get(ods, ods)}@{oname}"

    def promote(self, params):
        name = str_param(params, 0, "dataset")
        d = self.get(name)
        if not d["origin"]:
            raise einval(f"Dataset {name} is not a clone")
        origin = d["origin"]
        ods = self.snapshots[origin]["dataset"]
        limit = self.snapshots[origin]["createtxg"]
        moving = [s for s in self.snapshots_of(ods) if self.snapshots[s]["createtxg"] <= limit]
        for s in moving:
            short = self.snapshots[s]["name"]
            if f"{name}@{short}" in self.snapshots:
                raise eexist(f"Snapshot {name}@{short} already exists")
        renamed = {}
        for s in moving:
            rec = self.snapshots.pop(s)
            target = f"{name}@{rec['name']}"
            self.snapshots[target] = dict(rec, dataset=name)
            renamed[s] = target
        d["origin"], self.datasets[ods]["origin"] = self.datasets[ods]["origin"], renamed[origin]
        for other in self.datasets.values():
            if other["origin"] in renamed and other is not d:
                other["origin"] = renamed[other["origin"]]
        return None

def _ancestors(name):
    out = []
    p = parent_of(name)
    while p is not None:
        out.append(p)
        p = parent_of(p)
    return out


def register(methods, state):
    z = state.zfs
    methods.update({
        "pool.dataset.query": z.query_datasets,
        "pool.dataset.create": z.create_dataset,
        "pool.dataset.update": z.update_dataset,
        "pool.dataset.delete": z.delete_dataset,
        "pool.dataset.promote": z.promote,
        "zfs.dataset.rename": z.rename_dataset,
        "zfs.snapshot.query": z.query_snapshots,
        "zfs.snapshot.create": z.create_snapshot,
        "zfs.snapshot.delete": z.delete_snapshot,
        "zfs.snapshot.rollback": z.rollback,
        "zfs.snapshot.clone": z.clone,
        "zfs.snapshot.rename": z.rename_snapshot,
        "pool.snapshot.hold": z.hold_snapshot,
        "pool.snapshot.release": z.release_snapshot,
    })
