"""The end-to-end harness itself; none of these needs the binary."""

import asyncio
import os
import ssl
import subprocess
import sys

import pytest

import harness
from sim.testing import RpcClient


def test_certificate_is_trusted_for_ip_and_name(sim, sim_cert):
    async def body(url):
        c = await RpcClient.connect(url, cafile=sim_cert.cert_file)
        pong = await c.result("core.ping", [])
        await c.close()
        return pong
    port = sim.host.rsplit(":", 1)[1]
    for url in (sim.url, f"wss://localhost:{port}/api/current"):
        assert asyncio.run(body(url)) == "pong"
    assert sim.url == f"wss://{sim.host}/api/current" and sim.host.startswith("127.0.0.1:")


def test_certificate_is_refused_without_trust(sim):
    async def body():
        ctx = ssl.create_default_context(cafile=None, capath="/nonexistent")
        import websockets
        with pytest.raises(ssl.SSLCertVerificationError):
            await websockets.connect(sim.url, ssl=ctx)
    asyncio.run(body())


def test_plain_simulator(sim_plain):
    async def body():
        c = await RpcClient.connect(sim_plain.url)
        await c.login(sim_plain.api_key)
        r = await c.result("service.started", ["nfs"])
        await c.close()
        return r
    assert sim_plain.url.startswith("ws://127.0.0.1:") and asyncio.run(body()) is True
    assert sim_plain.base_iqn.startswith("iqn.")


def test_home_and_env(home, env):
    assert len(str(home / "qrxdaemon.sock")) < 108
    assert env["HOME"] == str(home) and env["PATH"]
    for name in ("SSL_CERT_FILE", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "NO_PROXY"):
        assert name not in env
    assert harness.merged_env(env, {"LANG": None, "X": 1})["X"] == "1"
    assert "LANG" not in harness.merged_env(env, {"LANG": None})


def start_fake_daemon(socket_path):
    """A process that looks like '<binary> daemon <socket>' and waits for a signal."""
    return subprocess.Popen(
        [sys.executable, "-c", "import signal; signal.pause()", "daemon", str(socket_path)],
        start_new_session=True)


def test_daemons_under_home_are_found_and_ended(home, tmp_path):
    mine = start_fake_daemon(home / "qrxdaemon.sock")
    other_socket = home / "sub" / "other.sock"
    mine_too = start_fake_daemon(other_socket)
    elsewhere = start_fake_daemon(tmp_path / "qrxdaemon.sock")
    try:
        found = harness.wait_for(lambda: len(harness.find_daemons(home)) == 2 and
                                 harness.find_daemons(home), what="the fake daemons")
        assert sorted(found) == sorted([mine.pid, mine_too.pid])
        assert sorted(harness.end_daemons(home)) == sorted(found)
        assert harness.wait_for_exit(mine) == -15 and harness.wait_for_exit(mine_too) == -15
        assert elsewhere.poll() is None
    finally:
        elsewhere.kill()
        elsewhere.wait()


def test_pty_dialogue_with_a_secret(home, env):
    script = ('printf "Name: "; read name; printf "Secret: "; stty -echo; read secret; '
              'stty echo; echo; echo "hello $name, ${#secret} characters"; exit 3')
    p = harness.PtyProcess(["/bin/sh", "-c", script], env)
    try:
        p.expect("Name: ")
        p.sendline("ada")
        p.expect("Secret: ")
        p.sendsecret("s3cr3t-value")
        p.expect("hello ada, 12 characters")
        assert p.wait(10) == 3
        assert "s3cr3t-value" not in p.output
        assert "ada" in p.output
    finally:
        p.close()


def test_pty_expect_fails_with_the_output(env):
    p = harness.PtyProcess(["/bin/sh", "-c", "echo only this"], env)
    try:
        with pytest.raises(AssertionError, match="only this"):
            p.expect("never printed", timeout=5)
        assert p.wait(5) == 0
    finally:
        p.close()


def test_waits(tmp_path):
    path = tmp_path / "f"
    with pytest.raises(AssertionError, match="timed out"):
        harness.wait_for(lambda: False, timeout=0.05, what="nothing")
    writer = subprocess.Popen(["/bin/sh", "-c", f"echo ready > {path}"])
    assert harness.wait_for_text_in_file(path, "ready") == "ready\n"
    assert harness.wait_for_exit(writer) == 0
    os.unlink(path)
    harness.wait_for_no_file(path)
