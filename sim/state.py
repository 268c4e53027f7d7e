"""The server's whole state, its default content and its fixture form.

The fixture form is plain JSON:

    {"datasets": [{"name", "type", "properties", "user_properties", "used", "origin"}],
     "snapshots": [{"name": "pool/ds@snap", "createtxg": N, "properties", "defer_destroy", "holds": [tag]}],
     "nfs": [share objects], "services": [service objects],
     "iscsi": {"target": [...], "extent": [...], "targetextent": [...],
               "initiator": [...], "portal": [...], "auth": [...]},
     "base_iqn": "iqn...."}

Missing sections are empty.  ``dump()`` gives the same form back.
"""

import copy
import hashlib
import hmac
import secrets

from .api_keys import ApiKeys
from .iscsi import Iscsi
from .nfs import NFS_DEFAULTS, Nfs
from .services import Services
from .zfs import Zfs

GiB = 1 << 30

DEFAULT_FIXTURE = {
    "datasets": [
        {"name": "tank", "properties": {"compression": "LZ4"}, "used": 196608},
        {"name": "tank/data", "user_properties": {"org.quarrix:owner": "alice"},
         "used": 5 * GiB},
        {"name": "tank/data/projects", "properties": {"quota": 100 * GiB}, "used": 2 * GiB},
        {"name": "tank/data/projects/alpha", "properties": {"comments": "first project"},
         "used": 512 << 20},
        {"name": "tank/media", "properties": {"atime": "OFF", "recordsize": "1M"},
         "used": 40 * GiB},
        {"name": "tank/vols"},
        {"name": "tank/vols/vm1", "type": "VOLUME", "volsize": 10 * GiB,
         "properties": {"volblocksize": "16K"}},
    ],
    "snapshots": [
        {"name": "tank/data@daily-2024-01-01"},
        {"name": "tank/data/projects@daily-2024-01-01"},
        {"name": "tank/data@daily-2024-01-02"},
        {"name": "tank/vols/vm1@base"},
    ],
    "nfs": [
        {"id": 1, "path": "/mnt/tank/data", "comment": "team data", "networks": ["10.0.0.0/24"]},
        {"id": 2, "path": "/mnt/tank/media", "comment": "media", "ro": True},
    ],
    "services": [
        {"id": 1, "service": "cifs", "enable": False, "state": "STOPPED"},
        {"id": 2, "service": "ftp", "enable": False, "state": "STOPPED"},
        {"id": 3, "service": "iscsitarget", "enable": False, "state": "STOPPED"},
        {"id": 4, "service": "nfs", "enable": True, "state": "RUNNING"},
        {"id": 5, "service": "snmp", "enable": False, "state": "STOPPED"},
        {"id": 6, "service": "ssh", "enable": True, "state": "RUNNING"},
        {"id": 7, "service": "ups", "enable": False, "state": "STOPPED"},
    ],
    "iscsi": {
        "portal": [{"id": 1, "tag": 1, "listen": [{"ip": "127.0.0.1", "port": 3260}],
                    "comment": "default"}],
        "initiator": [{"id": 1, "initiators": [], "comment": "default"}],
    },
    "base_iqn": "iqn.2005-10.org.quarrix.ctl",
}


class Credentials:
    """Accepted API keys and users; only salted digests are kept."""

    def __init__(self):
        self._salt = secrets.token_bytes(16)
        self._keys = {}   # digest -> api_key id (None for keys given at start)
        self._users = {}  # name -> digest

    def _digest(self, text):
        return hmac.new(self._salt, text.encode("utf-8", "surrogatepass"), hashlib.sha256).digest()

    def add_key(self, key, key_id=None):
        self._keys[self._digest(key)] = key_id

    def revoke_key(self, key_id):
        self._keys = {d: i for d, i in self._keys.items() if i != key_id}

    def add_user(self, name, password):
        self._users[name] = self._digest(password)

    def check_key(self, key):
        if not isinstance(key, str):
            return False
        d = self._digest(key)
        return any(hmac.compare_digest(d, k) for k in self._keys)

    def check_user(self, name, password):
        if not isinstance(name, str) or not isinstance(password, str) or name not in self._users:
            return False
        return hmac.compare_digest(self._users[name], self._digest(password))


class State:
    def __init__(self, fixture=None):
        self.creds = Credentials()
        self.zfs = Zfs()
        self.nfs = Nfs(self.zfs)
        self.services = Services()
        self.iscsi = Iscsi(self.zfs)
        self.api_keys = ApiKeys(self.creds)
        self.load(DEFAULT_FIXTURE if fixture is None else fixture)

    def load(self, fixture):
        fixture = copy.deepcopy(fixture)
        self.zfs.load(fixture.get("datasets", []), fixture.get("snapshots", []))
        self.nfs.store.load([{**NFS_DEFAULTS, "locked": False, **s}
                             for s in fixture.get("nfs", [])])
        self.services.store.load([dict({"enable": False, "state": "STOPPED", "pids": []}, **s)
                                  for s in fixture.get("services", [])])
        iscsi = fixture.get("iscsi", {})
        for kind, store in self.iscsi.stores.items():
            store.load(iscsi.get(kind, []))
        self.iscsi.base_iqn = fixture.get("base_iqn", DEFAULT_FIXTURE["base_iqn"])

    def dump(self):
        datasets, snapshots = self.zfs.dump()
        return {
            "datasets": datasets,
            "snapshots": snapshots,
            "nfs": self.nfs.store.dump(),
            "services": self.services.store.dump(),
            "iscsi": {k: s.dump() for k, s in self.iscsi.stores.items()},
            "base_iqn": self.iscsi.base_iqn,
        }
