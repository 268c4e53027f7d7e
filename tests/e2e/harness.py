"""Helpers for end-to-end tests: running the binary, checking what a command
gave and what the server received, prompts on a terminal, finding and ending
daemons, and bounded waits for events."""

import errno
import os
import select
import signal
import subprocess
import termios
import time

_KEPT_PREFIXES = ("ASAN_", "LSAN_", "UBSAN_", "TSAN_", "MSAN_", "LLVM_PROFILE", "GCOV_")
_SMALL_STEP = 0.01


class Result:
    """What one run of a command gave."""

    def __init__(self, args, returncode, stdout, stderr):
        self.args = args
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return (f"Result(args={self.args!r}, returncode={self.returncode}, "
                f"stdout={self.stdout!r}, stderr={self.stderr!r})")


def clean_env(home):
    """A small, predictable environment: PATH kept, HOME set, no proxies, no SSL_CERT_FILE."""
    env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TZ": os.environ.get("TZ", "UTC")}
    for name in ("USER", "LOGNAME", "TMPDIR"):
        if name in os.environ:
            env[name] = os.environ[name]
    for name, value in os.environ.items():
        if name.startswith(_KEPT_PREFIXES):
            env[name] = value
    return env


def merged_env(base, extra):
    """``base`` with ``extra`` laid over it; a value of None removes the variable."""
    env = dict(base)
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = str(v)
    return env


def run(argv, env, input=None, timeout=60, cwd=None):
    """Run a program to its end; a time-out kills it and fails with what it printed."""
    try:
        p = subprocess.run(argv, input=input, capture_output=True, text=True, env=env,
                           timeout=timeout, cwd=cwd)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{argv!r} did not end within {timeout}s; stdout={e.stdout!r} "
                             f"stderr={e.stderr!r}") from None
    return Result(argv, p.returncode, p.stdout, p.stderr)


# ----- outcomes and requests ---------------------------------------------------

def ok(result, stdout=""):
    """The command succeeded, printed exactly ``stdout`` and nothing on standard error."""
    assert (result.returncode, result.stderr, result.stdout) == (0, "", stdout), result


def failed(result, stderr):
    """The command failed with exactly ``stderr`` and printed nothing on standard output."""
    assert (result.returncode, result.stderr, result.stdout) == (1, stderr, ""), result


def params(sim, method):
    """The parameters of every request of ``method`` the server received, in order."""
    return [r["params"] for r in sim.requests(method)]


# What the daemon's session sends for itself, whatever the command: logging
# in, the keep-alive ping, the subscription to job events and the wait for a
# job it was asked to await.  Nothing else is left out of ``received``.
SESSION_METHODS = frozenset({"auth.login", "auth.login_with_api_key", "core.ping", "core.subscribe",
                             "core.job_wait"})


def received(sim):
    """Every method the server received, in order, but the session's own (SESSION_METHODS).

    A test that asserts what a command sent, or that it sent nothing, sees
    every call the command made, whichever family it belongs to.
    """
    return [r["method"] for r in sim.requests() if r["method"] not in SESSION_METHODS]


def table_row_cells(result):
    """The header cells of a successful one-row table mapped to the row's cells, in column order."""
    assert (result.returncode, result.stderr) == (0, ""), result
    header, _, row = result.stdout.splitlines()
    return dict(zip([h.strip() for h in header.split("|")], [c.strip() for c in row.split("|")]))


# ----- waits ---------------------------------------------------------------------

def wait_for(predicate, timeout=10.0, what="a condition"):
    """Poll ``predicate`` until it returns a true value, which is returned.

    Fails with AssertionError after ``timeout`` seconds.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(_SMALL_STEP)


def wait_for_file(path, timeout=10.0):
    return wait_for(lambda: os.path.exists(path), timeout, f"{path} to appear")


def wait_for_no_file(path, timeout=10.0):
    return wait_for(lambda: not os.path.exists(path), timeout, f"{path} to vanish")


def wait_for_text_in_file(path, text, timeout=10.0):
    """Wait until the file holds ``text`` (a string or a compiled regex); return the content."""
    def check():
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                content = f.read()
        except FileNotFoundError:
            return None
        found = text.search(content) if hasattr(text, "search") else text in content
        return content if found else None
    return wait_for(check, timeout, f"{text!r} in {path}")


def pid_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state not in ("Z", "X")


def wait_for_exit(proc, timeout=10.0):
    """Wait for a Popen (returns its exit status) or a pid of any process (returns None)."""
    if isinstance(proc, subprocess.Popen):
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"process {proc.pid} did not end within {timeout}s") from None
    wait_for(lambda: not pid_alive(proc), timeout, f"process {proc} to end")
    return None


# ----- daemons -------------------------------------------------------------------

def find_daemons(prefix):
    """Pids of ``... daemon <socket>`` processes whose socket path lies under ``prefix``."""
    prefix = str(prefix).rstrip("/") + "/"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        args = [a.decode("utf-8", "replace") for a in args if a]
        if "daemon" not in args[1:]:
            continue
        if any(a.startswith(prefix) for a in args[args.index("daemon", 1) + 1:]):
            found.append(int(entry))
    return found


def end_daemons(prefix, timeout=5.0):
    """SIGTERM every daemon found under ``prefix``; SIGKILL those that outlive ``timeout``.

    Returns the pids that were found.
    """
    pids = find_daemons(prefix)
    for pid in pids:
        _signal(pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    for pid in pids:
        while pid_alive(pid) and time.monotonic() < deadline:
            time.sleep(_SMALL_STEP)
        if pid_alive(pid):
            _signal(pid, signal.SIGKILL)
            wait_for(lambda: not pid_alive(pid), 5.0, f"daemon {pid} to die")
    return pids


def _signal(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


# ----- terminal dialogues --------------------------------------------------------

class PtyProcess:
    """A program whose standard streams are a pseudo-terminal (its controlling one).

    ``expect`` waits for text in what the program printed since the last match;
    ``sendline`` types a line; ``sendsecret`` types one after echo went off.  ``output`` holds everything printed so far
    (terminal line endings turned into "\\n").
    """

    def __init__(self, argv, env, cwd=None):
        self.argv = list(argv)
        pid, fd = os.forkpty()
        if pid == 0:  # the child: only exec here
            try:
                if cwd:
                    os.chdir(cwd)
                os.execve(self.argv[0], self.argv, env)
            finally:
                os._exit(127)
        self.pid = pid
        self.fd = fd
        self._raw = b""
        self._pos = 0
        self.returncode = None
        self._eof = False

    @property
    def output(self):
        return self._raw.decode("utf-8", "replace").replace("\r\n", "\n")

    @property
    def raw_output(self):
        """The bytes the terminal received, as they came."""
        return self._raw

    def _read(self, timeout):
        if self._eof:
            return False
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            data = b""
        if not data:
            self._eof = True
            return False
        self._raw += data
        return True

    def expect(self, pattern, timeout=10.0):
        """Wait for ``pattern`` (text or compiled regex) after the previous match.

        Returns the matched text; fails with AssertionError and the output on time-out.
        """
        deadline = time.monotonic() + timeout
        while True:
            text = self.output
            if hasattr(pattern, "search"):
                m = pattern.search(text, self._pos)
                if m:
                    self._pos = m.end()
                    return m.group(0)
            else:
                i = text.find(pattern, self._pos)
                if i >= 0:
                    self._pos = i + len(pattern)
                    return pattern
            left = deadline - time.monotonic()
            if left <= 0 or (self._eof and not self._read(0)):
                raise AssertionError(f"did not see {pattern!r} within {timeout}s; "
                                     f"output so far: {text!r}")
            self._read(min(left, 0.5))

    def send(self, text):
        os.write(self.fd, text.encode("utf-8"))

    def sendline(self, text=""):
        self.send(text + "\n")

    def echo_enabled(self):
        """Whether the terminal echoes input now (the program may switch it off)."""
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def sendsecret(self, text, timeout=10.0):
        """Type a line once the program has switched echo off, so it is never echoed.

        A program may print its prompt before it turns echo off; typing at once
        would race with that.
        """
        wait_for(lambda: not self.echo_enabled(), timeout, "the terminal echo to go off")
        self.sendline(text)

    def sendeof(self):
        self.send("\x04")

    def wait(self, timeout=30.0):
        """Read the rest of the output and return the exit status (killed on time-out)."""
        deadline = time.monotonic() + timeout
        while self.returncode is None:
            self._read(min(max(deadline - time.monotonic(), 0), 0.1))
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                while self._read(0):
                    pass
                self.returncode = os.waitstatus_to_exitcode(status)
            elif time.monotonic() >= deadline:
                self.kill()
                raise AssertionError(f"{self.argv!r} did not end within {timeout}s; "
                                     f"output: {self.output!r}")
        return self.returncode

    def kill(self):
        if self.returncode is None:
            _signal(self.pid, signal.SIGKILL)
            _, status = os.waitpid(self.pid, 0)
            self.returncode = os.waitstatus_to_exitcode(status)

    def close(self):
        self.kill()
        try:
            os.close(self.fd)
        except OSError:
            pass


__all__ = ["Result", "clean_env", "merged_env", "run", "wait_for", "wait_for_file",
           "wait_for_no_file", "wait_for_text_in_file", "wait_for_exit", "pid_alive",
           "find_daemons", "end_daemons", "PtyProcess"]
