#!/usr/bin/python3
"""The daemon's memory around a large listing made twice: its resident size before, its peak, and what
it keeps once idle again (goal: at most 16 MB idle, also after a 100,000-dataset listing).

    bench/daemon_memory.py BUILD_DIR [DATASETS ...]     (default: 10000 60000 100000)

Starts the simulator with that many datasets, a daemon, and two `dataset list -r` through it; every
process started here is ended by its PID.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_throughput import API_KEY, start_sim  # noqa: E402


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measure(ctl, count, tmp):
    fixture = os.path.join(tmp, f"large-{count}.json")
    datasets = [{"name": "tank"}] + [{"name": f"tank/ds{i:06d}", "used": (i + 1) * 65536} for i in range(count)]
    with open(fixture, "w") as f:
        json.dump({"datasets": datasets}, f)
    sim, url, cert = start_sim(["--state", fixture])
    sock = os.path.join(tmp, f"d{count}.sock")
    env = dict(os.environ, HOME=tmp, SSL_CERT_FILE=cert)
    daemon = subprocess.Popen([ctl, "daemon", sock], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(sock):
            time.sleep(0.01)
        before = status_kb(daemon.pid, "VmRSS")
        # Twice: what malloc keeps can depend on the blocks freed before.
        for _ in range(2):
            out = subprocess.run([ctl, "--host", url, "--api-key", API_KEY, "--daemon-socket", sock,
                                  "dataset", "list", "-r", "-o", "name,used"], env=env, capture_output=True,
                                 text=True)
            if out.returncode != 0 or len(out.stdout.splitlines()) < count:
                raise SystemExit(f"the listing failed: {out.stderr[:300]}")
        time.sleep(1)  # the daemon settles: its request thread is idle again
        return before, status_kb(daemon.pid, "VmHWM"), status_kb(daemon.pid, "VmRSS"), len(out.stdout)
    finally:
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(10)
        sim.send_signal(signal.SIGTERM)
        sim.wait(10)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    counts = [int(c) for c in sys.argv[2:]] or [10000, 60000, 100000]
    tmp = tempfile.mkdtemp(prefix="qxmem-")
    try:
        print("| datasets | output | daemon RSS before | peak | idle after |\n|---|---|---|---|---|")
        for count in counts:
            before, peak, after, size = measure(os.path.join(build, "quarrix_ctl"), count, tmp)
            print(f"| {count} | {size / 1e6:.1f} MB | {before / 1024:.1f} MB | {peak / 1024:.1f} MB | "
                  f"{after / 1024:.1f} MB |", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
