"""A daemon of another build of the program (one left running by an earlier
version) is replaced by a daemon of the command's own build; a daemon of the
same build is kept."""

import os
import shutil
import socket
import struct
import subprocess

import pytest

import harness


def build_id_offset(data):
    """Offset and length of the GNU build id in an ELF64 file's notes."""
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        if p_type != 4:  # PT_NOTE
            continue
        at, end = p_offset, p_offset + p_filesz
        while at + 12 <= end:
            namesz, descsz, n_type = struct.unpack_from("<III", data, at)
            desc = at + 12 + (namesz + 3) // 4 * 4
            if n_type == 3 and data[at + 12:at + 12 + namesz] == b"GNU\0":
                return desc, descsz
            at = desc + (descsz + 3) // 4 * 4
    raise AssertionError("the binary has no build id")


def network_program(qctl_bin):
    """The program beside the command program that runs the daemon."""
    return os.path.join(os.path.dirname(qctl_bin), "quarrix_ctl-net")


@pytest.fixture
def other_build(qctl_bin, home):
    """A copy of the daemon's program that differs from it only in its build id."""
    data = bytearray(open(network_program(qctl_bin), "rb").read())
    at, size = build_id_offset(data)
    data[at:at + size] = bytes(b ^ 0xFF for b in data[at:at + size])
    path = home / "old_quarrix_ctl-net"
    path.write_bytes(bytes(data))
    os.chmod(path, 0o755)
    return path


def serving_pid(socket_path):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(str(socket_path))
        creds = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        return struct.unpack("3i", creds)[0]


def test_a_daemon_of_another_build_is_replaced_and_ends_when_idle(qsim, qctl_bin, other_build, home, env):
    sock = home / "qrxdaemon.sock"
    old = subprocess.Popen([str(other_build), "daemon", "-t", "2s", str(sock)], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        harness.wait_for_file(sock)
        assert serving_pid(sock) == old.pid

        r = qsim("dataset", "list", "-o", "name")
        assert r.returncode == 0, r
        assert "tank/data" in r.stdout
        new = serving_pid(sock)
        assert new != old.pid
        assert os.path.realpath(f"/proc/{new}/exe") == os.path.realpath(network_program(qctl_bin))

        # The old daemon ends on its own once idle, leaving the new socket.
        harness.wait_for_exit(old, timeout=20)
        assert serving_pid(sock) == new
    finally:
        if old.poll() is None:
            old.kill()
            old.wait()


def test_a_daemon_of_the_same_build_is_kept(qsim, home):
    assert qsim("version").returncode == 0
    assert qsim("dataset", "list").returncode == 0
    first = serving_pid(home / "qrxdaemon.sock")
    assert qsim("dataset", "list").returncode == 0
    assert serving_pid(home / "qrxdaemon.sock") == first
    assert len(harness.find_daemons(home)) == 1


def test_a_daemon_run_from_a_copy_of_the_same_build_is_kept(qsim, qctl_bin, sim, home, env):
    copy = home / "copied_quarrix_ctl-net"
    shutil.copy(network_program(qctl_bin), copy)
    sock = home / "qrxdaemon.sock"
    daemon = subprocess.Popen([str(copy), "daemon", str(sock)], env={**env, "SSL_CERT_FILE": sim.cert_file},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        harness.wait_for_file(sock)
        r = qsim("dataset", "list", "-o", "name")
        assert r.returncode == 0, r
        assert serving_pid(sock) == daemon.pid
    finally:
        daemon.kill()
        daemon.wait()


def test_a_daemon_of_another_build_is_replaced_for_a_user_without_privileges(qctl_bin, other_build, sim, home, env):
    """The daemon cannot be dumped, so a command of an ordinary user cannot read
    /proc/<daemon>/exe: the daemon names its build itself."""
    nobody = 65534
    os.chmod(home, 0o755)
    user_home = home / "nobody"
    user_home.mkdir()
    for program in (qctl_bin, network_program(qctl_bin)):
        shutil.copy(program, user_home)
    old_program = shutil.copy(other_build, user_home)
    shutil.copy(sim.cert_file, user_home / "cert.pem")
    for path in [user_home, *user_home.iterdir()]:
        os.chown(path, nobody, nobody)

    def as_nobody():
        os.setgroups([])
        os.setgid(nobody)
        os.setuid(nobody)

    user_env = dict(env, HOME=str(user_home), SSL_CERT_FILE=str(user_home / "cert.pem"))
    sock = user_home / "qrxdaemon.sock"
    old = subprocess.Popen([old_program, "daemon", "-t", "2s", str(sock)], env=user_env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=as_nobody)
    try:
        harness.wait_for_file(sock)
        r = subprocess.run([str(user_home / "quarrix_ctl"), "--host", sim.url, "--api-key", sim.api_key,
                            "dataset", "list", "-o", "name"], env=user_env, capture_output=True, text=True,
                           timeout=60, preexec_fn=as_nobody)
        assert r.returncode == 0, r
        new = serving_pid(sock)
        assert new != old.pid
        harness.wait_for_exit(old, timeout=20)
    finally:
        if old.poll() is None:
            old.kill()
            old.wait()
        for pid in harness.find_daemons(str(user_home)):
            os.kill(pid, 15)
