"""API keys: kept as salted digests only; the key text is shown once."""

import secrets
import time

from .errors import einval
from .query import query_list
from .store import Store, obj_param, only, str_field


class ApiKeys:
    """Keys are kept as salted digests only; the key text is shown once."""

    def __init__(self, auth):
        self.auth = auth
        self.store = Store("API key")

    def create(self, params, username=None):
        data = obj_param(params, 0, "api_key.create")
        only(data, {"name", "username", "allowlist"}, "api_key.create")
        if not isinstance(data.get("name"), str) or not data["name"].strip():
            raise einval("api_key.create.name: a name is required")
        str_field(data, "username", "api_key.create")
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


def register(methods, state):
    methods.update({"api_key.query": state.api_keys.query, "api_key.delete": state.api_keys.delete})
