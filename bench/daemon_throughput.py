#!/usr/bin/python3
"""Calls per second through the daemon against the same calls made directly.

Starts the simulator (python3 -m sim, wss:// with a generated certificate) and
a daemon, then for 1, 8 and 64 clients runs bench/daemon_throughput.cpp in
both modes for a few seconds each, and prints a Markdown table with the rates,
failed calls, the simulator's CPU use, the daemon's CPU time per call and
its resident memory.

With --baseline, a second daemon from another build (say, one of main) runs
beside the first, and each round measures both daemons and the direct
clients one after another, so that both see the same machine; the table then
has a row per build and round, each with its ratio to the direct rate of the
same round.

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


def run_bench(bench, args, sim_pid, daemon_pid=None, env=None):
    cpu_before = cpu_seconds(sim_pid)
    daemon_before = cpu_seconds(daemon_pid) if daemon_pid else 0
    sampler = Sampler(daemon_pid) if daemon_pid else None
    out = subprocess.run([bench, *map(str, args)], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    peak = sampler.stop() if sampler else 0
    mode, clients, calls, failures, elapsed, rate = out
    sim_cpu = (cpu_seconds(sim_pid) - cpu_before) / float(elapsed)
    daemon_cpu = (cpu_seconds(daemon_pid) - daemon_before) / float(elapsed) if daemon_pid else 0
    return {"calls": int(calls), "failures": int(failures), "rate": float(rate), "sim_cpu": sim_cpu,
            "daemon_cpu": daemon_cpu, "peak": peak, "seconds": float(elapsed)}


def start_daemon(build, env, workdir, name):
    sock = os.path.join(workdir, name)
    proc = subprocess.Popen([os.path.join(build, "quarrix_ctl"), "daemon", sock], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(sock):
        time.sleep(0.01)
    return proc, sock


def cpu_per_call_us(result):
    return result["daemon_cpu"] * result["seconds"] / result["calls"] * 1e6 if result["calls"] else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build-bench", help="build directory with quarrix_ctl and bench/")
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--clients", default="1,8,64")
    p.add_argument("--baseline", help="build directory of a second daemon measured interleaved with the first")
    p.add_argument("--rounds", type=int, default=1, help="rounds per client count")
    args = p.parse_args()
    bench = os.path.join(args.build, "bench", "daemon_throughput")

    sim, url, cert = start_sim()
    # The daemon and the direct clients trust the simulator and use no proxy.
    os.environ["SSL_CERT_FILE"] = cert
    for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
        os.environ.pop(name, None)
    env = dict(os.environ)
    workdir = tempfile.mkdtemp(prefix="qbench")
    builds = [("build", args.build)] + ([("baseline", args.baseline)] if args.baseline else [])
    daemons = []
    try:
        for label, build in builds:
            proc, sock = start_daemon(build, env, workdir, label + ".sock")
            daemons.append((label, proc, sock))
        idle_start = {label: rss_kb(proc.pid) for label, proc, _ in daemons}
        rows = []
        for clients in map(int, args.clients.split(",")):
            # Warm-up: each daemon opens its sessions for this many clients.
            for _, proc, sock in daemons:
                run_bench(bench, ["daemon", sock, url, API_KEY, clients, 1], sim.pid, proc.pid)
            for _ in range(args.rounds):
                through = {label: run_bench(bench, ["daemon", sock, url, API_KEY, clients, args.seconds], sim.pid,
                                            proc.pid)
                           for label, proc, sock in daemons}
                direct = run_bench(bench, ["direct", url, API_KEY, clients, args.seconds], sim.pid)
                for label, _, _ in daemons:
                    rows.append((clients, label, through[label], direct))
        idle_after = {label: rss_kb(proc.pid) for label, proc, _ in daemons}
    finally:
        for _, proc, sock in daemons:
            proc.terminate()
            proc.wait(10)
        sim.terminate()
        sim.wait(10)
        os.rmdir(workdir) if os.path.isdir(workdir) and not os.listdir(workdir) else None

    print(f"{args.seconds:g} s per run, core.ping against python3 -m sim over wss://\n")
    print("| clients | daemon | calls/s | failed | sim CPU | daemon CPU | CPU per call | direct calls/s | failed "
          "| sim CPU | daemon/direct | daemon RSS peak |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for clients, label, through, direct in rows:
        ratio = through["rate"] / direct["rate"] if direct["rate"] else 0
        print(f"| {clients} | {label} | {through['rate']:.0f} | {through['failures']} | {through['sim_cpu']:.0%} "
              f"| {through['daemon_cpu']:.0%} | {cpu_per_call_us(through):.0f} µs "
              f"| {direct['rate']:.0f} | {direct['failures']} | {direct['sim_cpu']:.0%} | {ratio:.0%} "
              f"| {through['peak'] / 1024:.1f} MB |")
    print()
    for label, _, _ in daemons:
        print(f"Daemon resident memory idle ({label}): {idle_start[label] / 1024:.1f} MB at start, "
              f"{idle_after[label] / 1024:.1f} MB after the runs (sessions still open).")

if __name__ == "__main__":
    main()
