#!/usr/bin/python3
"""Calls per second through the daemon against the same calls made directly.

Starts the simulator (python3 -m sim, wss:// with a generated certificate) and
a daemon, then for 1, 8 and 64 clients runs bench/daemon_throughput.cpp in
both modes for a few seconds each, and prints a Markdown table with the rates,
failed calls, the simulator's CPU use and the daemon's resident memory.

    cmake -S . -B build-bench -G Ninja -DQUARRIX_BUILD_BENCH=ON -DQUARRIX_BUILD_TESTS=OFF
    ninja -C build-bench quarrix_ctl daemon_throughput
    /usr/bin/python3 bench/daemon_throughput.py --build build-bench
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
API_KEY = "bench-api-key"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler:
    """Samples a process's resident memory until stopped; keeps the peak."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_event.wait(0.05):
            self.peak = max(self.peak, rss_kb(self.pid))

    def stop(self):
        self.stop_event.set()
        self.thread.join()
        return self.peak


def start_sim(extra=()):
    """Starts python3 -m sim on a free port with its own certificate; returns
    the process, its URL and the certificate's path."""
    proc = subprocess.Popen([sys.executable, "-m", "sim", "--listen", "127.0.0.1:0", "--api-key", API_KEY,
                             *extra], cwd=ROOT, stdout=subprocess.PIPE, text=True)
    url = cert = None
    while url is None or cert is None:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("the simulator did not start")
        if line.startswith("listening "):
            url = line.split()[1]
        elif line.startswith("certificate "):
            cert = line.split()[1]
    return proc, url, cert


def run_bench(bench, args, sim_pid, daemon_pid=None):
    cpu_before = cpu_seconds(sim_pid)
    daemon_before = cpu_seconds(daemon_pid) if daemon_pid else 0
    sampler = Sampler(daemon_pid) if daemon_pid else None
    out = subprocess.run([bench, *map(str, args)], capture_output=True, text=True, check=True).stdout.split()
    peak = sampler.stop() if sampler else 0
    mode, clients, calls, failures, elapsed, rate = out
    sim_cpu = (cpu_seconds(sim_pid) - cpu_before) / float(elapsed)
    daemon_cpu = (cpu_seconds(daemon_pid) - daemon_before) / float(elapsed) if daemon_pid else 0
    return {"calls": int(calls), "failures": int(failures), "rate": float(rate), "sim_cpu": sim_cpu,
            "daemon_cpu": daemon_cpu, "peak": peak}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build-bench", help="build directory with quarrix_ctl and bench/")
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--clients", default="1,8,64")
    args = p.parse_args()
    binary = os.path.join(args.build, "quarrix_ctl")
    bench = os.path.join(args.build, "bench", "daemon_throughput")

    sim, url, cert = start_sim()
    # The daemon and the direct clients trust the simulator and use no proxy.
    os.environ["SSL_CERT_FILE"] = cert
    for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
        os.environ.pop(name, None)
    env = dict(os.environ)
    workdir = tempfile.mkdtemp(prefix="qbench")
    sock = os.path.join(workdir, "d.sock")
    daemon = subprocess.Popen([binary, "daemon", sock], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(sock):
            time.sleep(0.01)
        idle_start = rss_kb(daemon.pid)
        rows = []
        for clients in map(int, args.clients.split(",")):
            # Warm-up: the daemon opens its sessions for this many clients.
            run_bench(bench, ["daemon", sock, url, API_KEY, clients, 1], sim.pid, daemon.pid)
            through = run_bench(bench, ["daemon", sock, url, API_KEY, clients, args.seconds], sim.pid, daemon.pid)
            direct = run_bench(bench, ["direct", url, API_KEY, clients, args.seconds], sim.pid)
            rows.append((clients, through, direct))
        idle_after = rss_kb(daemon.pid)
    finally:
        daemon.terminate()
        daemon.wait(10)
        sim.terminate()
        sim.wait(10)
        os.rmdir(workdir) if os.path.isdir(workdir) and not os.listdir(workdir) else None

    print(f"{args.seconds:g} s per run, core.ping against python3 -m sim over wss://\n")
    print("| clients | daemon calls/s | failed | sim CPU | daemon CPU | direct calls/s | failed | sim CPU "
          "| daemon/direct | daemon RSS peak |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for clients, through, direct in rows:
        ratio = through["rate"] / direct["rate"] if direct["rate"] else 0
        print(f"| {clients} | {through['rate']:.0f} | {through['failures']} | {through['sim_cpu']:.0%} "
              f"| {through['daemon_cpu']:.0%} "
              f"| {direct['rate']:.0f} | {direct['failures']} | {direct['sim_cpu']:.0%} | {ratio:.0%} "
              f"| {through['peak'] / 1024:.1f} MB |")
    print(f"\nDaemon resident memory idle: {idle_start / 1024:.1f} MB at start, "
          f"{idle_after / 1024:.1f} MB after the runs (sessions still open).")


if __name__ == "__main__":
    main()
