"""The Debian package that `cpack -G DEB` makes from the build: what it holds
and where, its dependencies, lintian's word on it, and the installed program
at work against the simulator and in bash completion, run from a scratch root
that the package is extracted into."""

import gzip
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
# One worker runs this module and test_install.py, one test after another:
# the package is made from the build's generated pages and scripts, which the
# installation test rebuilds.
pytestmark = [pytest.mark.xdist_group("build-directory"),
              pytest.mark.skipif(not BIN or not (BUILD / "CPackConfig.cmake").is_file(),
                                 reason="QUARRIX_CTL does not name a binary in a CMake build directory")]

COMPLETION_SCRIPTS = ("usr/share/bash-completion/completions/quarrix_ctl",
                      "usr/share/zsh/vendor-completions/_quarrix_ctl",
                      "usr/share/fish/vendor_completions.d/quarrix_ctl.fish")


def need(program, package):
    if not shutil.which(program):
        pytest.skip(f"{program} is not installed ({package}; scripts/install-deps installs it)")


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    need("dpkg-shlibdeps", "dpkg-dev")
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out), "--config", str(BUILD / "CPackConfig.cmake")],
                       cwd=BUILD, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(out.glob("quarrix-ctl_*.deb"))
    assert len(debs) == 1, r.stdout
    return debs[0]


@pytest.fixture(scope="module")
def package_root(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True, timeout=120)
    return root


def field(package, name):
    return subprocess.run(["dpkg-deb", "-f", str(package), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_the_package_holds_both_programs_pages_completion_and_copyright(package, package_root):
    assert field(package, "Package") == "quarrix-ctl"
    # quarrix_ctl is static; the network program links the C library.
    assert re.fullmatch(r"libc6 \(>= [0-9.]+\)", field(package, "Depends")), field(package, "Depends")
    for program in ("quarrix_ctl", "quarrix_ctl-net"):
        assert os.access(package_root / "usr/bin" / program, os.X_OK), program
    for script in COMPLETION_SCRIPTS:
        assert (package_root / script).is_file(), script
    copyright_file = (package_root / "usr/share/doc/quarrix-ctl/copyright").read_text()
    assert copyright_file.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert re.search(r"^Files: \*\nCopyright: \d{4} .+\nLicense: \S+", copyright_file, re.M), copyright_file
    top = {p.name for p in package_root.iterdir()}
    assert top == {"usr"}, top
    assert not (package_root / "usr/local").exists()


def test_the_pages_are_compressed_as_debian_ships_them(package_root):
    pages = sorted((package_root / "usr/share/man/man1").iterdir())
    assert [p.name for p in pages] == sorted(p.name + ".gz" for p in (BUILD / "man").glob("*.1"))
    for page in pages:
        header = page.read_bytes()[:10]
        # gzip -9n: no file name (flag 0x08), no time stamp, best compression (XFL 2).
        assert (header[:2], header[3] & 0x08, header[4:8], header[8]) == (b"\x1f\x8b", 0, b"\0\0\0\0", 2), page.name
        assert gzip.decompress(page.read_bytes()) == (BUILD / "man" / page.name[:-3]).read_bytes()


def test_lintian_reports_no_error(package):
    need("lintian", "lintian")
    r = subprocess.run(["lintian", "--fail-on", "error", str(package)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not re.search(r"^E: ", r.stdout, re.M), r.stdout


@pytest.fixture
def installed_env(package_root, env):
    """PATH holds only the package's programs and the system's; the build is nowhere in it."""
    return dict(env, PATH=f"{package_root / 'usr/bin'}:/usr/bin:/bin", XDG_DATA_DIRS=str(package_root / "usr/share"))


def test_the_installed_program_works_against_the_simulator(package_root, installed_env, sim):
    env = dict(installed_env, SSL_CERT_FILE=sim.cert_file)
    qctl = str(package_root / "usr/bin/quarrix_ctl")
    # config add runs the network program beside the installed one, as does the daemon.
    r = harness.run([qctl, "config", "add", "sim", "--host", sim.host, "--api-key-stdin"], env, input=sim.api_key)
    assert r.returncode == 0, r
    r = harness.run([qctl, "dataset", "list", "tank/data", "-o", "name"], env)
    assert (r.returncode, r.stderr, r.stdout.split()[2:]) == (0, "", ["tank/data"]), r
    daemons = harness.find_daemons(env["HOME"])
    assert daemons
    assert {os.readlink(f"/proc/{pid}/exe") for pid in daemons} == {str(package_root / "usr/bin/quarrix_ctl-net")}


def test_bash_completes_with_the_installed_script(package_root, installed_env):
    loaded = shells.bash_completion_loaded_on_demand(installed_env)
    if loaded is None:
        pytest.skip("bash-completion is not installed")
    assert loaded == "complete -F _quarrix_ctl_complete quarrix_ctl"
    script = package_root / COMPLETION_SCRIPTS[0]
    assert shells.bash_complete(["quarrix_ctl", "snap"], installed_env, script=script) == ["snapshot"]
    assert shells.bash_complete(["quarrix_ctl", "dataset", "create", "x", "--compression", "lz"], installed_env,
                                script=script) == ["lz4", "lzjb"]
