#!/usr/bin/python3
"""Stand-ins for the host's open-iscsi tools: iscsiadm, iscsid and sync.

Installed under those names (symbolic links to this file) in a directory put
first in PATH. They answer exactly the invocations quarrix_ctl makes, with
the output, streams and exit statuses of open-iscsi 2.1.8 as recorded from
real runs. The targets a portal offers come from the simulated server (its
control socket); what the initiator knows (discovery and node records,
sessions, whether iscsid runs) is kept in a state directory.

Environment:
  QX_FAKE_ISCSI_STATE   the state directory (state.json, calls.jsonl, lock)
  QX_FAKE_ISCSI_SIM     the simulator's control socket

state.json (see iscsi_host.FakeInitiator for the test side):
  iscsid      "stopped" | "running" | "broken" (starts, exits 0, never runs)
  transport   false: the iscsi_tcp module is missing
  refuse_logins  [iqn, ...]: logins the target refuses (CHAP failure)
  links       "udev": login adds the device link and logout removes it;
              "held": both are queued in "pending" until the test applies them;
              "never": no link is added or removed
  discovery_records  ["ip,port", ...]: portals discovery was tried on
  nodes       [{"portal": "ip,port", "iqn": ..., "tag": N}]
  sessions    [{"sid": N, "portal": "ip,port", "iqn": ..., "tag": N}]
  next_sid, next_disk
  pending     [{"op": "add"|"remove", "link": name}]
  hang        ["--login", ...]: an iscsiadm run with one of these words never ends
              (as with a stuck iscsid); it is logged before it hangs

Every run appends {"argv", "exit"} to calls.jsonl, and "api_key_in_environment"
when QUARRIX_API_KEY was in its environment. Device links are made in
/dev/disk/by-path, as udev would.
"""

import fcntl
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))
BY_PATH = "/dev/disk/by-path"
DEFAULT_PORT = 3260

SYSTEMCTL_LINES = [
    "System has not been booted with systemd as init system (PID 1). Can't operate.",
    "Failed to connect to bus: Host is down",
    "iscsiadm: can not connect to iSCSI daemon (111)!",
]
NO_TRANSPORT_LINES = [
    "iscsiadm: Could not scan /sys/class/iscsi_transport.",
    "libkmod: ERROR ../libkmod/libkmod-module.c:895 kmod_module_insert_module: "
    "could not find module by name='iscsi_tcp'",
    "iscsiadm: Could not insert module tcp. Kmod error -2",
    "iscsiadm: iSCSI driver tcp is not loaded. Load the module then retry the command.",
]
DISCOVERY_RECORD = """# BEGIN RECORD 2.1.8
discovery.startup = manual
discovery.type = sendtargets
discovery.sendtargets.address = {ip}
discovery.sendtargets.port = {port}
discovery.sendtargets.auth.authmethod = None
discovery.sendtargets.auth.username = <empty>
discovery.sendtargets.auth.password = <empty>
discovery.sendtargets.auth.username_in = <empty>
discovery.sendtargets.auth.password_in = <empty>
node.session.auth.chap_algs = MD5
discovery.sendtargets.timeo.login_timeout = 15
discovery.sendtargets.use_discoveryd = No
discovery.sendtargets.discoveryd_poll_inval = 30
discovery.sendtargets.reopen_max = 5
discovery.sendtargets.timeo.auth_timeout = 45
discovery.sendtargets.timeo.active_timeout = 30
discovery.sendtargets.iscsi.MaxRecvDataSegmentLength = 32768
# END RECORD
"""

INITIAL_STATE = {"iscsid": "stopped", "transport": True, "links": "udev", "refuse_logins": [], "hang": [],
                 "discovery_records": [],
                 "nodes": [], "sessions": [], "next_sid": 1, "next_disk": 0, "pending": []}


class Outcome(Exception):
    def __init__(self, code, out=(), err=()):
        super().__init__(code)
        self.code, self.out, self.err = code, list(out), list(err)


# ----- state -----------------------------------------------------------------

class StateFile:
    """state.json under an exclusive lock for the whole run."""

    def __init__(self, directory):
        self.directory = directory
        self.path = os.path.join(directory, "state.json")

    def __enter__(self):
        self.lock = open(os.path.join(self.directory, "lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            with open(self.path, encoding="utf-8") as f:
                self.state = dict(INITIAL_STATE, **json.load(f))
        except FileNotFoundError:
            self.state = json.loads(json.dumps(INITIAL_STATE))
        return self.state

    def __exit__(self, *exc):
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.state, f, indent=1)
        os.replace(tmp, self.path)
        fcntl.flock(self.lock, fcntl.LOCK_UN)
        self.lock.close()


def log_call(directory, argv, code):
    call = {"argv": argv, "exit": code}
    if "QUARRIX_API_KEY" in os.environ:
        call["api_key_in_environment"] = True
    with open(os.path.join(directory, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(call) + "\n")


def server_state():
    sys.path.insert(0, ROOT)
    from sim.control import control_call
    return control_call(os.environ["QX_FAKE_ISCSI_SIM"], "get_state")


# ----- addresses ---------------------------------------------------------------

def parse_portal(text):
    """(ip, port) of a --portal text; ip without brackets. None when unusable."""
    if text.startswith("["):
        ip, sep, rest = text[1:].partition("]")
        if not sep:
            return None
        port = rest[1:] if rest.startswith(":") else ""
    elif text.count(":") > 1:
        return None  # an IPv6 address must be bracketed
    else:
        ip, _, port = text.partition(":")
    if port and not port.isdigit():
        return None
    return ip, int(port) if port else DEFAULT_PORT


def record_key(ip, port):
    return f"{ip},{port}"


def from_key(key):
    ip, _, port = key.rpartition(",")
    return ip, int(port)


def bracketed(ip):
    return f"[{ip}]" if ":" in ip else ip


def link_name(key, iqn):
    ip, port = from_key(key)
    return f"ip-{ip}:{port}-iscsi-{iqn}-lun-0"


# ----- the server side ------------------------------------------------------------

def offered_targets(ip, port):
    """(tag, [iqn, ...]) of the targets the server offers on ip:port, or None
    when nothing answers there (no such portal, or the service is stopped)."""
    server = server_state()
    running = any(s.get("service") == "iscsitarget" and s.get("state") == "RUNNING"
                  for s in server.get("services", []))
    if not running:
        return None
    iscsi = server.get("iscsi", {})
    portals = {}
    for portal in iscsi.get("portal", []):
        for listen in portal.get("listen", []):
            if listen.get("ip") in (ip, "0.0.0.0", "::") and int(listen.get("port", DEFAULT_PORT)) == port:
                portals[portal["id"]] = portal.get("tag", 1)
    if not portals:
        return None
    base = server.get("base_iqn", "")
    tag = min(portals.values())
    iqns = [f"{base}:{t['name']}" for t in sorted(iscsi.get("target", []), key=lambda t: t["id"])
            if any(g.get("portal") in portals for g in t.get("groups", []))]
    return tag, iqns


# ----- links ---------------------------------------------------------------------

def add_link(state, name):
    path = os.path.join(BY_PATH, name)
    if not os.path.lexists(path):
        disk = state["next_disk"]
        state["next_disk"] = disk + 1
        os.symlink(f"../../sd{chr(ord('b') + disk % 24)}", path)


def remove_link(name):
    try:
        os.unlink(os.path.join(BY_PATH, name))
    except FileNotFoundError:
        pass


def change_link(state, op, name):
    mode = state["links"]
    if mode == "never":
        return
    if mode == "held":
        state["pending"].append({"op": op, "link": name})
    elif op == "add":
        add_link(state, name)
    else:
        remove_link(name)


def apply_pending(state):
    for item in state["pending"]:
        if item["op"] == "add":
            add_link(state, item["link"])
        else:
            remove_link(item["link"])
    state["pending"] = []


# ----- iscsiadm ---------------------------------------------------------------------

def discover(state, portal_text):
    portal = parse_portal(portal_text)
    if portal is None:
        raise Outcome(7, err=[f"iscsiadm: cannot parse portal {portal_text}"])
    ip, port = portal
    key = record_key(ip, port)
    if key not in state["discovery_records"]:
        state["discovery_records"].append(key)
    ending = "iscsiadm: Could not perform SendTargets discovery: "
    if not state["transport"]:
        lines = NO_TRANSPORT_LINES if state["iscsid"] == "running" else SYSTEMCTL_LINES + NO_TRANSPORT_LINES
        raise Outcome(12, err=lines + [ending + "iSCSI driver not found. Please make sure it is loaded, "
                                       "and retry the operation"])
    if state["iscsid"] != "running":
        raise Outcome(20, err=SYSTEMCTL_LINES + ["iscsiadm: Cannot perform discovery. Initiatorname required.",
                                                 ending + "could not connect to iscsid"])
    offered = offered_targets(ip, port)
    if offered is None:
        raise Outcome(11, err=[f"iscsiadm: cannot make connection to {ip}: Connection refused"] * 6 + [
            "iscsiadm: connection login retries (reopen_max) 5 exceeded", ending + "iSCSI PDU timed out"])
    tag, iqns = offered
    # Discovery replaces the node records of this portal by what it offers now.
    state["nodes"] = [n for n in state["nodes"] if n["portal"] != key]
    state["nodes"] += [{"portal": key, "iqn": iqn, "tag": tag} for iqn in iqns]
    raise Outcome(0, out=[f"{bracketed(ip)}:{port},{tag} {iqn}" for iqn in iqns])


def discovery_check(state, portal_text):
    portal = parse_portal(portal_text)
    if portal is None:
        raise Outcome(7, err=[f"iscsiadm: cannot parse portal {portal_text}"])
    ip, port = portal
    if record_key(ip, port) not in state["discovery_records"]:
        raise Outcome(7, err=[f"iscsiadm: Discovery record [{ip},{port}] not found!"])
    raise Outcome(0, out=DISCOVERY_RECORD.format(ip=ip, port=port).splitlines())


def list_sessions(state):
    if not state["sessions"]:
        raise Outcome(21, err=["iscsiadm: No active sessions."])
    lines = []
    for s in sorted(state["sessions"], key=lambda s: s["sid"]):
        ip, port = from_key(s["portal"])
        lines.append(f"tcp: [{s['sid']}] {bracketed(ip)}:{port},{s['tag']} {s['iqn']} (non-flash)")
    raise Outcome(0, out=lines)


def login(state, iqn, portal_text):
    portal = parse_portal(portal_text)
    key = record_key(*portal) if portal else None
    node = next((n for n in state["nodes"] if n["portal"] == key and n["iqn"] == iqn), None)
    if node is None:
        raise Outcome(21, err=["iscsiadm: No records found"])
    if any(s["portal"] == key and s["iqn"] == iqn for s in state["sessions"]):
        raise Outcome(15, err=["iscsiadm: default: 1 session requested, but 1 already present.",
                               "iscsiadm: Could not log into all portals"])
    ip, port = portal
    where = f"[iface: default, target: {iqn}, portal: {ip},{port}]"
    out = [f"Logging in to {where}"]

    def refused(code, text, lead=()):
        raise Outcome(code, out=out, err=list(lead) + [
            f"iscsiadm: Could not login to {where}.",
            f"iscsiadm: initiator reported error ({code} - {text})",
            "iscsiadm: Could not log into all portals"])

    if state["iscsid"] != "running":
        refused(20, "could not connect to iscsid", SYSTEMCTL_LINES)
    if not state["transport"]:
        refused(12, "iSCSI driver not found. Please make sure it is loaded, and retry the operation")
    offered = offered_targets(ip, port)
    if offered is None or iqn not in offered[1]:
        refused(19, "encountered non-retryable iSCSI login failure")
    if iqn in state["refuse_logins"]:
        refused(24, "iSCSI login failed due to authorization failure")
    sid = state["next_sid"]
    state["next_sid"] = sid + 1
    state["sessions"].append({"sid": sid, "portal": key, "iqn": iqn, "tag": node["tag"]})
    change_link(state, "add", link_name(key, iqn))
    raise Outcome(0, out=out + [f"Login to {where} successful."])


def logout(state, iqn, portal_text):
    portal = parse_portal(portal_text)
    key = record_key(*portal) if portal else None
    session = next((s for s in state["sessions"] if s["portal"] == key and s["iqn"] == iqn), None)
    if session is None:
        raise Outcome(21, err=["iscsiadm: No matching sessions found"])
    ip, port = portal
    where = f"[sid: {session['sid']}, target: {iqn}, portal: {ip},{port}]"
    out = [f"Logging out of session {where}"]
    if state["iscsid"] != "running":
        raise Outcome(21, out=out, err=SYSTEMCTL_LINES + [
            f"iscsiadm: Could not logout of {where}.",
            "iscsiadm: initiator reported error (20 - could not connect to iscsid)",
            "iscsiadm: No matching sessions found"])
    state["sessions"].remove(session)
    change_link(state, "remove", link_name(key, iqn))
    raise Outcome(0, out=out + [f"Logout of {where} successful."])


def rescan(state):
    if not state["sessions"]:
        raise Outcome(21, err=["iscsiadm: No session found."])
    lines = []
    for s in sorted(state["sessions"], key=lambda s: -s["sid"]):
        ip, port = from_key(s["portal"])
        lines.append(f"Rescanning session [sid: {s['sid']}, target: {s['iqn']}, portal: {ip},{port}]")
    raise Outcome(0, out=lines)


def iscsiadm(state, args):
    def value(flag):
        return args[args.index(flag) + 1] if flag in args[:-1] else None

    if args == ["--mode", "session"]:
        list_sessions(state)
    if args == ["-m", "node", "-R"]:
        rescan(state)
    if len(args) == 7 and args[:6] == ["--mode", "discoverydb", "--type", "sendtargets", "--discover",
                                       "--portal"]:
        discover(state, args[6])
    if len(args) == 4 and args[:3] == ["--mode", "discovery", "--portal"]:
        discovery_check(state, args[3])
    if len(args) == 7 and args[:3] == ["--mode", "node", "--targetname"] and args[4] == "--portal":
        if args[6] == "--login":
            login(state, value("--targetname"), value("--portal"))
        if args[6] == "--logout":
            logout(state, value("--targetname"), value("--portal"))
    raise Outcome(7, err=["fake iscsiadm: an invocation quarrix_ctl does not make: " + json.dumps(args)])


# ----- iscsid, sync ---------------------------------------------------------------------

def iscsid(state, args):
    if args:
        raise Outcome(7, err=["fake iscsid: only the run without arguments is known"])
    if state["iscsid"] == "running":
        raise Outcome(1)
    if state["iscsid"] == "stopped":
        state["iscsid"] = "running"
    raise Outcome(0)


def sync(state, args):
    raise Outcome(0)


def main(argv):
    tool = os.path.basename(argv[0])
    directory = os.environ["QX_FAKE_ISCSI_STATE"]
    handlers = {"iscsiadm": iscsiadm, "iscsid": iscsid, "sync": sync}
    with StateFile(directory) as state:
        hang = tool == "iscsiadm" and set(argv[1:]) & set(state["hang"])
    if hang:
        log_call(directory, [tool] + argv[1:], None)
        while True:
            time.sleep(3600)
    try:
        with StateFile(directory) as state:
            handlers[tool](state, argv[1:])
        outcome = Outcome(0)
    except Outcome as o:
        outcome = o
    log_call(directory, [tool] + argv[1:], outcome.code)
    for line in outcome.out:
        sys.stdout.write(line + "\n")
    for line in outcome.err:
        sys.stderr.write(line + "\n")
    return outcome.code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
