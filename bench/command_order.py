#!/usr/bin/python3
"""Writes tools/command_order.txt: the functions a warm command runs, for the
linker to lay out side by side at the front of quarrix_ctl's program text.

A command lives a few milliseconds, and most of that goes to the kernel
mapping the pages of program text it touches, sixteen at a time. Compiled as
it is, the code of one command is spread over nearly every 64 KB of the
program; laid out together, it fits in a few, and a warm command faults in a
third fewer pages.

The list is read off callgrind (valgrind) running the commands below against
the simulator, one name per line in the order callgrind first reports them.
It only orders: a name the program no longer has is skipped, and code the
list does not name is laid out after it as before. The `command-order` test
(scripts/check-command-order) fails as soon as the list names a function the
program no longer has; write it again then, from the Release build the
README makes (`ninja -C build` first; valgrind is needed), and commit it:

    bench/command_order.py --build build
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_throughput import API_KEY, ROOT, start_sim  # noqa: E402

OUTPUT = os.path.join(ROOT, "tools", "command_order.txt")

# What is run most: listings in every format, a usage error, the version.
COMMANDS = [
    ["version"],
    ["dataset", "list", "tank"],
    ["dataset", "list", "-r", "--json", "tank"],
    ["dataset", "list", "--format", "csv", "-o", "name,used", "tank"],
    ["snapshot", "list", "tank"],
    ["share", "nfs", "list"],
    ["service", "list"],
    ["list", "tank"],
    ["dataset", "nosuchcommand"],
]

FUNCTION = re.compile(r"^c?fn=\(\d+\) (.+)$")
RECURSION = re.compile(r"'\d+$")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory holding quarrix_ctl")
    args = parser.parse_args()
    ctl = os.path.join(os.path.abspath(args.build), "quarrix_ctl")
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is needed (apt-get install valgrind)")

    sim, url, cert = start_sim()
    tmp = tempfile.mkdtemp(prefix="qxorder-")
    daemon = None
    try:
        env = dict(os.environ, HOME=tmp, SSL_CERT_FILE=cert)
        for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
            env.pop(name, None)
        sock = os.path.join(tmp, "daemon.sock")
        daemon = subprocess.Popen([ctl, "daemon", sock], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(sock):
            if daemon.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the daemon did not start")
            time.sleep(0.01)
        host = url.split("//", 1)[1].split("/", 1)[0]
        flags = ["-H", host, "-K", API_KEY, "--daemon-socket", sock]

        names = {}
        for i, command in enumerate(COMMANDS):
            argv = [ctl, *command] if command == ["version"] else [ctl, *flags, *command]
            # Warm the daemon's session first, so that the profiled run is a warm one.
            subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            out = os.path.join(tmp, f"callgrind.{i}")
            subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}", *argv],
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(out) as f:
                for line in f:
                    match = FUNCTION.match(line)
                    # Skipped: addresses without a name and valgrind's own
                    # entries ("(below main)"); "name'2" is name recursing.
                    if match and not match.group(1).startswith(("0x", "(")):
                        names.setdefault(RECURSION.sub("", match.group(1)), None)
        if len(names) < 100:
            raise SystemExit(f"callgrind reported only {len(names)} functions")
        with open(OUTPUT + ".new", "w") as f:
            f.writelines(name + "\n" for name in names)
        os.replace(OUTPUT + ".new", OUTPUT)
        print(f"{len(names)} functions written to {os.path.relpath(OUTPUT, ROOT)}")
    finally:
        if daemon is not None:
            daemon.terminate()
            daemon.wait()
        sim.terminate()
        sim.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
