"""The binary runs under the harness: the version it prints and an unknown
command's error, exactly."""

import pathlib
import re

import harness

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_version_prints_the_programs_version(qctl):
    version = re.search(r'kProgramVersion = "([^"]+)"', (ROOT / "src/util/build_info.h").read_text()).group(1)
    harness.ok(qctl("version"), version + "\n")


def test_unknown_command_fails_with_the_parsers_message(qctl):
    harness.failed(qctl("no-such-command"), 'Error: unknown command "no-such-command" for "quarrix_ctl"\n'
                                            "Run 'quarrix_ctl --help' for usage.\n")
