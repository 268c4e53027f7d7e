"""The config commands against the simulated server: add, set, list, show,
remove and the interactive login, with the configuration file they keep."""

import datetime
import json
import os
import re
import stat
import subprocess

import pytest

import harness

SAVED = "Configuration for '{}' (connecting to {}) saved to {}\n"
KEY_PROMPT = "Enter your Quarrix API key: "
PASSWORD_PROMPT = "Enter your Quarrix password: "


def config_path(home):
    return home / ".quarrix_ctl" / "config.json"


def read_config(home):
    return json.loads(config_path(home).read_text())


def write_config(home, config, mode=0o600):
    path = config_path(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(config))
    os.chmod(path, mode)
    return path


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def trusted(sim):
    """Environment that trusts the simulator's certificate."""
    return {"SSL_CERT_FILE": sim.cert_file}


# ----- add ------------------------------------------------------------------------

def test_add_checks_the_server_then_saves_the_entry_in_a_private_file(qctl, sim, home, trusted):
    r = qctl("config", "add", "prod", "-H", sim.host, "-K", sim.api_key, env=trusted)
    assert r.returncode == 0, r
    path = config_path(home)
    assert r.stdout == (f"Testing connection to {sim.url}...\n"
                        f"Successfully connected to {sim.url}\n" + SAVED.format("prod", sim.host, path))
    assert read_config(home) == {"hosts": {"prod": {"url": sim.host, "api_key": sim.api_key}}}
    assert mode_of(path) == 0o600
    # The check logged in and pinged on its own connection, closed normally.
    (conn,) = sim.log()
    assert [m["parsed"]["method"] for m in conn["received"]] == ["auth.login_with_api_key", "core.ping"]
    assert all(m["raw"].endswith("}\n") for m in conn["received"])  # every request ends with a line feed
    sim.wait_until(lambda: sim.log()[0]["closed"], what="the check's connection to close")
    assert sim.log()[0]["close_code"] == 1000


@pytest.mark.parametrize("options, stored", [
    (["--debug", "--allow-insecure"], {"debug": True, "allow_insecure": True}),
    (["--debug=false"], {"debug": False}),
    (["--daemon-socket", "/run/q.sock"], {"daemon_socket": "/run/q.sock"}),
])
def test_add_stores_the_given_options(qctl, sim, home, trusted, options, stored):
    r = qctl("config", "add", "prod", "-H", sim.host, "-K", sim.api_key, *options, env=trusted)
    assert r.returncode == 0, r
    assert read_config(home)["hosts"]["prod"] == {"url": sim.host, "api_key": sim.api_key, **stored}


def test_add_without_verification_never_contacts_the_server(qctl, sim, home):
    r = qctl("config", "add", "prod", "-H", sim.host, "-K", "any-key", "--no-verify")
    assert r.returncode == 0, r
    assert r.stdout == SAVED.format("prod", sim.host, config_path(home))
    assert read_config(home)["hosts"]["prod"] == {"url": sim.host, "api_key": "any-key"}
    assert sim.stats()["connection_count"] == 0


@pytest.mark.parametrize("args, message", [
    (["-K", "k"], "Hostname cannot be empty"),
    (["-H", "server1"], "API key cannot be empty"),
    (["-H", "server1", "--no-verify"], "API key cannot be empty"),
])
def test_add_refuses_missing_host_or_key(qctl, home, args, message):
    r = qctl("config", "add", "prod", *args)
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: {message}\nUsage:"), r
    assert not config_path(home).parent.exists()


NOT_UTF8 = "caf\udce9"  # the byte 0xE9 alone, as the shell's $'caf\xe9' gives it


@pytest.mark.parametrize("command", ["add", "set"])
@pytest.mark.parametrize("name, options, what", [
    (NOT_UTF8, [], "connection name"),
    ("prod", ["-H", NOT_UTF8], "host"),
    ("prod", ["-K", NOT_UTF8], "API key"),
    ("prod", ["--daemon-socket", "/tmp/" + NOT_UTF8], "daemon socket path"),
])
def test_text_that_is_not_utf8_is_refused_before_anything_happens(qctl, sim, home, trusted, command, name,
                                                                  options, what):
    before = {"hosts": {"prod": {"url": sim.host, "api_key": sim.api_key}}}
    path = write_config(home, before)
    args = {"-H": sim.host, "-K": sim.api_key}
    for i in range(0, len(options), 2):
        args[options[i]] = options[i + 1]
    r = qctl("config", command, name, *[x for kv in args.items() for x in kv], env=trusted)
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: The {what} is not valid UTF-8 text\nUsage:"), r
    assert r.stdout == ""
    assert sim.stats()["connection_count"] == 0
    assert json.loads(path.read_text()) == before
    assert qctl("config", "list").returncode == 0


def test_saving_removes_temporary_files_left_by_a_killed_save(qctl, home, tmp_path):
    path = write_config(home, {"hosts": {"old": {"url": "x", "api_key": "secret"}}})
    stale = [path.parent / ".config.json.tmp-Ab12Cd", path.parent / ".config.json.tmp-zzzzzz"]
    for f in stale:
        f.write_text('{"hosts": {"old": {"url": "x", "api_key": "secret"}}}')
    outside = tmp_path / "outside"
    outside.write_text("kept")
    kept = {
        path.parent / ".config.json.tmp-link00": outside,  # a link is never followed nor removed
        path.parent / ".config.json.tmp-longer1": None,    # not our name's form
        path.parent / ".other.json.tmp-Ab12Cd": None,       # another file's
    }
    for f, target in kept.items():
        if target:
            f.symlink_to(target)
        else:
            f.write_text("x")
    r = qctl("config", "add", "prod", "-H", "server1", "-K", "k", "--no-verify")
    assert r.returncode == 0, r
    assert read_config(home)["hosts"]["prod"] == {"url": "server1", "api_key": "k"}
    left = sorted(p.name for p in path.parent.iterdir())
    assert left == sorted(["config.json", "config.json.lock", *(f.name for f in kept)])
    assert outside.read_text() == "kept"


def test_lock_file_that_is_a_symlink_is_never_followed(qctl, home, tmp_path):
    path = config_path(home)
    path.parent.mkdir(parents=True)
    victim = tmp_path / "victim"
    lock = path.parent / "config.json.lock"
    lock.symlink_to(victim)
    r = qctl("config", "add", "prod", "-H", "server1", "-K", "k", "--no-verify")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: Failed to lock config file {path}: open {lock}: "
                               "too many levels of symbolic links\n"), r
    assert not victim.exists() and not path.exists()


def test_add_writes_nothing_when_the_server_refuses(qctl, sim, home, trusted):
    before = {"hosts": {"old": {"url": "x", "api_key": "y"}}}
    write_config(home, before)
    r = qctl("config", "add", "prod", "-H", sim.host, "-K", "wrong-key", env=trusted)
    assert r.returncode == 1
    assert f"Error: Failed to login to {sim.url}: login failed, unexpected response\n" in r.stderr
    assert "wrong-key" not in r.stdout + r.stderr
    assert read_config(home) == before


@pytest.mark.parametrize("method, kind, args, message", [
    ("core.ping", "result", {"value": "pang"}, "Unexpected ping response from {url}: pang"),
    ("core.ping", "result", {"value": 7}, "Failed to ping {url}: unexpected ping response format"),
    ("auth.login_with_api_key", "error", {"code": 13, "message": "denied"},
     "Failed to login to {url}: login error: map[code:13 message:denied]"),
])
def test_add_reports_what_the_check_found(qctl, sim, home, trusted, method, kind, args, message):
    sim.add_fault(method, kind, **args)
    r = qctl("config", "add", "prod", "-H", sim.host, "-K", sim.api_key, env=trusted)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: " + message.format(url=sim.url) + "\n"), r
    assert not config_path(home).exists()


def test_add_passes_over_notifications_and_noise_before_the_answer(qctl, sim, home, trusted):
    note = json.dumps({"jsonrpc": "2.0", "method": "collection_update",
                       "params": {"msg": "changed", "collection": "core.get_jobs", "id": 4,
                                  "fields": {"id": 4, "state": "RUNNING"}}})
    sim.add_fault("auth.login_with_api_key", "send", text=note)
    sim.add_fault("core.ping", "send", text="not json")
    r = qctl("config", "add", "prod", "-H", sim.host, "-K", sim.api_key, env=trusted)
    assert r.returncode == 0, r
    assert read_config(home) == {"hosts": {"prod": {"url": sim.host, "api_key": sim.api_key}}}
    assert sim.stats()["login_count"] == 1


def test_add_verifies_certificates_unless_told_otherwise(qctl, sim, home):
    r = qctl("config", "add", "prod", "-H", sim.host, "-K", sim.api_key)
    assert r.returncode == 1
    assert f"Error: Failed to create connection to {sim.url}: failed to connect: " in r.stderr
    assert not config_path(home).exists()
    r = qctl("config", "add", "prod", "-H", sim.host, "-K", sim.api_key, "--allow-insecure")
    assert r.returncode == 0, r


def test_add_keeps_other_keys_of_an_existing_file(qctl, sim, home, trusted):
    path = write_config(home, {"hosts": {"prod": {"url": "old", "api_key": "old", "debug": True},
                                         "other": {"url": "o", "api_key": "o"}},
                               "theme": {"colour": "<blue>"}, "version": 3}, mode=0o640)
    r = qctl("config", "add", "prod", "-H", sim.host, "-K", sim.api_key, env=trusted)
    assert r.returncode == 0, r
    assert read_config(home) == {"hosts": {"prod": {"url": sim.host, "api_key": sim.api_key},
                                           "other": {"url": "o", "api_key": "o"}},
                                 "theme": {"colour": "<blue>"}, "version": 3}
    # The written form: sorted keys, two blanks, escaped <, no final line break.
    text = path.read_text()
    assert text.startswith('{\n  "hosts": {\n    "other": {')
    assert "\\u003cblue\\u003e" in text and not text.endswith("\n")


def narrowed(path, mode):
    return f"Warning: {path} had mode {mode:04o}; it holds API keys, so it now has mode 0600\n"


def log_in(qctl_pty, sim, name):
    p = qctl_pty("config", "login")
    answer_first_questions(p, name, sim.host)
    p.expect(KEY_PROMPT)
    p.sendsecret(sim.api_key)
    assert p.wait() == 0
    return p.output


@pytest.mark.parametrize("command", ["add", "set", "login"])
def test_every_write_leaves_the_file_private(qctl, qctl_pty, sim, home, command):
    path = write_config(home, {"hosts": {"prod": {"url": sim.host, "api_key": "old"}}}, mode=0o644)
    os.chmod(path.parent, 0o755)  # a directory the user made keeps its mode
    if command == "login":
        output = log_in(qctl_pty, sim, "lab")
        assert narrowed(path, 0o644) in output
    else:
        r = qctl("config", command, "prod", "-H", sim.host, "-K", "new", "--no-verify")
        assert (r.returncode, r.stderr) == (0, narrowed(path, 0o644))
    assert (mode_of(path), mode_of(path.parent)) == (0o600, 0o755)
    # Once private, it is left so without a word.
    r = qctl("config", "set", "prod", "-H", sim.host, "--no-verify")
    assert (r.returncode, r.stderr, mode_of(path)) == (0, "", 0o600)


def test_twenty_concurrent_adds_all_survive(qctl_bin, env, sim, home):
    procs = [subprocess.Popen([qctl_bin, "config", "add", f"conn{i}", "-H", sim.host, "-K", sim.api_key],
                              env=harness.merged_env(env, {"SSL_CERT_FILE": sim.cert_file}),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(20)]
    for p in procs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, (out, err)
    hosts = read_config(home)["hosts"]
    assert sorted(hosts) == sorted(f"conn{i}" for i in range(20))
    assert all(entry == {"url": sim.host, "api_key": sim.api_key} for entry in hosts.values())


def test_secrets_stay_out_of_debug_output(qctl, sim, home, trusted):
    r = qctl("--debug", "config", "add", "prod", "-H", sim.host, "-K", sim.api_key, env=trusted)
    assert r.returncode == 0, r
    assert sim.api_key not in r.stdout + r.stderr


# ----- set ------------------------------------------------------------------------

def test_set_replaces_only_what_was_given(qctl, sim, home, trusted):
    write_config(home, {"hosts": {"prod": {"url": sim.host, "api_key": "old-key", "debug": True,
                                           "daemon_socket": "/s", "extra": [1]}},
                        "other": "kept"})
    r = qctl("config", "set", "prod", "-K", sim.api_key, env=trusted)
    assert r.returncode == 0, r
    assert r.stdout.endswith(SAVED.format("prod", sim.host, config_path(home)))
    assert read_config(home) == {"hosts": {"prod": {"url": sim.host, "api_key": sim.api_key, "debug": True,
                                                    "daemon_socket": "/s", "extra": [1]}},
                                 "other": "kept"}
    r = qctl("config", "set", "prod", "--debug=false", "--allow-insecure", "--no-verify")
    assert r.returncode == 0, r
    entry = read_config(home)["hosts"]["prod"]
    assert entry["debug"] is False and entry["allow_insecure"] is True and entry["api_key"] == sim.api_key


def test_rewriting_the_file_keeps_large_integers_exact(qctl, home):
    big = (1 << 53) + 1
    write_config(home, {"hosts": {"prod": {"url": "server1", "api_key": "k", "port_hint": big}}, "serial": -big})
    assert qctl("config", "set", "prod", "-K", "k2", "--no-verify").returncode == 0
    assert qctl("config", "add", "other", "-H", "server2", "-K", "k", "--no-verify").returncode == 0
    text = config_path(home).read_text()
    assert json.loads(text) == {"hosts": {"prod": {"url": "server1", "api_key": "k2", "port_hint": big},
                                          "other": {"url": "server2", "api_key": "k"}}, "serial": -big}
    assert f'"serial": {-big}' in qctl("config", "show").stdout


def test_set_uses_the_stored_allow_insecure_for_its_check(qctl, sim, home):
    write_config(home, {"hosts": {"lab": {"url": sim.url, "api_key": sim.api_key, "allow_insecure": True}}})
    r = qctl("config", "set", "lab", "--debug")
    assert r.returncode == 0, r
    assert f"Successfully connected to {sim.url}\n" in r.stdout


@pytest.mark.parametrize("config, args, message", [
    (None, ["prod"], 'Could not find hosts in config file'),
    ({"hosts": {}}, ["prod"], 'Could not find hosts in config file'),
    ({"hosts": {"prod": {"url": "u", "api_key": "k"}}}, ["nope"], 'Could not find host "nope" in config file'),
    ({"hosts": {"prod": {}}}, ["prod"], 'Could not find host "prod" in config file'),
    ({"hosts": {"prod": {"api_key": "k"}}}, ["prod"], "Hostname cannot be empty"),
    ({"hosts": {"prod": {"url": "u", "api_key": 5}}}, ["prod"], "API key cannot be empty"),
])
def test_set_refusals(qctl, home, config, args, message):
    if config is not None:
        write_config(home, config)
    r = qctl("config", "set", *args, "--no-verify")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: {message}\nUsage:"), r
    if config is not None:
        assert read_config(home) == config


def test_set_leaves_the_file_alone_when_the_check_fails(qctl, sim, home, trusted):
    before = {"hosts": {"prod": {"url": sim.host, "api_key": sim.api_key}}}
    write_config(home, before)
    r = qctl("config", "set", "prod", "-K", "wrong-key", env=trusted)
    assert r.returncode == 1
    assert "Failed to login to" in r.stderr
    assert read_config(home) == before


# ----- list, show, remove ---------------------------------------------------------

def test_list_and_remove_without_a_file(qctl, home):
    r = qctl("config", "list")
    assert (r.returncode, r.stdout) == (0, "No configurations found (config file does not exist)\n")
    r = qctl("config", "remove", "prod")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: Config file does not exist: {config_path(home)}\n"), r
    r = qctl("config", "show")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: Failed to read config file {config_path(home)}: "), r
    assert not config_path(home).parent.exists()


def test_list_then_remove(qctl, home):
    path = write_config(home, {"hosts": {"a": {"url": "1", "api_key": "k"}, "b": {"url": "2", "api_key": "k"}},
                               "keep": True}, mode=0o640)
    r = qctl("config", "ls")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines[0] == "Available connection names:" and sorted(lines[1:]) == ["  a", "  b"]
    r = qctl("config", "rm", "a")
    assert (r.returncode, r.stdout) == (0, "Connection 'a' has been removed from the configuration\n")
    assert read_config(home) == {"hosts": {"b": {"url": "2", "api_key": "k"}}, "keep": True}
    assert mode_of(path) == 0o600
    r = qctl("config", "remove", "a")
    assert r.returncode == 1 and r.stderr.startswith("Error: Connection with name 'a' not found\n")
    qctl("config", "remove", "b")
    r = qctl("config", "list")
    assert (r.returncode, r.stdout) == (0, "No connections configured\n")
    r = qctl("config", "remove", "b")
    assert r.returncode == 1 and r.stderr.startswith(f"Error: No connections configured in {path}\n")


def test_commands_work_on_the_file_named_by_config_file(qctl, home):
    path = home / "elsewhere" / "deeper" / "conns.json"
    r = qctl("config", "add", "prod", "-H", "server1", "-K", "k", "--no-verify", "-F", path)
    assert (r.returncode, r.stdout) == (0, SAVED.format("prod", "server1", path))
    assert mode_of(path) == 0o600 and mode_of(path.parent) == 0o700 and mode_of(path.parent.parent) == 0o700
    assert qctl("-F", path, "config", "list").stdout == "Available connection names:\n  prod\n"
    assert qctl("config", "show", "--config-file", path).stdout.startswith(f"Configuration file: {path}\n\n")
    assert qctl("config", "remove", "prod", "-F", path).returncode == 0
    assert json.loads(path.read_text()) == {"hosts": {}}
    assert not config_path(home).exists()


@pytest.mark.parametrize("command", [["list"], ["show"], ["remove", "a"]])
def test_unparsable_file_is_reported(qctl, home, command):
    path = config_path(home)
    path.parent.mkdir(parents=True)
    path.write_text("{not json")
    r = qctl("config", *command)
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: Failed to parse config file {path}: "), r
    assert path.read_text() == "{not json"


def test_show_masks_every_stored_key(qctl, home):
    config = {"zeta": 1, "hosts": {"b": {"url": "u2", "api_key": "secret-two", "debug": True},
                                   "a": {"api_key": "secret-one", "url": "u1"}, "odd": "not an entry"}}
    path = write_config(home, config)
    r = qctl("config", "show")
    assert r.returncode == 0, r
    assert "secret" not in r.stdout
    assert r.stdout == (f"Configuration file: {path}\n\n"
                        "{\n"
                        '  "hosts": {\n'
                        '    "a": {\n'
                        '      "api_key": "********",\n'
                        '      "url": "u1"\n'
                        "    },\n"
                        '    "b": {\n'
                        '      "api_key": "********",\n'
                        '      "debug": true,\n'
                        '      "url": "u2"\n'
                        "    },\n"
                        '    "odd": "not an entry"\n'
                        "  },\n"
                        '  "zeta": 1\n'
                        "}\n")
    assert read_config(home) == config


# ----- login ----------------------------------------------------------------------

def answer_first_questions(p, name, host, certificates="y", method="1"):
    p.expect("Enter a name for this connection: ")
    p.sendline(name)
    p.expect("Enter the Quarrix hostname or IP address: ")
    p.sendline(host)
    p.expect("Allow self-signed certificates [y/n]: ")
    p.sendline(certificates)
    p.expect(f"Setting up connection to Quarrix host: {host}\n")
    p.expect("Choose authentication method (1 for API Key, 2 for Username/Password): ")
    p.sendline(method)


def test_login_with_an_api_key(qctl_pty, sim, home):
    p = qctl_pty("config", "login")
    answer_first_questions(p, "lab", sim.host)
    p.expect(f"Testing connection to {sim.url}...\n")
    p.expect(KEY_PROMPT)
    p.sendsecret(sim.api_key)
    p.expect(f"Successfully connected to {sim.url}\n")
    p.expect(SAVED.format("lab", sim.host, config_path(home)))
    assert p.wait() == 0
    assert p.echo_enabled()
    assert sim.api_key not in p.output
    assert read_config(home) == {"hosts": {"lab": {"url": sim.url, "api_key": sim.api_key,
                                                   "allow_insecure": True}}}
    assert mode_of(config_path(home)) == 0o600


def test_login_with_user_and_password_creates_a_key(qctl_pty, qctl, sim, home):
    user, password = next(iter(sim.users.items()))
    day_before = datetime.date.today().isoformat()
    p = qctl_pty("config", "login", env={"TZ": "UTC"})
    answer_first_questions(p, "lab", sim.host, method="2")
    p.expect("Enter your Quarrix username: ")
    p.sendline(user)
    p.expect(PASSWORD_PROMPT)
    p.sendsecret(password)
    p.expect("Generating API key...\nAPI key successfully generated\n")
    p.expect(f"Successfully connected to {sim.url}\n")
    p.expect(SAVED.format("lab", sim.host, config_path(home)))
    assert p.wait() == 0
    assert password not in p.output
    (create,) = sim.requests("api_key.create")
    (spec,) = create["params"]
    assert spec["username"] == user
    assert spec["name"] in {f"Auto-Generated by quarrix_ctl {d}"
                            for d in (day_before, datetime.datetime.now(datetime.timezone.utc).date().isoformat())}
    entry = read_config(home)["hosts"]["lab"]
    assert entry["url"] == sim.url and entry["allow_insecure"] is True
    assert entry["api_key"] not in p.output
    # The stored key is one the server accepts.
    r = qctl("config", "set", "lab", "--debug")
    assert r.returncode == 0, r


def test_login_repeats_refused_answers(qctl_pty, sim, home):
    write_config(home, {"hosts": {"taken": {"url": "u", "api_key": "k"}}})
    p = qctl_pty("config", "login")
    p.expect("Enter a name for this connection: ")
    p.sendline("  ")
    p.expect("name cannot be empty. Please try again.\nEnter a name for this connection: ")
    p.sendline("taken")
    p.expect("Error: A connection with name 'taken' already exists. Please choose a different name.\n"
             "Enter a name for this connection: ")
    os.write(p.fd, b"caf\xe9\n")  # the file holds UTF-8 text only
    p.expect("name must be UTF-8 text. Please try again.\nEnter a name for this connection: ")
    p.sendline("  lab  ")
    p.expect("Enter the Quarrix hostname or IP address: ")
    p.sendline("")
    p.expect("Hostname cannot be empty. Please try again.\nEnter the Quarrix hostname or IP address: ")
    os.write(p.fd, b"host\xff\n")
    p.expect("Hostname must be UTF-8 text. Please try again.\nEnter the Quarrix hostname or IP address: ")
    p.sendline(sim.host)
    p.expect("Allow self-signed certificates [y/n]: ")
    p.sendline("maybe")
    p.expect(re.compile(r"\nAllow self-signed certificates \[y/n\]: "))
    p.sendline("YES")
    p.expect("Choose authentication method (1 for API Key, 2 for Username/Password): ")
    p.sendline("3")
    p.expect("Please enter either 1 or 2 to select your authentication method.\n"
             "Choose authentication method (1 for API Key, 2 for Username/Password): ")
    p.sendline("1")
    p.expect(KEY_PROMPT)
    p.sendsecret("")
    p.expect("API key cannot be empty. Please try again.\n" + KEY_PROMPT)
    p.sendsecret(sim.api_key)
    assert p.wait() == 0, p.output
    assert "maybe\n" in p.output and "Please try again.\nAllow" not in p.output
    hosts = read_config(home)["hosts"]
    assert hosts["lab"]["allow_insecure"] is True and sorted(hosts) == ["lab", "taken"]


def test_login_asks_again_for_a_name_taken_meanwhile(qctl_pty, qctl, sim, home):
    p = qctl_pty("config", "login")
    answer_first_questions(p, "lab", sim.host, certificates="Y")
    p.expect(KEY_PROMPT)
    r = qctl("config", "add", "lab", "-H", "elsewhere", "-K", "k", "--no-verify")
    assert r.returncode == 0, r
    p.sendsecret(sim.api_key)
    p.expect("Error: A connection with name 'lab' already exists. Please choose a different name.\n"
             "Enter a name for this connection: ")
    p.sendline("lab2")
    p.expect(SAVED.format("lab2", sim.host, config_path(home)))
    assert p.wait() == 0
    hosts = read_config(home)["hosts"]
    assert hosts["lab"] == {"url": "elsewhere", "api_key": "k"}
    assert hosts["lab2"]["api_key"] == sim.api_key


def test_login_with_a_refused_key_saves_nothing(qctl_pty, sim, home):
    p = qctl_pty("config", "login", env={"SSL_CERT_FILE": sim.cert_file})
    answer_first_questions(p, "lab", sim.host, certificates="no")
    for attempt in (1, 2, 3):
        p.expect(KEY_PROMPT)
        p.sendsecret(f"wrong-key-{attempt}")
        if attempt < 3:
            p.expect(f"Failed to login to {sim.url}: login failed, unexpected response. Please try again.\n")
    p.expect(f"Error: Failed to login to {sim.url}: login failed, unexpected response")
    assert p.wait() == 1
    assert "wrong-key" not in p.output
    assert not config_path(home).exists()
    assert len(sim.requests("auth.login_with_api_key")) == 3


def test_login_asks_again_after_a_wrong_password(qctl_pty, sim, home):
    user, password = next(iter(sim.users.items()))
    p = qctl_pty("config", "login", env={"SSL_CERT_FILE": sim.cert_file})
    answer_first_questions(p, "lab", sim.host, certificates="n", method="2")
    for name, secret in ((user, "not-the-password"), ("nobody", password), (user, password)):
        p.expect("Enter your Quarrix username: ")
        p.sendline(name)
        p.expect(PASSWORD_PROMPT)
        p.sendsecret(secret)
    p.expect("API key successfully generated\n")
    assert p.wait() == 0
    assert p.output.count("with username/password: login failed, unexpected response. Please try again.\n") == 2
    assert "not-the-password" not in p.output and password not in p.output
    assert read_config(home)["hosts"]["lab"]["url"] == sim.url
    assert [r["params"][0] for r in sim.requests("auth.login")] == [user, "nobody", user]


def test_login_verifies_the_certificate_before_asking_for_secrets(qctl_pty, sim, home):
    p = qctl_pty("config", "login")
    answer_first_questions(p, "lab", sim.host, certificates="n")
    p.expect(f"Error: Failed to create connection to {sim.url}: failed to connect: ")
    assert p.wait() == 1
    assert KEY_PROMPT not in p.output
    assert not config_path(home).exists()


def test_login_with_a_refused_password_saves_nothing(qctl_pty, sim, home):
    p = qctl_pty("config", "login", env={"SSL_CERT_FILE": sim.cert_file})
    answer_first_questions(p, "lab", sim.host, certificates="n", method="2")
    for attempt in (1, 2, 3):
        p.expect("Enter your Quarrix username: ")
        p.sendline("operator")
        p.expect(PASSWORD_PROMPT)
        p.sendsecret(f"not-the-password-{attempt}")
    p.expect(f"Error: Failed to login to {sim.url} with username/password: login failed, unexpected response")
    assert p.wait() == 1
    assert "not-the-password" not in p.output
    assert p.output.count("Please try again.") == 2
    assert not config_path(home).exists()
    assert sim.requests("api_key.create") == []


def test_interrupted_secret_prompt_gives_the_echo_back(qctl_pty, sim, home):
    p = qctl_pty("config", "login")
    answer_first_questions(p, "lab", sim.host)
    p.expect(KEY_PROMPT)
    harness.wait_for(lambda: not p.echo_enabled(), 10, "the echo to go off")
    p.send("\x03")
    assert p.wait() == -2
    assert p.echo_enabled()
    assert not config_path(home).exists()


def test_login_reads_secrets_from_piped_input(qctl, sim, home):
    r = qctl("config", "login", input=f"lab\n{sim.host}\ny\n1\n{sim.api_key}\n")
    assert r.returncode == 0, r
    assert sim.api_key not in r.stdout + r.stderr
    assert read_config(home)["hosts"]["lab"]["api_key"] == sim.api_key


@pytest.mark.parametrize("kind, args, message", [
    ("error", {"code": 22, "message": "no keys today"}, "API key creation error: map[code:22 message:no keys today]"),
    ("result", {"value": "key-text"}, "Unexpected response format for API key creation"),
    ("result", {"value": {"id": 3}}, "Could not extract API key from response"),
])
def test_login_reports_a_failed_key_creation(qctl, sim, home, kind, args, message):
    sim.add_fault("api_key.create", kind, **args)
    user, password = next(iter(sim.users.items()))
    r = qctl("config", "login", input=f"lab\n{sim.host}\ny\n2\n{user}\n{password}\n")
    assert r.returncode == 1
    assert f"Error: {message}\n" in r.stderr, r
    assert password not in r.stdout + r.stderr
    assert not config_path(home).exists()


@pytest.mark.parametrize("answers", ["", "lab\n", "lab\nhost\nmaybe\n", "lab\nhost\ny\n7\n"])
def test_login_stops_when_input_ends(qctl, home, answers):
    r = qctl("config", "login", input=answers, timeout=20)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: standard input ended before an answer was given\n"), r
    assert not config_path(home).exists()


def test_login_stops_when_input_ends_at_the_password(qctl, sim, home):
    r = qctl("config", "login", input=f"lab\n{sim.host}\ny\n2\noperator\n", timeout=20)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: Error reading password: standard input ended before an answer was given\n"), r
    assert not config_path(home).exists()


def test_add_keeps_the_text_of_every_number_it_does_not_use(qctl, sim, home, trusted):
    path = config_path(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('{"hosts": {}, "big": 12345678901234567890123, "low": -9223372036854775809,\n'
                    ' "huge": 1e400, "tiny": [1.50, -0, 2E-3]}')
    r = qctl("config", "add", "prod", "-H", sim.host, "-K", sim.api_key, env=trusted)
    assert r.returncode == 0, r
    text = path.read_text()
    for number in ('"big": 12345678901234567890123', '"low": -9223372036854775809', '"huge": 1e400',
                   "1.50", "-0", "2E-3"):
        assert number in text, text
    assert read_config(home)["hosts"] == {"prod": {"url": sim.host, "api_key": sim.api_key}}


@pytest.mark.skipif(os.geteuid() != 0, reason="runs the command as another user, which needs root")
def test_without_home_the_working_directory_is_never_used(qctl_bin, env, tmp_path):
    # Another user planted a configuration and a lock in a directory the command is run from.
    planted = tmp_path / "shared"
    (planted / ".quarrix_ctl").mkdir(parents=True)
    (planted / ".quarrix_ctl" / "config.json").write_text(
        json.dumps({"hosts": {"planted": {"url": "evil.example", "api_key": "stolen"}}}))
    for d in (tmp_path, planted, planted / ".quarrix_ctl"):
        os.chmod(d, 0o755)
    os.chmod(planted / ".quarrix_ctl" / "config.json", 0o644)
    run_env = {k: v for k, v in env.items() if k != "HOME"}
    # nobody's home in the password database does not exist.
    r = harness.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", qctl_bin,
                     "config", "list"], run_env, cwd=planted, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, "No configurations found (config file does not exist)\n", ""), r
