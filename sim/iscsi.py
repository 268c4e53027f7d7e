"""iSCSI targets, extents, their links, initiator groups, portals and credentials."""

import copy
import ipaddress
import json
import re
import secrets

from .errors import ebusy, eexist, einval, enoent
from .props import parse_size
from .query import query_list
from .store import (Store, bool_field, enum_field, int_field, list_of_str, networks,
                    obj_param, only, str_field, text_to_value)


ISCSI_DEFAULT_PORT = 3260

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
        only(data, {"name", "alias", "mode", "groups", "auth_networks", "iscsi_parameters"},
              method)
        str_field(data, "name", method)
        str_field(data, "alias", method, nullable=True)
        enum_field(data, "mode", method, ("ISCSI", "FC", "BOTH"))
        networks(data, "auth_networks", method)
        if "iscsi_parameters" in data:
            v = data["iscsi_parameters"]
            if isinstance(v, str):
                v = text_to_value(v)
            if v is not None and not isinstance(v, dict):
                raise einval(f"{method}.iscsi_parameters: expected an object")
            data["iscsi_parameters"] = v
        if "name" in data and not _TARGET_NAME.match(data["name"]):
            raise einval(f"{method}.name: {data['name']!r} is not a valid target name")
        if "groups" in data:
            groups = data["groups"]
            if isinstance(groups, str):
                groups = text_to_value(groups)
            if not isinstance(groups, list) or not all(isinstance(g, dict) for g in groups):
                raise einval(f"{method}.groups: expected a list of objects")
            out = []
            for g in groups:
                g = dict(g)
                only(g, {"portal", "initiator", "authmethod", "auth"}, f"{method}.groups")
                int_field(g, "portal", f"{method}.groups")
                int_field(g, "initiator", f"{method}.groups", nullable=True)
                int_field(g, "auth", f"{method}.groups", nullable=True)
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
                enum_field(g, "authmethod", f"{method}.groups", ("NONE", "CHAP", "CHAP_MUTUAL"))
                out.append(g)
            data["groups"] = out
        for other in self.s("target").others(own_id):
            if "name" in data and other["name"] == data["name"]:
                raise eexist(f"{method}.name: target {data['name']} already exists")
            if data.get("alias") and other.get("alias") == data["alias"]:
                raise eexist(f"{method}.alias: alias {data['alias']} is already in use")

    def target_create(self, params):
        data = obj_param(params, 0, "iscsi.target.create")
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
        data = obj_param(params, 1, "iscsi.target.update")
        self._check_target(data, "iscsi.target.update", t["id"])
        t.update(data)
        return copy.deepcopy(t)

    def target_delete(self, params):
        t = self.s("target").get(params[0] if params else None)
        for i, what in ((1, "force"), (2, "delete_extents")):
            if len(params) > i and not isinstance(params[i], bool):
                raise einval(f"iscsi.target.delete: {what} must be a boolean")
        delete_extents = len(params) > 2 and params[2]
        links = [l for l in self.s("targetextent").items.values() if l["target"] == t["id"]]
        for l in links:
            del self.s("targetextent").items[l["id"]]
            if delete_extents and l["extent"] in self.s("extent").items:
                self._drop_extent(l["extent"])
        del self.s("target").items[t["id"]]
        return True

    # extent
    def _check_extent(self, data, method, own_id=None, current=None):
        only(data, {"name", "type", "disk", "path", "serial", "filesize", "blocksize",
                     "pblocksize", "avail_threshold", "comment", "insecure_tpc", "xen", "rpm",
                     "ro", "enabled"}, method)
        for k in ("name", "serial", "comment"):
            str_field(data, k, method)
        str_field(data, "disk", method, nullable=True)
        str_field(data, "path", method, nullable=True)
        for k in ("pblocksize", "insecure_tpc", "xen", "ro", "enabled"):
            bool_field(data, k, method)
        enum_field(data, "type", method, ("DISK", "FILE"))
        enum_field(data, "rpm", method, ("UNKNOWN", "SSD", "5400", "7200", "10000", "15000"))
        int_field(data, "avail_threshold", method, 1, 99, nullable=True)
        if isinstance(data.get("filesize"), str):
            data["filesize"] = parse_size(f"{method}.filesize", data["filesize"])
        int_field(data, "filesize", method, 0)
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
            if "@" in vol and not merged.get("ro"):
                raise einval(f"{method}.ro: an extent of a snapshot must be read-only")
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
        data = obj_param(params, 0, "iscsi.extent.create")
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
        data = obj_param(params, 1, "iscsi.extent.update")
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
        only(data, {"target", "lunid", "extent"}, method)
        for kind in ("target", "extent"):
            if kind in data:
                data[kind] = self._resolve(kind, data[kind], method)
        int_field(data, "lunid", method, 0, 1023, nullable=True)
        for other in self.s("targetextent").others(own_id):
            if other["target"] == data.get("target") and other["lunid"] == data.get("lunid"):
                raise eexist(f"{method}.lunid: LUN {data['lunid']} of target {data['target']} "
                             "is already in use")
            if other["extent"] == data.get("extent"):
                raise eexist(f"{method}.extent: extent {data['extent']} is already linked "
                             f"(link {other['id']})")

    def link_create(self, params):
        data = obj_param(params, 0, "iscsi.targetextent.create")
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
        data = obj_param(params, 1, "iscsi.targetextent.update")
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
        only(data, {"initiators", "comment"}, method)
        list_of_str(data, "initiators", method)
        str_field(data, "comment", method)

    def initiator_create(self, params):
        data = obj_param(params, 0, "iscsi.initiator.create")
        self._check_initiator(data, "iscsi.initiator.create")
        return self.s("initiator").add(dict({"initiators": [], "comment": ""}, **data))

    def initiator_update(self, params):
        i = self.s("initiator").get(params[0] if params else None)
        data = obj_param(params, 1, "iscsi.initiator.update")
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
        only(data, {"listen", "comment", "tag"}, method)
        str_field(data, "comment", method)
        if "tag" in data:
            raise einval(f"{method}.tag: the tag is given by the server")
        if "listen" in data:
            listen = data["listen"]
            if isinstance(listen, str):
                listen = text_to_value(listen)
            if isinstance(listen, dict):
                listen = [listen]
            if not isinstance(listen, list) or not listen or \
                    not all(isinstance(x, dict) for x in listen):
                raise einval(f"{method}.listen: expected a non-empty list of {{ip, port}}")
            out = []
            for entry in listen:
                entry = dict(entry)
                only(entry, {"ip", "port"}, f"{method}.listen")
                try:
                    ipaddress.ip_address(entry.get("ip"))
                except (ValueError, TypeError):
                    raise einval(f"{method}.listen.ip: {entry.get('ip')!r} is not an IP address")
                entry.setdefault("port", ISCSI_DEFAULT_PORT)
                int_field(entry, "port", f"{method}.listen", 1, 65535)
                out.append(entry)
            data["listen"] = out
            for other in self.s("portal").others(own_id):
                for e in out:
                    if e in other["listen"]:
                        raise eexist(f"{method}.listen: {e['ip']}:{e['port']} is already used "
                                     f"by portal {other['id']}")

    def portal_create(self, params):
        data = obj_param(params, 0, "iscsi.portal.create")
        if "listen" not in data:
            raise einval("iscsi.portal.create.listen: required")
        self._check_portal(data, "iscsi.portal.create")
        obj = dict({"comment": ""}, **data)
        obj["tag"] = self.s("portal").next_id
        return self.s("portal").add(obj)

    def portal_update(self, params):
        p = self.s("portal").get(params[0] if params else None)
        data = obj_param(params, 1, "iscsi.portal.update")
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
        only(data, {"tag", "user", "secret", "peeruser", "peersecret", "discovery_auth"},
              method)
        int_field(data, "tag", method, 0)
        for k in ("user", "secret", "peeruser", "peersecret"):
            str_field(data, k, method)
        enum_field(data, "discovery_auth", method, ("NONE", "CHAP", "CHAP_MUTUAL"))
        merged = dict(current or {}, **data)
        if not merged.get("user") or not merged.get("secret"):
            raise einval(f"{method}: user and secret must not be empty")
        if merged.get("peeruser") and not merged.get("peersecret"):
            raise einval(f"{method}.peersecret: a peer user needs a peer secret")
        for other in self.s("auth").others(merged.get("id")):
            if other["tag"] == merged.get("tag") and other["user"] == merged.get("user"):
                raise eexist(f"{method}.user: tag {other['tag']} already has user "
                             f"{other['user']}")

    def auth_create(self, params):
        data = obj_param(params, 0, "iscsi.auth.create")
        for k in ("tag", "user", "secret"):
            if k not in data:
                raise einval(f"iscsi.auth.create.{k}: required")
        self._check_auth(data, "iscsi.auth.create")
        obj = dict({"peeruser": "", "peersecret": "", "discovery_auth": "NONE"}, **data)
        return self.s("auth").add(obj)

    def auth_update(self, params):
        a = self.s("auth").get(params[0] if params else None)
        data = obj_param(params, 1, "iscsi.auth.update")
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


def register(methods, state):
    isc = state.iscsi
    methods["iscsi.global.config"] = isc.global_config
    for kind, prefix in (("target", "target"), ("extent", "extent"),
                         ("targetextent", "link"), ("initiator", "initiator"),
                         ("portal", "portal"), ("auth", "auth")):
        store = isc.s(kind)
        methods[f"iscsi.{kind}.query"] = (lambda st: lambda params: query_list(st.dump(), params))(store)
        for op in ("create", "update", "delete"):
            methods[f"iscsi.{kind}.{op}"] = getattr(isc, f"{prefix}_{op}")
