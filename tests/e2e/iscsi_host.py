"""An iSCSI initiator host for end-to-end tests.

Programs run inside a private mount namespace (``unshare -m``, as root) in
which a tmpfs covers /dev: the device nodes programs need are bound back and
/dev/disk/by-path is a directory of the test, so the binary finds attached
shares at the real path while the test sees the same links from outside.
The fake iscsiadm, iscsid and sync (support/fake_iscsi.py) come first in
PATH; they read the simulator's targets through its control socket.
"""

import asyncio
import contextlib
import fcntl
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import harness

SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
FAKE = SUPPORT / "fake_iscsi.py"
TOOLS = ("iscsiadm", "iscsid", "sync")
DEVICE_NODES = ("null", "zero", "full", "random", "urandom", "tty")

# Runs "$@" with a tmpfs over /dev; $1 is the staging directory, $2 the
# by-path directory to bind at /dev/disk/by-path ("" for a /dev without it).
_NAMESPACE_SCRIPT = r"""
set -e
stage=$1; bypath=$2; shift 2
mount -t tmpfs -o mode=755 qx-dev "$stage"
for node in %s; do
  touch "$stage/$node"
  mount --bind "/dev/$node" "$stage/$node"
done
mkdir -p "$stage/shm" "$stage/pts"
if [ -n "$bypath" ]; then
  mkdir -p "$stage/disk/by-path"
  mount --bind "$bypath" "$stage/disk/by-path"
fi
ln -s /proc/self/fd "$stage/fd"
ln -s /proc/self/fd/0 "$stage/stdin"
ln -s /proc/self/fd/1 "$stage/stdout"
ln -s /proc/self/fd/2 "$stage/stderr"
mount --move "$stage" /dev
exec "$@"
""" % " ".join(DEVICE_NODES)


def namespace_unavailable():
    """None when private mount namespaces can be made here, else the reason."""
    if os.geteuid() != 0:
        return "a private mount namespace needs root (unshare -m)"
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return f"unshare -m is not permitted here: {probe.stderr.strip()}"
    return None


class FakeInitiator:
    """The state of the fake open-iscsi tools (see support/fake_iscsi.py)."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)

    @contextlib.contextmanager
    def state(self):
        """The state as a dict under the tools' lock; changes are saved."""
        with open(self.directory / "lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            path = self.directory / "state.json"
            try:
                state = json.loads(path.read_text())
            except FileNotFoundError:
                state = {}
            yield state
            path.write_text(json.dumps(state, indent=1))

    def set(self, **values):
        with self.state() as state:
            state.update(values)

    def get(self, name, default=None):
        with self.state() as state:
            return state.get(name, default)

    def calls(self, tool=None):
        """Every run so far as {"argv", "exit"}, optionally of one tool."""
        try:
            lines = (self.directory / "calls.jsonl").read_text().splitlines()
        except FileNotFoundError:
            return []
        calls = [json.loads(line) for line in lines]
        return [c for c in calls if tool is None or c["argv"][0] == tool]


class IscsiHost:
    """A host with the fake initiator, its device links and the binary."""

    def __init__(self, root, qctl_bin, env, sim):
        self.root = pathlib.Path(root)
        self.qctl_bin = qctl_bin
        self.sim = sim
        self.bin = self.root / "bin"
        self.by_path = self.root / "by-path"
        self.stage = self.root / "dev"
        for d in (self.bin, self.by_path, self.stage):
            d.mkdir()
        for tool in TOOLS:
            (self.bin / tool).symlink_to(FAKE)
        self.fake = FakeInitiator(self.root / "initiator")
        self.control = str(self.root / "sim.sock")
        from sim.control import serve_control
        self._control_server = asyncio.run_coroutine_threadsafe(
            serve_control(sim.sim, self.control), sim.loop).result(10)
        self.env = harness.merged_env(env, {
            "PATH": f"{self.bin}:{env.get('PATH', '/usr/bin:/bin')}",
            "QX_FAKE_ISCSI_STATE": str(self.fake.directory),
            "QX_FAKE_ISCSI_SIM": self.control,
            "SSL_CERT_FILE": sim.cert_file,
        })
        self.sim_args = ["--host", sim.url, "--api-key", sim.api_key]
        self.started = []

    def close(self):
        for p in self.started:
            if p.poll() is None:
                p.kill()
                p.wait()

        async def stop():
            self._control_server.close()
            await self._control_server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.sim.loop).result(10)

    # ----- running programs in the namespace ---------------------------------------

    def argv(self, program_argv, user=None, by_path=True):
        """The command line that runs program_argv in a fresh namespace (as the
        user id when one is given; without /dev/disk/by-path unless by_path)."""
        inner = list(program_argv)
        if user is not None:
            inner = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"] + inner
        return ["unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c", _NAMESPACE_SCRIPT,
                "sh", str(self.stage), str(self.by_path) if by_path else ""] + inner

    def run_program(self, *program_argv, env=None, user=None, by_path=True, timeout=60):
        return harness.run(self.argv(program_argv, user, by_path), harness.merged_env(self.env, env),
                           timeout=timeout)

    def run(self, *args, env=None, user=None, by_path=True, timeout=90):
        """Run quarrix_ctl against the simulator; returns harness.Result."""
        binary = self.qctl_bin if user is None else self._binary_for_anyone()
        return self.run_program(binary, *self.sim_args, *map(str, args), env=env, user=user,
                                by_path=by_path, timeout=timeout)

    def _binary_for_anyone(self):
        """A copy of the binary that any user may run (the build tree may be private)."""
        copy = self.root / "quarrix_ctl"
        if not copy.exists():
            shutil.copy2(self.qctl_bin, copy)
            os.chmod(copy, 0o755)
            os.chmod(self.root, 0o755)
        return str(copy)

    def start(self, *args, env=None):
        """Start quarrix_ctl in the background; finish it with finish()."""
        argv = self.argv([self.qctl_bin, *self.sim_args, *map(str, args)])
        p = subprocess.Popen(argv, env=harness.merged_env(self.env, env), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.started.append(p)
        return p

    @staticmethod
    def finish(p, timeout=90):
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            raise AssertionError(f"{p.args!r} did not end within {timeout}s; stdout={out!r} "
                                 f"stderr={err!r}") from None
        return harness.Result(p.args, p.returncode, out, err)

    # ----- device links -------------------------------------------------------------

    def links(self):
        return sorted(os.listdir(self.by_path))

    def link_name(self, iqn, address="127.0.0.1:3260"):
        return f"ip-{address}-iscsi-{iqn}-lun-0"

    def device(self, iqn, address="127.0.0.1:3260"):
        return f"/dev/disk/by-path/{self.link_name(iqn, address)}"

    def apply_pending_links(self):
        """Add and remove the links that the fake queued in "held" mode, as udev would."""
        with self.fake.state() as state:
            for item in state.get("pending", []):
                path = self.by_path / item["link"]
                if item["op"] == "add":
                    if not os.path.lexists(path):
                        path.symlink_to("../../sdz")
                elif os.path.lexists(path):
                    path.unlink()
            state["pending"] = []

    # ----- the server ----------------------------------------------------------------

    @property
    def base_iqn(self):
        return self.sim.get_state()["base_iqn"]

    def iqn(self, target_name):
        return f"{self.base_iqn}:{target_name}"

    def edit_server(self, change):
        state = self.sim.get_state()
        change(state)
        self.sim.set_state(state)

    def set_service(self, running):
        def change(state):
            for s in state["services"]:
                if s["service"] == "iscsitarget":
                    s["state"] = "RUNNING" if running else "STOPPED"
                    s["enable"] = running
        self.edit_server(change)

    def add_target(self, name, alias, portal=1):
        """A target on the server in the group of the portal; returns its id."""
        added = {}

        def change(state):
            targets = state["iscsi"].setdefault("target", [])
            added["id"] = max([t["id"] for t in targets], default=0) + 1
            targets.append({"id": added["id"], "name": name, "alias": alias, "mode": "ISCSI",
                            "groups": [{"portal": portal, "initiator": 1, "auth": None,
                                        "authmethod": "NONE"}],
                            "auth_networks": [], "iscsi_parameters": None, "rel_tgt_id": added["id"]})
        self.edit_server(change)
        return added["id"]


def make_host(qctl_bin, env, sim):
    reason = namespace_unavailable()
    if reason:
        import pytest
        pytest.skip(reason)
    root = tempfile.mkdtemp(prefix="qi", dir="/tmp")
    return IscsiHost(root, qctl_bin, env, sim), root
