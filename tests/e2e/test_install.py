"""Manual pages and `cmake --install` (right after what scripts/try builds):
the binary, one page per command that man renders without warnings, and
completion scripts where each shell loads them by itself."""

import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import harness
import shells

BIN = os.environ.get("QUARRIX_CTL", "")
BUILD = pathlib.Path(BIN).parent if BIN else None
# One worker runs this module and test_package.py, one test after another:
# the installation rebuilds the build's generated pages and scripts, which
# the package is made from.
pytestmark = [pytest.mark.xdist_group("build-directory"),
              pytest.mark.skipif(not BIN or not (BUILD / "cmake_install.cmake").is_file(),
                                 reason="QUARRIX_CTL does not name a binary in a CMake build directory")]


ROOT = pathlib.Path(__file__).resolve().parents[2]


def try_build_targets():
    """The targets that scripts/try builds."""
    found = re.search(r"^ninja -C build (.+)$", (ROOT / "scripts" / "try").read_text(), re.M)
    assert found, "scripts/try has no ninja line"
    return found.group(1).split()


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    # `cmake --install` right after scripts/try: what its build step makes is
    # all the installation needs, the generated pages and scripts included.
    for generated in ("man", "man-gz", "completion"):
        shutil.rmtree(BUILD / generated, ignore_errors=True)
    r = subprocess.run(["ninja", "-C", str(BUILD), *try_build_targets()], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    root = tmp_path_factory.mktemp("prefix")
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return root


def command_paths(env):
    """Every visible command path, found through completion as a user would."""
    paths, todo = [], [[]]
    while todo:
        path = todo.pop()
        paths.append(path)
        if path and path[-1] in ("help", "completion"):
            continue
        r = harness.run([BIN, "__complete", *path, ""], env)
        for line in r.stdout.splitlines():
            name = line.split("\t")[0]
            if name and not name.startswith(":"):
                todo.append(path + [name])
    return paths


def test_install_puts_every_piece_in_place(prefix):
    assert os.access(prefix / "bin" / "quarrix_ctl", os.X_OK)
    for script in ("share/bash-completion/completions/quarrix_ctl", "share/zsh/site-functions/_quarrix_ctl",
                   "share/fish/vendor_completions.d/quarrix_ctl.fish"):
        assert (prefix / script).is_file(), script


def rendered(page, env):
    """man's text of the page without overstriking, and its warnings."""
    r = harness.run(["man", "--warnings", "-l", str(page)], dict(env, MANWIDTH="200"))
    return r.returncode, re.sub(".\b", "", r.stdout), r.stderr


def test_one_manual_page_per_command_rendered_without_warnings(prefix, env):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    pages = prefix / "share" / "man" / "man1"
    paths = command_paths(env)
    assert ["share", "iscsi", "targetextent", "update"] in paths
    assert sorted(p.name for p in pages.iterdir()) == sorted(
        ["quarrix_ctl-net.1"] + ["-".join(["quarrix_ctl", *p]) + ".1" for p in paths])
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda page: (page, *rendered(page, env)), pages.iterdir()))
    for page, status, text, warnings in results:
        assert (status, warnings) == (0, ""), page.name
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS"):
            assert f"\n{section}\n" in text, (page.name, section)
    create = rendered(pages / "quarrix_ctl-dataset-create.1", env)[1]
    assert "--compression string" in create and "EXAMPLES" in create
    assert "quarrix_ctl dataset create tank/projects --compression lz4 --quota 10G" in create
    wait = rendered(pages / "quarrix_ctl-job-wait.1", env)[1]
    assert "EXAMPLES" in wait and "quarrix_ctl job wait 17" in wait
    delete = rendered(pages / "quarrix_ctl-dataset-delete.1", env)[1]
    assert "-n, --dry-run" in delete and "quarrix_ctl dataset delete -r -n tank/projects" in delete
    assert "--sort-by string" in rendered(pages / "quarrix_ctl-job-list.1", env)[1]
    assert "--version" in rendered(pages / "quarrix_ctl.1", env)[1]


@pytest.fixture
def installed_env(prefix, env):
    return dict(env, PATH=f"{prefix / 'bin'}:{env['PATH']}", XDG_DATA_DIRS=str(prefix / "share"))


def test_bash_completion_loads_the_installed_script_on_demand(installed_env, prefix):
    loaded = shells.bash_completion_loaded_on_demand(installed_env)
    if loaded is None:
        pytest.skip("bash-completion is not installed")
    assert loaded == "complete -F _quarrix_ctl_complete quarrix_ctl"


def test_fish_loads_the_installed_script_on_demand(installed_env):
    if not shells.SHELLS["fish"]:
        pytest.skip("fish is not installed")
    assert [v for v, _ in shells.fish_complete("quarrix_ctl snap", installed_env, source=False)] == ["snapshot"]


def test_zsh_loads_the_installed_script_from_site_functions(installed_env, prefix, home):
    if not shells.SHELLS["zsh"]:
        pytest.skip("zsh is not installed")
    shell = shells.Zsh(installed_env, prefix / "share" / "zsh" / "site-functions", str(home))
    try:
        assert shell.complete("quarrix_ctl repl")[0] == "quarrix_ctl replication "
    finally:
        shell.close()
