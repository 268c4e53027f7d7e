#!/usr/bin/python3
"""A fault campaign against the built binaries: crowds, cold starts, slow starts, signals, idle exits,
silent and hostile servers, dead connections, deep answers, odd durations and command lines,
corrupt configuration files. Prints, per scenario, how many runs were tried and held, and the
exact error of each run that did not hold.

    bench/fault_campaign.py BUILD_DIR [ASAN_BUILD_DIR]

BUILD_DIR holds quarrix_ctl and client_probe; ASAN_BUILD_DIR (optional) an AddressSanitizer and
UndefinedBehaviorSanitizer build, used for the command lines, durations, deep answers and the
configuration commands (with leak checking).
"""

import contextlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests", "e2e")]

import harness  # noqa: E402
from sim.testing import TEST_USERS, SimThread  # noqa: E402
from sim.tls import make_self_signed  # noqa: E402
from test_faults import Relay, SilentServer  # noqa: E402

ONLY = os.environ.get("CAMPAIGN_ONLY")  # run only the scenario of this function name
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
ASAN = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
CERT_DIR = tempfile.mkdtemp(prefix="qcamp", dir="/tmp")
CERT = make_self_signed(CERT_DIR)
SAN_ENV = {"ASAN_OPTIONS": "detect_leaks=1", "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}
results = []


class CertFiles:
    cert_file, key_file = CERT


def scenario(name):
    def wrap(fn):
        def run():
            failures = []
            tried = fn(failures)
            results.append((name, tried, tried - len(failures), failures))
            print(f"{name}: {tried - len(failures)}/{tried} held", flush=True)
        run.name = fn.__name__
        return run
    return wrap


class Home:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="q", dir="/tmp")
        self.env = harness.clean_env(self.path)
        self.env["SSL_CERT_FILE"] = CERT[0]

    def close(self):
        harness.end_daemons(self.path)
        shutil.rmtree(self.path, ignore_errors=True)


def probe(home, sim, extra_env=None, binary=None, args=None):
    argv = [binary or os.path.join(BUILD, "client_probe"), "probe", "call", "core.ping",
            "--host", sim.url, "--api-key", sim.api_key] + (args or [])
    env = harness.merged_env(home.env, extra_env)
    return subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(p, timeout=120):
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err


def new_sim():
    return SimThread(tls=CERT, users=TEST_USERS)


@scenario("200 concurrent commands on a warm daemon")
def crowd(failures):
    return concurrent_commands(failures, 200, {}, warm=True)


@scenario("50 cold starts, one after another")
def cold_starts(failures):
    sim = new_sim()
    try:
        for _ in range(50):
            home = Home()
            try:
                status, _, err = finish(probe(home, sim))
                if status != 0:
                    failures.append(err.strip())
            finally:
                home.close()
        return 50
    finally:
        sim.stop()


@scenario("50 first commands at once (exactly one daemon)")
def first_crowd(failures):
    return concurrent_commands(failures, 50, {})


@scenario("20 first commands at once, daemon start slowed by 600ms")
def slow_first_crowd(failures):
    return concurrent_commands(failures, 20, {"QUARRIX_CTL_DAEMON_START_DELAY": "600ms"})


def concurrent_commands(failures, count, extra, warm=False):
    """count commands at once (after one that starts the daemon when warm): all succeed, one daemon."""
    home, sim = Home(), new_sim()
    try:
        if warm:
            finish(probe(home, sim))
        procs = [probe(home, sim, extra) for _ in range(count)]
        for status, _, err in map(finish, procs):
            if status != 0:
                failures.append(err.strip())
        daemons = len(harness.find_daemons(home.path))
        if daemons != 1:
            failures.append(f"{daemons} daemons")
        return count
    finally:
        home.close()
        sim.stop()


def start_daemon(home, timeout=None, extra=None, binary=None):
    sock = os.path.join(home.path, "d.sock")
    args = [binary or os.path.join(BUILD, "quarrix_ctl"), "daemon"] + (["-t", timeout] if timeout else []) + [sock]
    err = open(os.path.join(home.path, "daemon.err"), "w")
    proc = subprocess.Popen(args, env=harness.merged_env(home.env, extra), stdout=subprocess.DEVNULL, stderr=err)
    return proc, sock


@contextlib.contextmanager
def daemon_on_sim(extra=None):
    """A simulator and a daemon without idle timeout: yields (sim, home, socket path)."""
    sim, home = new_sim(), Home()
    try:
        proc, sock = start_daemon(home, extra=extra)
        harness.wait_for(lambda: os.path.exists(sock), 10, "socket")
        yield sim, home, sock
    finally:
        home.close()
        sim.stop()


def raw_request(sock_path, headers, body=b"[]", timeout=60):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(timeout)
    s.connect(sock_path)
    head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    s.sendall(f"POST /qrx-daemon HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n{head}"
              f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    status = int(answer.split(b" ", 2)[1]) if answer else 0
    return status, answer.split(b"\r\n\r\n", 1)[-1].decode(errors="replace")


def sim_headers(sim, url=None, timeout=None):
    h = {"QRX-Call-Method": "core.ping", "QRX-Host-Url": url or sim.url, "QRX-Api-Key": sim.api_key}
    if timeout:
        h["QRX-Timeout"] = timeout
    return h


@scenario("idle exit while 4 clients keep pinging (each connected request answered)")
def idle_exit_race(failures):
    tried = 0
    for _ in range(10):
        home = Home()
        proc, sock = start_daemon(home, "1s")
        harness.wait_for(lambda: os.path.exists(sock), 10, "socket")
        outcomes = []

        def client():
            while proc.poll() is None:
                try:
                    outcomes.append(raw_request(sock, {"QRX-Call-Method": "qrx_daemon.ping"}, b""))
                except (FileNotFoundError, ConnectionRefusedError):
                    return
                except OSError as e:
                    outcomes.append((0, repr(e)))
        threads = [threading.Thread(target=client) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        tried += len(outcomes)
        failures.extend(f"{s} {b}" for s, b in outcomes if (s, b) != (200, '"pong"'))
        home.close()
    return tried


@scenario("idle timer (1s) against a 2.5s call and a 2.5s job wait")
def idle_vs_work(failures):
    tried = 0
    sim = new_sim()
    try:
        for work in ("call", "job") * 5:
            home = Home()
            proc, sock = start_daemon(home, "1s")
            harness.wait_for(lambda: os.path.exists(sock), 10, "socket")
            tried += 1
            try:
                if work == "call":
                    sim.add_fault("core.ping", "delay", count=1, seconds=2.5)
                    status, body = raw_request(sock, sim_headers(sim, timeout="30s"))
                else:
                    sim.set_job_duration(2.5)
                    h = sim_headers(sim)
                    h["QRX-Call-Method"] = "core.bulk"
                    status, body = raw_request(sock, h, b'["core.ping",[[]]]')
                    job = json.loads(body)["result"]
                    h["QRX-Call-Method"] = "qrx_daemon.await_job"
                    status, body = raw_request(sock, h, json.dumps([job]).encode())
                    sim.set_job_duration(0)
                if status != 200:
                    failures.append(f"{work}: {status} {body}")
            except OSError as e:
                failures.append(f"{work}: {e!r}")
            home.close()
        return tried
    finally:
        sim.stop()


@scenario("SIGTERM at a random moment of the daemon's start (exit 0, no socket left)")
def sigterm_race(failures):
    for i in range(40):
        home = Home()
        proc, sock = start_daemon(home, "3m")
        time.sleep(random.uniform(0, 0.05))
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(10)
        left = [n for n in os.listdir(home.path) if n.endswith((".sock", ".tmp"))]
        # A signal before the program has even started its main function ends it by default; then
        # no socket can exist yet.
        if not (status == 0 or (status == -signal.SIGTERM and not left)) or left:
            failures.append(f"status {status}, left {left}")
        home.close()
    return 40


@scenario("servers that never speak (TCP only, TLS only), 1s limit")
def silent_servers(failures):
    tried = 0
    with daemon_on_sim() as (sim, home, sock):
        for tls in (False, True) * 5:
            server = SilentServer(CertFiles if tls else None)
            step = "WebSocket upgrade with" if tls else "TLS handshake with"
            want = f"Failed to connect: {step} 127.0.0.1:{server.port} timed out after 1s"
            start = time.monotonic()
            status, body = raw_request(sock, sim_headers(sim, f"wss://127.0.0.1:{server.port}/api/current", "1s"))
            tried += 1
            if (status, body) != (500, want) or time.monotonic() - start > 5:
                failures.append(f"{status} {body}")
            server.close()
        sim.add_fault("auth.login_with_api_key", "no_answer", count=5)
        for _ in range(5):
            tried += 1
            status, body = raw_request(sock, sim_headers(sim, timeout="1s"))
            if (status, body) != (500, f"login to {sim.host} timed out after 1s"):
                failures.append(f"{status} {body}")
        return tried


@scenario("100 commands, each after its session's connection died silently")
def dead_sessions(failures):
    with daemon_on_sim({"QUARRIX_CTL_DAEMON_KEEPALIVE": "200ms"}) as (sim, home, sock):
        relay = Relay(int(sim.host.rsplit(":", 1)[1]))
        url = f"wss://127.0.0.1:{relay.port}/api/current"
        try:
            return cut_rounds(failures, sim, sock, relay, url)
        finally:
            relay.close()


def cut_rounds(failures, sim, sock, relay, url):
    """100 rounds: a call, then its connection goes silent; the next call must find a fresh session."""
    raw_request(sock, sim_headers(sim, url))
    for _ in range(100):
        relay.cut()
        # The keepalive looks every 200ms and waits 200ms for its pong.
        time.sleep(0.6)
        status, body = raw_request(sock, sim_headers(sim, url))
        if status != 200:
            failures.append(f"{status} {body}")
    return 100


@scenario("20 calls that time out: sessions and threads released")
def slow_calls(failures):
    with daemon_on_sim() as (sim, home, sock):
        sim.add_fault("core.ping", "no_answer", count=20)
        for _ in range(20):
            status, body = raw_request(sock, sim_headers(sim, timeout="300ms"))
            if status != 500 or not body.endswith(("(exceeded 300ms)", "timed out after 300ms")):
                failures.append(f"{status} {body}")
        try:
            sim.wait_until(lambda: sim.stats()["open_connections"] == 0, timeout=20, what="sessions closed")
        except Exception:
            failures.append(f"{sim.stats()['open_connections']} connections still open")
        return 20


@scenario("deeply nested answers (100 to 100,000 levels)")
def deep_answers(failures):
    sim = new_sim()
    home = Home()
    binary = os.path.join(ASAN or BUILD, "client_probe")
    try:
        for depth in (100, 400, 511, 512, 2000, 10000, 100000):
            deep = "[" * depth + "]" * depth
            sim.add_fault("core.ping", "raw", count=1, text='{"jsonrpc":"2.0","id":$ID,"result":' + deep + "}")
            status, out, err = finish(probe(home, sim, SAN_ENV, binary))
            ok = status == 0 if depth < 512 else (
                status == 1 and err == "Error: \nError: the server's answer is nested deeper than 512 levels\n")
            if not ok:
                failures.append(f"depth {depth}: status {status} {err.strip()[:200]}")
        return 7
    finally:
        home.close()
        sim.stop()


@scenario("daemon idle times in and out of range")
def durations(failures):
    binary = os.path.join(ASAN or BUILD, "quarrix_ctl")
    cases = {"-5s": 1, "-0.5ms": 1, "2562048h": 1, "9223372036854775808ns": 1, "1e3s": 1, "soon": 1,
             "2562047h": 0, "0": 0, "1h": 0, "9223372036854775807ns": 0}
    for text, want in cases.items():
        home = Home()
        sock = os.path.join(home.path, "d.sock")
        proc = subprocess.Popen([binary, "daemon", "-t", text, sock], env=harness.merged_env(home.env, SAN_ENV),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if want == 0:
            try:
                harness.wait_for(lambda: os.path.exists(sock) or proc.poll() is not None, 20, "socket")
            finally:
                proc.send_signal(signal.SIGTERM)
        status = proc.wait(30)
        err = proc.stderr.read()
        if status != want or "runtime error" in err or "Sanitizer" in err:
            failures.append(f"-t {text}: status {status} {err.strip()[:200]}")
        home.close()
    return len(cases)


MALFORMED = [
    ("raw", {"text": "this is not json"}), ("raw", {"text": "[1,2,3]"}), ("raw", {"text": '"text"'}),
    ("raw", {"text": "42"}), ("raw", {"text": "{}"}), ("raw", {"text": '{"id":"$ID"}'}),
    ("raw", {"text": '{"id":null,"result":1}'}), ("raw", {"text": '{"id":1e300,"result":1}'}),
    ("raw", {"text": '{"id":-1,"result":1}'}), ("raw", {"text": '{"id":$ID,"method":"x","result":1}'}),
    ("raw", {"text": '{"id":$ID,"error":"not an object"}'}), ("raw", {"text": '{"id":$ID}'}),
    ("raw", {"text": '{"id":$ID,"result":"' + "x" * 10_000_000 + '"}'}), ("raw", {"text": ""}),
    ("raw", {"text": '{"id":$ID,"result":1}{"id":$ID,"result":2}'}),
    ("raw", {"text": '{"id":$ID,"result":' + "[" * 10000 + "]" * 10000 + "}"}),
    ("send", {"text": '{"method":"collection_update","params":{"id":"x","fields":[]}}'}),
    ("close", {"code": 1000}), ("close", {"code": 1011}), ("close", {"code": 4000}), ("abort", {}),
    ("error", {"code": 999999999999, "message": None}),
]


@scenario("malformed server traffic (22 kinds): the command ends, the daemon lives")
def malformed(failures):
    sim = new_sim()
    home = Home()
    try:
        for kind, args in MALFORMED:
            sim.clear_faults()
            sim.add_fault("core.ping", kind, count=1, **args)
            status, _, err = finish(probe(home, sim, None, None, ["--timeout", "2"]), 60)
            if status not in (0, 1) or "Sanitizer" in err:
                failures.append(f"{kind} {str(args)[:60]}: status {status} {err.strip()[:200]}")
            status, _, err = finish(probe(home, sim))
            if status != 0:
                failures.append(f"after {kind} {str(args)[:60]}: {err.strip()[:200]}")
        return len(MALFORMED)
    finally:
        home.close()
        sim.stop()


ODD = ["", "-", "--", "---", "-o", "-o=", "--host=", "\x01", "\x7f", "é", "𝕏", "%s%n", "x" * 5000,
       "-1", "99999999999999999999999", "1e999", "nan", "-t", "--debug", "--json", "-r", "-p",
       "dataset", "list", "create", "delete", "tank", "tank/a", "snapshot", "share", "nfs", "help",
       "completion", "bash", "config", "version", "--format", "csv", "-a", "-c", "name", "10G"]


@scenario("odd command lines under the sanitizers")
def command_lines(failures):
    if not ASAN:
        return 0
    sim = new_sim()
    home = Home()
    rng = random.Random(19)
    binary = os.path.join(ASAN, "quarrix_ctl")
    try:
        tried = 300
        for _ in range(tried):
            args = [rng.choice(ODD) for _ in range(rng.randint(1, 6))]
            argv = [binary, "--host", sim.url, "--api-key", sim.api_key] + args
            try:
                p = subprocess.run(argv, env=harness.merged_env(home.env, SAN_ENV), capture_output=True,
                                   text=True, errors="replace", timeout=60, stdin=subprocess.DEVNULL)
                if p.returncode not in (0, 1) or "Sanitizer" in p.stderr or "runtime error" in p.stderr:
                    failures.append(f"{args!r}: status {p.returncode} {p.stderr.strip()[:300]}")
            except subprocess.TimeoutExpired:
                failures.append(f"{args!r}: did not end within 60s")
        return tried
    finally:
        home.close()
        sim.stop()


@scenario("configuration commands under leak checking, and corrupt configuration files")
def config_files(failures):
    binary = os.path.join(ASAN or BUILD, "quarrix_ctl")
    sim = new_sim()
    tried = 0
    try:
        home = Home()
        env = harness.merged_env(home.env, SAN_ENV)
        for args in (["config", "add", "a", "--host", sim.url, "--api-key", sim.api_key],
                     ["config", "list"], ["config", "add", "b", "--host", sim.url, "--api-key", "wrong"],
                     ["config", "add", "c", "--host", "wss://127.0.0.1:1/api/current", "--api-key", "k"]):
            tried += 1
            p = subprocess.run([binary, *args], env=env, capture_output=True, text=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            if p.returncode not in (0, 1) or "Sanitizer" in p.stderr:
                failures.append(f"{args[:3]}: status {p.returncode} {p.stderr.strip()[:300]}")
        home.close()
        for text in ["", "{", "[]", "null", '{"hosts":[]}', '{"hosts":{"a":1}}', '{"hosts":{"a":{"url":5}}}',
                     "\x00\xff", '{"hosts":{"a":{"url":"' + "x" * 100000 + '"}}}', "[" * 100000]:
            home = Home()
            os.makedirs(os.path.join(home.path, ".quarrix_ctl"))
            with open(os.path.join(home.path, ".quarrix_ctl", "config.json"), "w", errors="replace") as f:
                f.write(text)
            tried += 1
            p = subprocess.run([binary, "dataset", "list"], env=env | {"HOME": home.path},
                               capture_output=True, text=True, errors="replace", timeout=60, stdin=subprocess.DEVNULL)
            if p.returncode != 1 or "Sanitizer" in p.stderr:
                failures.append(f"config {text[:30]!r}: status {p.returncode} {p.stderr.strip()[:200]}")
            home.close()
        return tried
    finally:
        sim.stop()


if __name__ == "__main__":
    for run in (crowd, cold_starts, first_crowd, slow_first_crowd, idle_exit_race, idle_vs_work, sigterm_race,
                silent_servers, dead_sessions, slow_calls, deep_answers, durations, malformed, command_lines,
                config_files):
        if ONLY and run.name != ONLY:
            continue
        try:
            run()
        except Exception as e:  # a scenario that could not run is reported, not hidden
            results.append((run.name, 1, 0, [f"scenario failed to run: {e!r}"]))
            print(f"{run.name}: could not run: {e!r}", flush=True)
    print("\n| scenario | tried | held |\n|---|---|---|")
    for name, tried, held, failures in results:
        print(f"| {name} | {tried} | {held} |")
    for name, tried, held, failures in results:
        for failure in failures:
            print(f"- {name}: {failure}")
    shutil.rmtree(CERT_DIR, ignore_errors=True)
