"""Secrets stay secret, and server text cannot drive the terminal.

On a terminal, control characters in what the server sent are shown escaped
(in tables, csv and json output and in error messages); piped output keeps
the server's bytes. CHAP secrets and the replication encryption key can come
from standard input, and then show up in no process list, debug output or
file. The daemon and the programs the tool starts never see the API key in
their environment, and the daemon cannot be dumped or read by a debugger."""

import pytest

# A comment that would retitle the terminal, turn its text red and clear the
# screen (C1 CSI), with a DEL at the end.
HOSTILE = "\x1b]0;owned\x07\x1b[31mred\u009b2J\x7f"
SHOWN = "\\x1b]0;owned\\x07\\x1b[31mred\\u009b2J\\x7f"
DATASET = "tank/data/projects/alpha"


@pytest.fixture
def trusted(sim):
    return {"SSL_CERT_FILE": sim.cert_file}


def set_comment(sim, text):
    state = sim.get_state()
    for dataset in state["datasets"]:
        if dataset["name"] == DATASET:
            dataset.setdefault("properties", {})["comments"] = text
    sim.set_state(state)


def terminal_controls(raw):
    """The control characters among the bytes a terminal received, line ends and tabs aside."""
    text = raw.decode("utf-8")
    return [c for c in text if (ord(c) < 0x20 and c not in "\r\n\t") or 0x7f <= ord(c) <= 0x9f]


# ----- server text on a terminal and in a pipe ----------------------------------------

LISTINGS = [
    (["-o", "name,comments"], SHOWN),
    (["-o", "name,comments", "--no-headers"], f"{DATASET}\t{SHOWN}\n"),
    (["-o", "name,comments", "--json"], "\\u001b]0;owned\\u0007\\u001b[31mred\\u009b2J\\u007f"),
]


@pytest.mark.parametrize("options, shown", LISTINGS)
def test_a_listing_on_a_terminal_shows_control_characters_escaped(qctl_pty, sim, sim_args, trusted, options, shown):
    set_comment(sim, HOSTILE)
    p = qctl_pty(*sim_args, "dataset", "list", DATASET, *options, env=trusted)
    assert p.wait() == 0, p.output
    assert terminal_controls(p.raw_output) == []
    assert shown in p.output


@pytest.mark.parametrize("options, shown", LISTINGS)
def test_a_piped_listing_keeps_the_servers_bytes(qsim, sim, options, shown):
    set_comment(sim, HOSTILE)
    r = qsim("dataset", "list", DATASET, *options)
    assert r.returncode == 0, r
    if "--json" in options:
        # JSON escapes the C0 characters either way; DEL and C1 stay as sent.
        assert "\\u001b]0;owned\\u0007\\u001b[31mred\u009b2J\x7f" in r.stdout
    else:
        assert HOSTILE in r.stdout


def test_an_error_on_a_terminal_shows_control_characters_escaped(qctl_pty, qsim, sim, sim_args, trusted):
    sim.add_fault("pool.dataset.query", "error", errname="EFAULT", reason_text=f"[EFAULT] {HOSTILE}")
    p = qctl_pty(*sim_args, "dataset", "list", env=trusted)
    assert p.wait() == 1
    assert terminal_controls(p.raw_output) == []
    assert f"[EFAULT] {SHOWN}\n" in p.output and "Error: " in p.output

    r = qsim("dataset", "list")
    assert r.returncode == 1 and r.stderr.startswith("Error: ") and r.stderr.endswith(f"[EFAULT] {HOSTILE}\n"), r
