"""Services: their start at boot and their running state."""

import json

from .errors import enoent
from .query import query_list
from .store import Store, bool_field, obj_param, only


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
            opts = obj_param(params, 1, f"service.{state}", optional=True)
            only(opts, {"silent", "ha_propagate"}, f"service.{state}")
            for k in opts:
                bool_field(opts, k, f"service.{state}")
            s["state"] = "RUNNING" if running else "STOPPED"
            s["pids"] = [1000 + s["id"]] if running else []
            return running
        return handler

    def update(self, params):
        s = self.find(params[0] if params else None)
        data = obj_param(params, 1, "service.update")
        only(data, {"enable"}, "service.update")
        bool_field(data, "enable", "service.update")
        s.update(data)
        return s["id"]

    def started(self, params):
        return self.find(params[0] if params else None)["state"] == "RUNNING"


def register(methods, state):
    svc = state.services
    methods.update({
        "service.query": svc.query, "service.update": svc.update, "service.started": svc.started,
        "service.start": svc._state_change("start", True),
        "service.stop": svc._state_change("stop", False),
        "service.restart": svc._state_change("restart", True),
        "service.reload": svc._state_change("reload", True),
    })
