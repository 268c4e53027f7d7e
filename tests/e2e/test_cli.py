"""The command tree as a user meets it: help, errors, exit status, completion."""

import os
import subprocess
import tempfile

import pytest

BIN = os.environ.get("QUARRIX_CTL", "")
pytestmark = pytest.mark.skipif(not os.path.isfile(BIN), reason="QUARRIX_CTL does not name the built binary")


def cli(*args):
    with tempfile.TemporaryDirectory(prefix="q") as home:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        return subprocess.run([BIN, *args], capture_output=True, text=True, env=env, timeout=30)


@pytest.mark.parametrize(
    "args",
    [
        ["dataset"],
        ["service"],
        ["share"],
        ["share", "iscsi"],
        ["share", "iscsi", "target"],
        ["snapshot"],
        ["replication"],
        ["config"],
        ["help", "dataset", "create"],
        ["dataset", "create", "--help"],
        ["-h"],
    ],
)
def test_help_goes_to_stdout_with_status_0(args):
    r = cli(*args)
    assert r.returncode == 0
    assert r.stderr == ""
    assert "Usage:" in r.stdout


def test_help_of_a_command_shows_its_usage_and_aliases():
    r = cli("help", "dataset", "rename")
    assert r.returncode == 0
    assert "re\u2010named within the parent file system" in r.stdout
    assert "quarrix_ctl dataset rename <old dataset>[@<old snapshot>] <new dataset|new snapshot>" in r.stdout
    assert "rename, mv" in r.stdout


@pytest.mark.parametrize(
    "args, word, path, suggestion",
    [
        (["dataset", "delte", "tank/x"], "delte", "quarrix_ctl dataset", "delete"),
        (["dataset", "frobnicate"], "frobnicate", "quarrix_ctl dataset", None),
        (["snapshot", "x"], "x", "quarrix_ctl snapshot", None),
        (["config", "lst"], "lst", "quarrix_ctl config", "list"),
        (["service", "restat", "nfs"], "restat", "quarrix_ctl service", "restart"),
        (["share", "x", "y"], "x", "quarrix_ctl share", None),
        (["share", "iscsi", "target", "lst"], "lst", "quarrix_ctl share iscsi target", "list"),
        (["-H", "h", "dataset", "--debug", "delte", "tank/x"], "delte", "quarrix_ctl dataset", "delete"),
    ],
)
def test_parent_command_with_an_unknown_subcommand_fails(args, word, path, suggestion):
    r = cli(*args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(f"Error: unknown command \"{word}\" for \"{path}\"\n")
    assert r.stderr.endswith(f"Run '{path} --help' for usage.\n")
    if suggestion:
        assert f"Did you mean this?\n\t{suggestion}\n" in r.stderr
    else:
        assert "Did you mean" not in r.stderr


def test_unknown_root_command():
    r = cli("frobnicate")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "Error: unknown command \"frobnicate\" for \"quarrix_ctl\"\nRun 'quarrix_ctl --help' for usage.\n"


def test_unknown_root_command_suggests_similar_names():
    r = cli("datset")
    assert r.returncode == 1
    assert "Did you mean this?\n\tdataset\n" in r.stderr
    assert r.stderr.endswith("Run 'quarrix_ctl --help' for usage.\n")


@pytest.mark.parametrize(
    "args, message, usage",
    [
        (["dataset", "rename", "a"], "accepts 2 arg(s), received 1", "quarrix_ctl dataset rename <old dataset>"),
        (["share", "iscsi", "target", "create", "extra"], "accepts 0 arg(s), received 1",
         "quarrix_ctl share iscsi target create [flags]"),
        (["config", "list", "extra"], "unknown command \"extra\" for \"quarrix_ctl config list\"",
         "quarrix_ctl config list [flags]"),
        (["dataset", "create"], "requires at least 1 arg(s), only received 0", "quarrix_ctl dataset create <dataset>..."),
        (["dataset", "list", "--bogus"], "unknown flag: --bogus", "quarrix_ctl dataset list [dataset]..."),
    ],
)
def test_argument_errors_come_with_the_usage(args, message, usage):
    r = cli(*args)
    assert r.returncode == 1
    assert r.stdout == ""
    first, rest = r.stderr.split("\n", 1)
    assert first == "Error: " + message
    assert rest.startswith("Usage:\n  " + usage)


@pytest.mark.parametrize("args", [["version"], ["version", "extra", "--debug"], ["--debug", "version", "-H", "x"],
                                  ["--version"], ["--debug", "--version"], ["--version", "-H", "x"]])
def test_version(args):
    r = cli(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "0.7.7\n", "")


def test_version_option_is_the_roots_own():
    r = cli("dataset", "--version")
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.startswith("Error: unknown flag: --version\n"), r


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_completion_script_is_all_that_is_printed(shell):
    r = cli("completion", shell)
    assert r.returncode == 0
    assert r.stderr == ""
    assert "__complete" in r.stdout


@pytest.mark.parametrize(
    "line, expected",
    [
        ("quarrix_ctl dat", ["dataset"]),
        ("quarrix_ctl dataset l", ["list"]),
        ("quarrix_ctl share iscsi ta", ["target", "targetextent"]),
        ("quarrix_ctl -H server dataset create --", None),
    ],
)
def test_bash_completes_through_the_script(line, expected):
    bindir = os.path.dirname(BIN)
    words = line.split(" ")
    script = f"""
source <(quarrix_ctl completion bash)
COMP_WORDS=({" ".join(repr(w) for w in words)})
COMP_CWORD={len(words) - 1}
COMP_LINE={line!r}
COMP_POINT={len(line)}
_quarrix_ctl_complete
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    env = {"PATH": f"{bindir}:/usr/bin:/bin", "HOME": "/tmp"}
    link_dir = tempfile.mkdtemp(prefix="q")
    os.symlink(BIN, os.path.join(link_dir, "quarrix_ctl"))
    env["PATH"] = f"{link_dir}:/usr/bin:/bin"
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True, env=env,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    got = [w for w in r.stdout.split("\n") if w]
    if expected is None:
        assert "--api-key" in got and "--help" in got
    else:
        assert got == expected


@pytest.mark.parametrize(
    "args, message",
    [
        (["dataset", "create"], "requires at least 1 arg(s), only received 0"),
        (["dataset", "list", "--jsn"], "unknown flag: --jsn\nDid you mean --json?"),
        (["dataset", "create", "tank/a", "--comp=lz4"], "unknown flag: --comp\nDid you mean --compression?"),
        (["dataset", "create", "tank/a", "--hots", "x"], "unknown flag: --hots\nDid you mean --host?"),
        (["dataset", "list", "--frobnicate"], "unknown flag: --frobnicate"),
    ],
)
def test_an_error_shows_the_usage_lines_and_where_all_options_are(args, message):
    r = cli(*args)
    path = "quarrix_ctl dataset " + args[1]
    usage = {"create": "create <dataset>...", "list": "list [dataset]..."}[args[1]]
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"Error: {message}\nUsage:\n  quarrix_ctl dataset {usage} [flags]\n"
                        f"Run '{path} --help' for all options.\n")


def test_a_group_error_lists_both_usage_lines():
    r = cli("share", "nfs", "--bogus")
    assert r.returncode == 1
    assert r.stderr.endswith("Usage:\n  quarrix_ctl share nfs [flags]\n  quarrix_ctl share nfs [command]\n"
                             "Run 'quarrix_ctl share nfs --help' for all options.\n")
