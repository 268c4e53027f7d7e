"""Drive real bash, zsh and fish completion non-interactively.

Each helper loads the program's completion the way the shell's users do and
returns what the shell offers for a command line (the cursor at its end).
The program is found as ``quarrix_ctl`` in PATH.
"""

import os
import re
import shutil
import subprocess

import harness

SHELLS = {name: shutil.which(name) for name in ("bash", "zsh", "fish")}

_BUFFER = re.compile(r"BUFFER<([^>]*)>")


def bash_complete(words, env, script=None, cwd=None):
    """COMPREPLY of the bash function for the words (the last one is completed).

    ``script`` is the file to source; without it the script comes from
    ``quarrix_ctl completion bash``.
    """
    load = f"source {script}" if script else "source <(quarrix_ctl completion bash)"
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    program = f"""
{load}
COMP_WORDS=({quoted})
COMP_CWORD={len(words) - 1}
$(complete -p quarrix_ctl | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = harness.run([SHELLS["bash"], "--norc", "--noprofile", "-c", program], env, timeout=30, cwd=cwd)
    assert r.returncode == 0, r
    return [w for w in r.stdout.split("\n") if w]


BASH_COMPLETION_LOADER = "/usr/share/bash-completion/bash_completion"


def bash_completion_loaded_on_demand(env):
    """What ``complete -p quarrix_ctl`` says once bash-completion has loaded
    the script on its own (from XDG_DATA_DIRS); None without bash-completion."""
    if not SHELLS["bash"] or not os.path.isfile(BASH_COMPLETION_LOADER):
        return None
    r = harness.run([SHELLS["bash"], "--norc", "--noprofile", "-c",
                     f"source {BASH_COMPLETION_LOADER}; __load_completion quarrix_ctl && complete -p quarrix_ctl"],
                    env)
    return r.stdout.strip()


def fish_complete(line, env, source=True, cwd=None):
    """(value, description) pairs that fish's ``complete -C`` gives for the line.

    With ``source`` the script comes from ``quarrix_ctl completion fish``;
    otherwise fish loads it itself from its completion directories.
    """
    load = "quarrix_ctl completion fish | source; " if source else ""
    # Without --no-config fish sets up its completion directories (the test's
    # HOME holds no configuration of its own).
    options = ["--no-config"] if source else []
    r = harness.run([SHELLS["fish"], *options, "-c", f"{load}complete -C {_fish_quote(line)}"], env,
                    timeout=30, cwd=cwd)
    assert r.returncode == 0, r
    pairs = []
    for row in r.stdout.split("\n"):
        if row:
            value, _, description = row.partition("\t")
            pairs.append((value, description))
    return pairs


def _fish_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class Zsh:
    """An interactive zsh on a terminal that loads the completion from fpath
    through compinit, as an installed one is loaded.

    ``complete(line)`` types the line and one Tab and returns (buffer, shown):
    the line as the Tab left it, and what zsh listed below it.
    """

    def __init__(self, env, fpath_dir, home):
        zdot = os.path.join(home, "zdot")
        os.makedirs(zdot, exist_ok=True)
        with open(os.path.join(zdot, ".zshrc"), "w") as f:
            f.write(f"""PS1='%% '
fpath=({fpath_dir} $fpath)
autoload -Uz compinit && compinit -u -d {zdot}/compdump
setopt nobeep
unsetopt zle_bracketed_paste 2>/dev/null
show-buffer() {{ zle -M "BUFFER<$BUFFER>" }}
zle -N show-buffer
bindkey '^T' show-buffer
""")
        env = dict(env, ZDOTDIR=zdot, TERM="dumb")
        self.pty = harness.PtyProcess([SHELLS["zsh"], "-i"], env)
        self.pty.expect("% ")

    def complete(self, line):
        start = len(self.pty.output)
        self.pty.send(line + "\t\x14")
        buffer = self.pty.expect(_BUFFER)
        shown = self.pty.output[start:]
        self.pty.send("\x15")  # clear the line for the next one
        return _BUFFER.match(buffer).group(1), shown

    def close(self):
        self.pty.close()
