"""NFS shares: a path must be the mount point of a file system and is shared once."""

import copy

from .errors import eexist, einval, enoent
from .query import query_list
from .store import Store, bool_field, list_of_str, networks, obj_param, only, str_field


_NFS_KEYS = {"path", "aliases", "comment", "networks", "hosts", "ro", "maproot_user",
             "maproot_group", "mapall_user", "mapall_group", "security", "enabled"}
NFS_DEFAULTS = {"aliases": [], "comment": "", "networks": [], "hosts": [], "ro": False,
                 "maproot_user": None, "maproot_group": None, "mapall_user": None,
                 "mapall_group": None, "security": [], "enabled": True}


class Nfs:
    def __init__(self, zfs):
        self.zfs = zfs
        self.store = Store("NFS share")

    def _check(self, data, method, own_id=None):
        only(data, _NFS_KEYS, method)
        str_field(data, "path", method)
        str_field(data, "comment", method)
        for k in ("maproot_user", "maproot_group", "mapall_user", "mapall_group"):
            str_field(data, k, method, nullable=True)
        for k in ("ro", "enabled"):
            bool_field(data, k, method)
        list_of_str(data, "aliases", method)
        list_of_str(data, "hosts", method)
        networks(data, "networks", method)
        list_of_str(data, "security", method, sep=",")
        allowed = ("SYS", "KRB5", "KRB5I", "KRB5P")
        if "security" in data:
            bad = [s for s in data["security"] if s.upper() not in allowed]
            if bad:
                raise einval(f"{method}.security: invalid choice {bad[0]!r}")
            data["security"] = [s.upper() for s in data["security"]]
        if "path" in data:
            path = data["path"]
            if not path.startswith("/mnt/") or "//" in path or "/../" in path + "/":
                raise einval(f"{method}.path: {path!r} must be a path below /mnt/")
            path = path.rstrip("/")
            data["path"] = path
            d = self.zfs.datasets.get(path[len("/mnt/"):])
            if d is None or d["type"] != "FILESYSTEM":
                raise enoent(f"{method}.path: {path} is not the mount point of a file system")
            for other in self.store.others(own_id):
                if other["path"] == path:
                    raise eexist(f"{method}.path: {path} is already shared (share {other['id']})")

    def query(self, params):
        return query_list(self.store.dump(), params)

    def create(self, params):
        data = obj_param(params, 0, "sharing.nfs.create")
        if "path" not in data:
            raise einval("sharing.nfs.create.path: a path is required")
        self._check(data, "sharing.nfs.create")
        self._combined_maps(dict(NFS_DEFAULTS, **data), "sharing.nfs.create")
        obj = dict(copy.deepcopy(NFS_DEFAULTS), **data, locked=False)
        return self.store.add(obj)

    def update(self, params):
        share = self.store.get(params[0] if params else None)
        data = obj_param(params, 1, "sharing.nfs.update")
        self._check(data, "sharing.nfs.update", share["id"])
        self._combined_maps(dict(share, **data), "sharing.nfs.update")
        share.update(data)
        return copy.deepcopy(share)

    @staticmethod
    def _combined_maps(obj, method):
        if (obj.get("maproot_user") or obj.get("maproot_group")) and \
                (obj.get("mapall_user") or obj.get("mapall_group")):
            raise einval(f"{method}: maproot and mapall cannot be used together")

    def delete(self, params):
        share = self.store.get(params[0] if params else None)
        del self.store.items[share["id"]]
        return True


def register(methods, state):
    nfs = state.nfs
    methods.update({
        "sharing.nfs.query": nfs.query, "sharing.nfs.create": nfs.create,
        "sharing.nfs.update": nfs.update, "sharing.nfs.delete": nfs.delete,
    })
