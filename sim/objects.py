"""NFS shares, services, iSCSI objects and API keys."""

import copy
import ipaddress
import json
import re
import secrets
import time

from .errors import ebusy, eexist, einval, enoent, object_param
from .query import query_list

ISCSI_DEFAULT_PORT = 3260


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

def _only(data, allowed, method):
    for k in data:
        if k not in allowed:
            raise einval(f"{method}.{k}: Field was not expected")


def _bool(data, key, method):
    if key in data and not isinstance(data[key], bool):
        raise einval(f"{method}.{key}: expected a boolean")


def _str(data, key, method, nullable=False):
    if key in data:
        v = data[key]
        if v is None and nullable:
            return
        if not isinstance(v, str):
            raise einval(f"{method}.{key}: expected a string")


def _int(data, key, method, lo=None, hi=None, nullable=False):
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


def _enum(data, key, method, values):
    if key in data:
        v = data[key]
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            v = str(int(v))
        if not isinstance(v, str) or v.upper() not in values:
            raise einval(f"{method}.{key}: invalid choice {data[key]!r}; valid: {', '.join(values)}")
        data[key] = v.upper()


def _list_of_str(data, key, method, sep=r"[,\s]+"):
    """Lists of texts; a single text is read as JSON or as a separated list."""
    if key not in data:
        return
    v = data[key]
    if isinstance(v, str):
        v = _text_to_value(v, sep)
    if not isinstance(v, list) or not all(isinstance(x, str) for x in v):
        raise einval(f"{method}.{key}: expected a list of strings")
    data[key] = v


def _text_to_value(text, sep=r"[,\s]+"):
    stripped = text.strip()
    if stripped.startswith(("[", "{")):
        try:
            return json.loads(stripped)
        except ValueError:
            raise einval(f"{text!r} is not valid JSON")
    return [x for x in re.split(sep, stripped) if x]


def _networks(data, key, method):
    _list_of_str(data, key, method)
    for net in data.get(key, []):
        try:
            ipaddress.ip_network(net, strict=False)
        except ValueError:
            raise einval(f"{method}.{key}: {net!r} is not a network in CIDR notation")


# ----- NFS shares ---------------------------------------------------------------

_NFS_KEYS = {"path", "aliases", "comment", "networks", "hosts", "ro", "maproot_user",
             "maproot_group", "mapall_user", "mapall_group", "security", "enabled"}
_NFS_DEFAULTS = {"aliases": [], "comment": "", "networks": [], "hosts": [], "ro": False,
                 "maproot_user": None, "maproot_group": None, "mapall_user": None,
                 "mapall_group": None, "security": [], "enabled": True}


class Nfs:
    def __init__(self, zfs):
        self.zfs = zfs
        self.store = Store("NFS share")

    def _check(self, data, method, own_id=None):
        _only(data, _NFS_KEYS, method)
        _str(data, "path", method)
        _str(data, "comment", method)
        for k in ("maproot_user", "maproot_group", "mapall_user", "mapall_group"):
            _str(data, k, method, nullable=True)
        for k in ("ro", "enabled"):
            _bool(data, k, method)
        _list_of_str(data, "aliases", method)
        _list_of_str(data, "hosts", method)
        _networks(data, "networks", method)
        _list_of_str(data, "security", method, sep=",")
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
        data = _obj(params, 0, "sharing.nfs.create")
        if "path" not in data:
            raise einval("sharing.nfs.create.path: a path is required")
        self._check(data, "sharing.nfs.create")
        self._combined_maps(dict(_NFS_DEFAULTS, **data), "sharing.nfs.create")
        obj = dict(copy.deepcopy(_NFS_DEFAULTS), **data, locked=False)
        return self.store.add(obj)

    def update(self, params):
        share = self.store.get(params[0] if params else None)
        data = _obj(params, 1, "sharing.nfs.update")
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


# ----- services -----------------------------------------------------------------

class Services:
    def __init__(self):
        self.store = Store("service")

    def find(self, ref):
        if not isinstance(ref, bool):
            for s in self.store.items.values():
                if s["service"] == ref or s["id"] == ref:
                    return s
        raise enoent(f"The service {json.dumps(ref)} does not exist")

    def query(self, params):
        return query_list(self.store.dump(), params)

    def _state_change(self, state, running):
        def handler(params):
            s = self.find(params[0] if params else None)
            opts = _obj(params, 1, f"service.{state}", optional=True)
            _only(opts, {"silent", "ha_propagate"}, f"service.{state}")
            for k in opts:
                _bool(opts, k, f"service.{state}")
            s["state"] = "RUNNING" if running else "STOPPED"
            s["pids"] = [1000 + s["id"]] if running else []
            return running
        return handler

    def update(self, params):
        s = self.find(params[0] if params else None)
        data = _obj(params, 1, "service.update")
        _only(data, {"enable"}, "service.update")
        _bool(data, "enable", "service.update")
        s.update(data)
        return s["id"]

    def started(self, params):
        return self.find(params[0] if params else None)["state"] == "RUNNING"


# ----- iSCSI --------------------------------------------------------------------

_TARGET_NAME = re.compile(r"^[A-Za-z0-9.:-]{1,223}$")


class Iscsi:
    def __init__(self, zfs):
        self.zfs = zfs
        self.stores = {k: Store(f"iSCSI {k}") for k in
                       ("target", "extent", "targetextent", "initiator", "portal", "auth")}
        self.base_iqn = "iqn.2005-10.org.quarrix.ctl"

    def s(self, kind):
        return self.stores[kind]

    # target
    def _check_target(self, data, method, own_id=None):
        _only(data, {"name", "alias", "mode", "groups", "auth_networks", "iscsi_parameters"},
              method)
        _str(data, "name", method)
        _str(data, "alias", method, nullable=True)
        _enum(data, "mode", method, ("ISCSI", "FC", "BOTH"))
        _networks(data, "auth_networks", method)
        if "iscsi_parameters" in data:
            v = data["iscsi_parameters"]
            if isinstance(v, str):
                v = _text_to_value(v)
            if v is not None and not isinstance(v, dict):
                raise einval(f"{method}.iscsi_parameters: expected an object")
            data["iscsi_parameters"] = v
        if "name" in data and not _TARGET_NAME.match(data["name"]):
            raise einval(f"{method}.name: {data['name']!r} is not a valid target name")
        if "groups" in data:
            groups = data["groups"]
            if isinstance(groups, str):
                groups = _text_to_value(groups)
            if not isinstance(groups, list) or not all(isinstance(g, dict) for g in groups):
                raise einval(f"{method}.groups: expected a list of objects")
            out = []
            for g in groups:
                g = dict(g)
                _only(g, {"portal", "initiator", "authmethod", "auth"}, f"{method}.groups")
                _int(g, "portal", f"{method}.groups")
                _int(g, "initiator", f"{method}.groups", nullable=True)
                _int(g, "auth", f"{method}.groups", nullable=True)
                if "portal" not in g:
                    raise einval(f"{method}.groups.portal: a portal is required")
                if g["portal"] not in self.s("portal").items:
                    raise einval(f"{method}.groups.portal: portal {g['portal']} does not exist")
                if g.get("initiator") is not None and g["initiator"] not in self.s("initiator").items:
                    raise einval(f"{method}.groups.initiator: initiator group {g['initiator']} "
                                 "does not exist")
                if g.get("auth") is not None and not any(
                        a["tag"] == g["auth"] for a in self.s("auth").items.values()):
                    raise einval(f"{method}.groups.auth: no credential has tag {g['auth']}")
                g.setdefault("initiator", None)
                g.setdefault("auth", None)
                g.setdefault("authmethod", "NONE")
                _enum(g, "authmethod", f"{method}.groups", ("NONE", "CHAP", "CHAP_MUTUAL"))
                out.append(g)
            data["groups"] = out
        for other in self.s("target").others(own_id):
            if "name" in data and other["name"] == data["name"]:
                raise eexist(f"{method}.name: target {data['name']} already exists")
            if data.get("alias") and other.get("alias") == data["alias"]:
                raise eexist(f"{method}.alias: alias {data['alias']} is already in use")

    def target_create(self, params):
        data = _obj(params, 0, "iscsi.target.create")
        if not data.get("name"):
            raise einval("iscsi.target.create.name: a name is required")
        self._check_target(data, "iscsi.target.create")
        obj = {"name": None, "alias": None, "mode": "ISCSI", "groups": [], "auth_networks": [],
               "iscsi_parameters": None}
        obj.update(data)
        obj["rel_tgt_id"] = self.s("target").next_id
        return self.s("target").add(obj)

    def target_update(self, params):
        t = self.s("target").get(params[0] if params else None)
        data = _obj(params, 1, "iscsi.target.update")
        self._check_target(data, "iscsi.target.update", t["id"])
        t.update(data)
        return copy.deepcopy(t)

    def target_delete(self, params):
        t = self.s("target").get(params[0] if params else None)
        delete_extents = len(params) > 2 and params[2] is True
        links = [l for l in self.s("targetextent").items.values() if l["target"] == t["id"]]
        for l in links:
            del self.s("targetextent").items[l["id"]]
            if delete_extents and l["extent"] in self.s("extent").items:
                self._drop_extent(l["extent"])
        del self.s("target").items[t["id"]]
        return True

    # extent
    def _check_extent(self, data, method, own_id=None, current=None):
        _only(data, {"name", "type", "disk", "path", "serial", "filesize", "blocksize",
                     "pblocksize", "avail_threshold", "comment", "insecure_tpc", "xen", "rpm",
                     "ro", "enabled"}, method)
        for k in ("name", "serial", "comment"):
            _str(data, k, method)
        _str(data, "disk", method, nullable=True)
        _str(data, "path", method, nullable=True)
        for k in ("pblocksize", "insecure_tpc", "xen", "ro", "enabled"):
            _bool(data, k, method)
        _enum(data, "type", method, ("DISK", "FILE"))
        _enum(data, "rpm", method, ("UNKNOWN", "SSD", "5400", "7200", "10000", "15000"))
        _int(data, "avail_threshold", method, 1, 99, nullable=True)
        _int(data, "filesize", method, 0)
        if "blocksize" in data:
            v = data["blocksize"]
            if isinstance(v, str) and v.isdigit():
                v = int(v)
            if v not in (512, 1024, 2048, 4096):
                raise einval(f"{method}.blocksize: invalid choice {data['blocksize']!r}")
            data["blocksize"] = v
        merged = dict(current or {}, **data)
        if merged.get("type", "DISK") == "DISK":
            disk = merged.get("disk")
            if not disk:
                raise einval(f"{method}.disk: a disk extent needs a zvol")
            if merged.get("path") and merged.get("path") != f"/dev/{disk}":
                raise einval(f"{method}.path: a disk extent takes no path")
            if not disk.startswith("zvol/"):
                raise einval(f"{method}.disk: {disk!r} must start with zvol/")
            vol = disk[len("zvol/"):]
            ds = vol.partition("@")[0]
            d = self.zfs.datasets.get(ds)
            if d is None or ("@" in vol and vol not in self.zfs.snapshots):
                raise enoent(f"{method}.disk: {vol} does not exist")
            if d["type"] != "VOLUME":
                raise einval(f"{method}.disk: {ds} is not a volume")
            for other in self.s("extent").others(own_id):
                if other.get("disk") == disk:
                    raise eexist(f"{method}.disk: {disk} is already used by extent {other['id']}")
        else:
            if merged.get("disk"):
                raise einval(f"{method}.disk: a file extent takes no disk")
            if not merged.get("path") or not merged["path"].startswith("/mnt/"):
                raise einval(f"{method}.path: a file extent needs a path below /mnt/")
        if "name" in data:
            if not data["name"]:
                raise einval(f"{method}.name: must not be empty")
            for other in self.s("extent").others(own_id):
                if other["name"] == data["name"]:
                    raise eexist(f"{method}.name: extent {data['name']} already exists")

    def extent_create(self, params):
        data = _obj(params, 0, "iscsi.extent.create")
        if "name" not in data:
            raise einval("iscsi.extent.create.name: a name is required")
        self._check_extent(data, "iscsi.extent.create")
        obj = {"name": None, "type": "DISK", "disk": None, "path": None,
               "serial": secrets.token_hex(7), "filesize": 0, "blocksize": 512,
               "pblocksize": False, "avail_threshold": None, "comment": "", "insecure_tpc": True,
               "xen": False, "rpm": "SSD", "ro": False, "enabled": True, "vendor": "Quarrix",
               "locked": False}
        obj.update(data)
        if obj["type"] == "DISK":
            obj["path"] = f"/dev/{obj['disk']}"
        obj["naa"] = "0x6589cfc000000" + secrets.token_hex(10)[:19]
        return self.s("extent").add(obj)

    def extent_update(self, params):
        e = self.s("extent").get(params[0] if params else None)
        data = _obj(params, 1, "iscsi.extent.update")
        self._check_extent(data, "iscsi.extent.update", e["id"], e)
        e.update(data)
        if e["type"] == "DISK":
            e["path"] = f"/dev/{e['disk']}"
        return copy.deepcopy(e)

    def _drop_extent(self, eid):
        for l in [l for l in self.s("targetextent").items.values() if l["extent"] == eid]:
            del self.s("targetextent").items[l["id"]]
        del self.s("extent").items[eid]

    def extent_delete(self, params):
        e = self.s("extent").get(params[0] if params else None)
        self._drop_extent(e["id"])
        return True

    # target-extent links
    def _resolve(self, kind, ref, method):
        if isinstance(ref, str) and not ref.isdigit():
            for o in self.s(kind).items.values():
                if o["name"] == ref:
                    return o["id"]
            raise einval(f"{method}.{kind}: {kind} {ref!r} does not exist")
        if isinstance(ref, str):
            ref = int(ref)
        if isinstance(ref, bool) or not isinstance(ref, (int, float)) or ref not in self.s(kind).items:
            raise einval(f"{method}.{kind}: {kind} {json.dumps(ref)} does not exist")
        return int(ref)

    def _check_link(self, data, method, own_id=None):
        _only(data, {"target", "lunid", "extent"}, method)
        for kind in ("target", "extent"):
            if kind in data:
                data[kind] = self._resolve(kind, data[kind], method)
        _int(data, "lunid", method, 0, 1023, nullable=True)
        for other in self.s("targetextent").others(own_id):
            if other["target"] == data.get("target") and other["lunid"] == data.get("lunid"):
                raise eexist(f"{method}.lunid: LUN {data['lunid']} of target {data['target']} "
                             "is already in use")
            if other["extent"] == data.get("extent"):
                raise eexist(f"{method}.extent: extent {data['extent']} is already linked "
                             f"(link {other['id']})")

    def link_create(self, params):
        data = _obj(params, 0, "iscsi.targetextent.create")
        for k in ("target", "extent"):
            if k not in data:
                raise einval(f"iscsi.targetextent.create.{k}: required")
        if data.get("lunid") is None:
            used = {l["lunid"] for l in self.s("targetextent").items.values()
                    if l["target"] == data["target"]}
            data["lunid"] = min(set(range(len(used) + 1)) - used)
        self._check_link(data, "iscsi.targetextent.create")
        return self.s("targetextent").add(dict(data))

    def link_update(self, params):
        l = self.s("targetextent").get(params[0] if params else None)
        data = _obj(params, 1, "iscsi.targetextent.update")
        merged = dict(l, **data)
        merged.pop("id")
        self._check_link(merged, "iscsi.targetextent.update", l["id"])
        l.update(merged)
        return copy.deepcopy(l)

    def link_delete(self, params):
        l = self.s("targetextent").get(params[0] if params else None)
        del self.s("targetextent").items[l["id"]]
        return True

    # initiator groups
    def _check_initiator(self, data, method):
        _only(data, {"initiators", "comment"}, method)
        _list_of_str(data, "initiators", method)
        _str(data, "comment", method)

    def initiator_create(self, params):
        data = _obj(params, 0, "iscsi.initiator.create")
        self._check_initiator(data, "iscsi.initiator.create")
        return self.s("initiator").add(dict({"initiators": [], "comment": ""}, **data))

    def initiator_update(self, params):
        i = self.s("initiator").get(params[0] if params else None)
        data = _obj(params, 1, "iscsi.initiator.update")
        self._check_initiator(data, "iscsi.initiator.update")
        i.update(data)
        return copy.deepcopy(i)

    def _in_use(self, key, oid, what):
        for t in self.s("target").items.values():
            if any(g.get(key) == oid for g in t["groups"]):
                raise ebusy(f"{what} {oid} is used by target {t['id']} ({t['name']})")

    def initiator_delete(self, params):
        i = self.s("initiator").get(params[0] if params else None)
        self._in_use("initiator", i["id"], "Initiator group")
        del self.s("initiator").items[i["id"]]
        return True

    # portals
    def _check_portal(self, data, method, own_id=None):
        _only(data, {"listen", "comment", "tag"}, method)
        _str(data, "comment", method)
        if "tag" in data:
            raise einval(f"{method}.tag: the tag is given by the server")
        if "listen" in data:
            listen = data["listen"]
            if isinstance(listen, str):
                listen = _text_to_value(listen)
            if isinstance(listen, dict):
                listen = [listen]
            if not isinstance(listen, list) or not listen or \
                    not all(isinstance(x, dict) for x in listen):
                raise einval(f"{method}.listen: expected a non-empty list of {{ip, port}}")
            out = []
            for entry in listen:
                entry = dict(entry)
                _only(entry, {"ip", "port"}, f"{method}.listen")
                try:
                    ipaddress.ip_address(entry.get("ip"))
                except (ValueError, TypeError):
                    raise einval(f"{method}.listen.ip: {entry.get('ip')!r} is not an IP address")
                entry.setdefault("port", ISCSI_DEFAULT_PORT)
                _int(entry, "port", f"{method}.listen", 1, 65535)
                out.append(entry)
            data["listen"] = out
            for other in self.s("portal").others(own_id):
                for e in out:
                    if e in other["listen"]:
                        raise eexist(f"{method}.listen: {e['ip']}:{e['port']} is already used "
                                     f"by portal {other['id']}")

    def portal_create(self, params):
        data = _obj(params, 0, "iscsi.portal.create")
        if "listen" not in data:
            raise einval("iscsi.portal.create.listen: required")
        self._check_portal(data, "iscsi.portal.create")
        obj = dict({"comment": ""}, **data)
        obj["tag"] = self.s("portal").next_id
        return self.s("portal").add(obj)

    def portal_update(self, params):
        p = self.s("portal").get(params[0] if params else None)
        data = _obj(params, 1, "iscsi.portal.update")
        self._check_portal(data, "iscsi.portal.update", p["id"])
        p.update(data)
        return copy.deepcopy(p)

    def portal_delete(self, params):
        p = self.s("portal").get(params[0] if params else None)
        self._in_use("portal", p["id"], "Portal")
        del self.s("portal").items[p["id"]]
        return True

    # CHAP credentials
    def _check_auth(self, data, method, current=None):
        _only(data, {"tag", "user", "secret", "peeruser", "peersecret", "discovery_auth"},
              method)
        _int(data, "tag", method, 0)
        for k in ("user", "secret", "peeruser", "peersecret"):
            _str(data, k, method)
        _enum(data, "discovery_auth", method, ("NONE", "CHAP", "CHAP_MUTUAL"))
        merged = dict(current or {}, **data)
        if not merged.get("user") or not merged.get("secret"):
            raise einval(f"{method}: user and secret must not be empty")
        if merged.get("peeruser") and not merged.get("peersecret"):
            raise einval(f"{method}.peersecret: a peer user needs a peer secret")

    def auth_create(self, params):
        data = _obj(params, 0, "iscsi.auth.create")
        for k in ("tag", "user", "secret"):
            if k not in data:
                raise einval(f"iscsi.auth.create.{k}: required")
        self._check_auth(data, "iscsi.auth.create")
        obj = dict({"peeruser": "", "peersecret": "", "discovery_auth": "NONE"}, **data)
        return self.s("auth").add(obj)

    def auth_update(self, params):
        a = self.s("auth").get(params[0] if params else None)
        data = _obj(params, 1, "iscsi.auth.update")
        self._check_auth(data, "iscsi.auth.update", a)
        a.update(data)
        return copy.deepcopy(a)

    def auth_delete(self, params):
        a = self.s("auth").get(params[0] if params else None)
        if not any(x["tag"] == a["tag"] for x in self.s("auth").others(a["id"])):
            self._in_use("auth", a["tag"], "Credential tag")
        del self.s("auth").items[a["id"]]
        return True

    def global_config(self, params):
        return {"id": 1, "basename": self.base_iqn, "isns_servers": [],
                "listen_port": ISCSI_DEFAULT_PORT, "pool_avail_threshold": None, "alua": False}


# ----- API keys -----------------------------------------------------------------

class ApiKeys:
    """Keys are kept as salted digests only; the key text is shown once."""

    def __init__(self, auth):
        self.auth = auth
        self.store = Store("API key")

    def create(self, params, username=None):
        data = _obj(params, 0, "api_key.create")
        _only(data, {"name", "username", "allowlist"}, "api_key.create")
        if not isinstance(data.get("name"), str) or not data["name"].strip():
            raise einval("api_key.create.name: a name is required")
        _str(data, "username", "api_key.create")
        obj = {"name": data["name"], "username": data.get("username", username),
               "created_at": {"$date": int(time.time() * 1000)}, "revoked": False}
        created = self.store.add(obj)
        key = f"{created['id']}-{secrets.token_urlsafe(48)}"
        self.auth.add_key(key, created["id"])
        return dict(created, key=key)

    def query(self, params):
        return query_list(self.store.dump(), params)

    def delete(self, params):
        k = self.store.get(params[0] if params else None)
        self.auth.revoke_key(k["id"])
        del self.store.items[k["id"]]
        return True


def _obj(params, i, method, optional=False):
    return copy.deepcopy(object_param(params, i, method, optional))


def register(methods, state):
    nfs, svc, isc = state.nfs, state.services, state.iscsi
    methods.update({
        "sharing.nfs.query": nfs.query, "sharing.nfs.create": nfs.create,
        "sharing.nfs.update": nfs.update, "sharing.nfs.delete": nfs.delete,
        "service.query": svc.query, "service.update": svc.update, "service.started": svc.started,
        "service.start": svc._state_change("start", True),
        "service.stop": svc._state_change("stop", False),
        "service.restart": svc._state_change("restart", True),
        "service.reload": svc._state_change("reload", True),
        "iscsi.global.config": isc.global_config,
        "api_key.query": state.api_keys.query, "api_key.delete": state.api_keys.delete,
    })
    for kind, prefix in (("target", "target"), ("extent", "extent"),
                         ("targetextent", "link"), ("initiator", "initiator"),
                         ("portal", "portal"), ("auth", "auth")):
        store = isc.s(kind)
        methods[f"iscsi.{kind}.query"] = (lambda st: lambda params: query_list(st.dump(), params))(store)
        for op in ("create", "update", "delete"):
            methods[f"iscsi.{kind}.{op}"] = getattr(isc, f"{prefix}_{op}")
