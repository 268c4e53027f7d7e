"""Completion as people meet it in real bash, zsh and fish: commands, option
values with their descriptions, connection names, file names only where a file
is expected, and objects of the server through a running daemon."""

import json
import os
import time

import pytest

import harness
import shells


def need(shell):
    if not shells.SHELLS[shell]:
        pytest.skip(f"{shell} is not installed (scripts/install-deps installs it)")


@pytest.fixture
def shell_env(home, env, qctl_bin):
    """The test's environment with quarrix_ctl in PATH, a configuration file
    with two connections, and a working directory holding one file."""
    bindir = home / "bin"
    bindir.mkdir()
    os.symlink(qctl_bin, bindir / "quarrix_ctl")
    (home / ".quarrix_ctl").mkdir()
    (home / ".quarrix_ctl" / "config.json").write_text(json.dumps(
        {"hosts": {"prod": {"url": "storage1:8443", "api_key": "k"}, "lab": {"url": "lab1", "api_key": "k"}}}))
    (home / "work").mkdir()
    (home / "work" / "notes.txt").write_text("x")
    return dict(env, PATH=f"{bindir}:{env['PATH']}")


@pytest.fixture
def zsh(shell_env, home, qctl_bin):
    need("zsh")
    fpath = home / "site-functions"
    fpath.mkdir()
    script = os.popen(f"{qctl_bin} completion zsh").read()
    (fpath / "_quarrix_ctl").write_text(script)
    shell = shells.Zsh(shell_env, fpath, str(home))
    shell.pty.sendline(f"cd {home / 'work'}")
    yield shell
    shell.close()


# ----- bash -----------------------------------------------------------------------

@pytest.mark.parametrize("words, expected", [
    (["quarrix_ctl", "-C", ""], ["lab", "prod"]),
    (["quarrix_ctl", "dataset", "list", "--config", "=", "p"], ["prod"]),  # bash splits at "="
    (["quarrix_ctl", "config", "add", "x", ""], []),                     # a new name: no files
    (["quarrix_ctl", "config", "rm", ""], ["lab", "prod"]),
    (["quarrix_ctl", "dae"], ["daemon-status", "daemon-stop"]),           # not the internal command
    (["quarrix_ctl", "completion", "z"], ["zsh"]),
    (["quarrix_ctl", "dataset", "create", "x", "--compression", "lz"], ["lz4", "lzjb"]),
    (["quarrix_ctl", "dataset", "update", "x", "--sync", "=", "a"], ["always"]),
    (["quarrix_ctl", "share", "iscsi", "auth", "create", "--discovery-auth", "c"], ["chap", "chap_mutual"]),
])
def test_bash(shell_env, home, words, expected):
    need("bash")
    assert shells.bash_complete(words, shell_env, cwd=home / "work") == expected


def test_bash_offers_files_for_the_config_file(shell_env, home):
    need("bash")
    assert shells.bash_complete(["quarrix_ctl", "-F", "no"], shell_env, cwd=home / "work") == ["notes.txt"]
    assert shells.bash_complete(["quarrix_ctl", "--config-file", "=", f"{home}/work/n"],
                                shell_env) == [f"{home}/work/notes.txt"]


# ----- fish -----------------------------------------------------------------------

def test_fish_shows_descriptions(shell_env):
    need("fish")
    assert ("prod", "storage1:8443") in shells.fish_complete("quarrix_ctl -C ", shell_env)
    assert shells.fish_complete("quarrix_ctl --config=l", shell_env) == [("--config=lab", "lab1")]
    assert ("dataset", "Edit or list datasets/zvols and their shares on a remote or local machine") in \
        shells.fish_complete("quarrix_ctl dat", shell_env)
    assert ("--sync", "Controls the behavior of synchronous requests") in \
        shells.fish_complete("quarrix_ctl dataset create --sy", shell_env)
    assert shells.fish_complete("quarrix_ctl dataset list --format=c", shell_env) == [
        ("--format=compact", ""), ("--format=csv", "")]


def test_fish_offers_files_only_where_a_file_is_expected(shell_env, home):
    need("fish")
    work = home / "work"
    assert [v for v, _ in shells.fish_complete("quarrix_ctl -F no", shell_env, cwd=work)] == ["notes.txt"]
    assert shells.fish_complete("quarrix_ctl config add x no", shell_env, cwd=work) == []


# ----- zsh ------------------------------------------------------------------------

def test_zsh_completes_on_the_first_tab_when_loaded_from_fpath(zsh):
    assert zsh.complete("quarrix_ctl dat")[0] == "quarrix_ctl dataset "


def test_zsh_shows_descriptions_and_files(zsh, home):
    buffer, shown = zsh.complete("quarrix_ctl -C ")
    assert buffer == "quarrix_ctl -C "
    assert "prod  -- storage1:8443" in shown and "lab   -- lab1" in shown
    assert zsh.complete("quarrix_ctl -F no")[0] == "quarrix_ctl -F notes.txt "
    assert zsh.complete("quarrix_ctl config add x no")[0] == "quarrix_ctl config add x no"
    buffer, shown = zsh.complete("quarrix_ctl dataset list --format ")
    assert "compact  csv      json     table" in shown


# ----- objects of the server ------------------------------------------------------

@pytest.fixture
def complete(qctl, sim, sim_args):
    """complete(*words): the candidates (value, description) that __complete
    prints, with the simulator's connection in front of the words."""
    def run(*words):
        r = qctl("__complete", *sim_args, *words, env={"SSL_CERT_FILE": sim.cert_file})
        return candidates_of(r)
    return run


def candidates_of(r):
    assert (r.returncode, r.stderr) == (0, ""), r
    lines = r.stdout.split("\n")
    assert lines[-1] == "" and lines[-2].startswith(":"), r.stdout
    return [tuple(line.split("\t", 1)) if "\t" in line else (line, "") for line in lines[:-2]]


def test_server_objects_need_a_running_daemon_and_never_start_one(complete, home):
    assert complete("dataset", "delete", "tank/") == []
    assert not (home / "qrxdaemon.sock").exists()
    assert harness.find_daemons(home) == []


@pytest.mark.parametrize("words, expected", [
    (["dataset", "delete", "tank/v"], [("tank/vols", "filesystem"), ("tank/vols/vm1", "volume")]),
    (["dataset", "rename", "tank/data@"], [("tank/data@daily-2024-01-01", ""), ("tank/data@daily-2024-01-02", "")]),
    (["dataset", "rename", "tank/data", "tank/"], []),  # the new name is not looked up
    (["dataset", "list", "-o", "name,usedbys"], [("name,usedbysnapshots", "")]),
    (["share", "nfs", "delete", ""],
     [("/mnt/tank/data", "team data"), ("/mnt/tank/media", "media"), ("1", "team data"), ("2", "media")]),
    (["share", "nfs", "update", "1", "--security", "sys,krb5"], [("sys,krb5", ""), ("sys,krb5i", ""), ("sys,krb5p", "")]),
    (["list", "-t", "fs,s"], [("fs,snap", "")]),
    (["service", "start", "n"], [("nfs", "RUNNING")]),
    (["snapshot", "rollback", "tank/vols/vm1@"], [("tank/vols/vm1@base", "")]),
    (["snapshot", "clone", "tank/vols/vm1@base", "tank/"], []),  # the clone's new name
    (["snapshot", "list", "-o", "name,createt"], [("name,createtxg", "")]),
    (["service", "list", "-o", "service,st"], [("service,state", "")]),
    (["replication", "start", "tank/data", "tank/m"], [("tank/media", "filesystem")]),
    (["replication", "start", "--direction", "pu"], [("pull", ""), ("push", "")]),
    (["list", "tank/data@daily-2024-01-0"], [("tank/data@daily-2024-01-01", ""), ("tank/data@daily-2024-01-02", "")]),
    (["service", "list", "--sort-by", "service,st"], [("service,state", "")]),
    (["snapshot", "delete", "--dry", ], [("--dry-run", "Print the snapshots that would be destroyed, one per line, and change nothing")]),
])
def test_server_objects_through_a_warm_daemon(qsim, complete, words, expected):
    assert qsim("dataset", "list").returncode == 0
    assert complete(*words) == expected


def test_job_ids_through_a_warm_daemon(qsim, sim, complete):
    assert complete("job", "wait", "") == []  # no daemon runs yet
    assert qsim("service", "start", "cifs", "ftp").returncode == 0
    sim.fail_jobs("core.bulk", "[EFAULT] disk on fire")
    assert qsim("service", "stop", "cifs", "ftp").returncode == 1
    # The daemon's own waits (core.job_wait jobs, when it sent any) are no candidates.
    bulk = [str(j["id"]) for j in sim.job_records() if j["method"] == "core.bulk"]
    expected = [(bulk[0], "core.bulk success"), (bulk[1], "core.bulk failed")]
    assert complete("job", "wait", "") == expected
    assert complete("job", "abort", "1", "") == expected
    assert ("progress", "") in complete("job", "list", "-o", "")


def test_a_slow_server_gives_no_candidates_within_the_limit(qsim, sim, complete):
    assert qsim("dataset", "list").returncode == 0
    sim.add_fault("pool.dataset.query", "delay", seconds=10)
    started = time.monotonic()
    assert complete("dataset", "delete", "") == []
    assert time.monotonic() - started < 5


def test_fish_describes_server_objects(qsim, sim, shell_env):
    need("fish")
    assert qsim("dataset", "list").returncode == 0
    env = dict(shell_env, SSL_CERT_FILE=sim.cert_file)
    line = f"quarrix_ctl -H {sim.url} -K {sim.api_key} dataset promote tank/vols/"
    assert shells.fish_complete(line, env) == [("tank/vols/vm1", "volume")]


def test_iscsi_objects_complete_by_their_names_aliases_and_ids(qsim, complete):
    r = qsim("share", "iscsi", "target", "create", "--name", "t1", "--alias", "tank/vols/vm1")
    assert r.returncode == 0, r
    assert complete("share", "iscsi", "target", "list", "tank/") == [("tank/vols/vm1", "t1")]
    assert complete("share", "iscsi", "target", "delete", "") == [("1", "t1")]
    assert complete("share", "iscsi", "deactivate", "") == [("tank/vols/vm1", "t1")]
    assert ("portal", "") not in complete("share", "iscsi", "portal", "list", "-o", "")
    assert ("comment", "") in complete("share", "iscsi", "portal", "list", "-o", "")
