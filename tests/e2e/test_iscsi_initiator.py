"""Attaching and detaching the server's iSCSI shares on this host: locate,
activate, deactivate, delete, test, refresh and list, run inside a private
mount namespace against the fake open-iscsi tools and the simulator."""

import shutil

import harness
import pytest

VM1, VM2 = "tank/vols/vm1", "tank/vols/vm2"
NAME1, NAME2 = "tank:vols:vm1", "tank:vols:vm2"
NOBODY = 65534
ROOT_ONLY = "Error: This command must be run as root.\n"
# A PATH without the fake tools (and without a real iscsiadm).
BARE_PATH = "/usr/bin:/bin"
INSTALL_HINT = ("Could not find iscsiadm in $PATH.\n"
                "Make sure that the open-iscsi package is installed on your system.\n")


@pytest.fixture
def host(iscsi_host):
    """A server whose iSCSI service runs with targets for VM1 and VM2."""
    iscsi_host.set_service(True)
    iscsi_host.add_target(NAME1, VM1)
    iscsi_host.add_target(NAME2, VM2)
    return iscsi_host


def no_real_iscsiadm():
    if shutil.which("iscsiadm", path=BARE_PATH):
        pytest.skip("this machine has a real iscsiadm in /usr/bin or /bin")


def targets(host):
    return sorted(t["alias"] for t in host.sim.get_state()["iscsi"].get("target", []))


def tools_run(host, tool):
    return [c["argv"][1:] for c in host.fake.calls(tool)]


def test_activate_then_locate(host):
    r = host.run("share", "iscsi", "activate", VM1)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"activated\t{host.device(host.iqn(NAME1))}\n", "")
    assert host.links() == [host.link_name(host.iqn(NAME1))]
    # iscsid was started, the target found by discovery, then logged in.
    assert tools_run(host, "iscsid") == [[]]
    assert tools_run(host, "iscsiadm")[-1] == ["--mode", "node", "--targetname", host.iqn(NAME1),
                                                "--portal", "127.0.0.1:3260", "--login"]

    r = host.run("share", "iscsi", "locate", VM1, VM2)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"located\t{host.device(host.iqn(NAME1))}\n", "")


def test_activating_an_attached_share_again_reports_it(host):
    assert host.run("share", "iscsi", "activate", VM1).returncode == 0
    r = host.run("share", "iscsi", "activate", VM1)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"activated\t{host.device(host.iqn(NAME1))}\n", "")
    assert host.fake.calls("iscsiadm")[-1]["exit"] == 15
    r = host.run("share", "iscsi", "activate", "--parsable", VM1)
    assert (r.returncode, r.stdout) == (0, f"{host.device(host.iqn(NAME1))}\n")


def test_activate_without_targets_prints_nothing(host):
    r = host.run("share", "iscsi", "activate", "tank/vols/none")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_device_that_appears_during_the_wait_is_reported_once(host):
    host.fake.set(links="held")
    p = host.start("share", "iscsi", "activate", VM1, VM2)
    harness.wait_for(lambda: len([c for c in host.fake.calls("iscsiadm") if "--login" in c["argv"]]) == 2,
                     timeout=30, what="both logins")
    host.apply_pending_links()
    r = host.finish(p)
    assert r.returncode == 0, r
    assert sorted(r.stdout.splitlines()) == [f"activated\t{host.device(host.iqn(NAME1))}",
                                             f"activated\t{host.device(host.iqn(NAME2))}"]


def test_device_that_never_appears_times_out(host):
    host.fake.set(links="never")
    r = host.run("share", "iscsi", "activate", VM1)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"timed-out\t{host.iqn(NAME1)}\n", "")


def test_a_refused_login_fails_the_activation(host):
    host.fake.set(refuse_logins=[host.iqn(NAME2)])
    r = host.run("share", "iscsi", "activate", VM2)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(f"Error: \nfailed\t{host.iqn(NAME2)}\tiscsiadm: Could not login to [iface: default, ")
    assert "iscsiadm: initiator reported error (24 - iSCSI login failed due to authorization failure)\n" in r.stderr
    assert host.links() == []


def test_locate_finds_known_shares_and_activates_on_request(host):
    r = host.run("share", "iscsi", "locate", "tank/vols/none")
    assert (r.returncode, r.stderr) == (1, "Error: \nCould not find any matching iscsi shares\n")
    r = host.run("share", "iscsi", "locate", "--parsable", "tank/vols/none")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")

    # Known but not attached: nothing to report.
    r = host.run("share", "iscsi", "locate", VM1)
    assert (r.returncode, r.stdout) == (0, "")
    r = host.run("share", "iscsi", "locate", "--activate", VM1)
    assert (r.returncode, r.stdout) == (0, f"activated\t{host.device(host.iqn(NAME1))}\n")
    r = host.run("share", "iscsi", "locate", "--deactivate", VM1)
    assert (r.returncode, r.stdout) == (0, f"deactivated\t{host.iqn(NAME1)}\n")
    assert host.links() == []


def test_locate_attaches_what_is_not_attached_and_detaches_what_was(host):
    assert host.run("share", "iscsi", "activate", VM1).returncode == 0
    r = host.run("share", "iscsi", "locate", "--activate", "--deactivate", VM1, VM2)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"activated\t{host.device(host.iqn(NAME2))}\ndeactivated\t{host.iqn(NAME1)}\n"
    assert host.links() == [host.link_name(host.iqn(NAME2))]


def test_debug_shows_each_login_and_logout(host):
    r = host.run("share", "iscsi", "activate", "--debug", VM1)
    login = f"--mode node --targetname {host.iqn(NAME1)} --portal 127.0.0.1:3260 --login"
    lines = r.stdout.splitlines()
    assert r.returncode == 0
    assert lines.index(login) < lines.index(f"activated\t{host.device(host.iqn(NAME1))}")
    r = host.run("share", "iscsi", "deactivate", "--debug", VM1)
    lines = r.stdout.splitlines()
    assert r.returncode == 0
    logout = f"--mode node --targetname {host.iqn(NAME1)} --portal 127.0.0.1:3260 --logout"
    assert lines.index(logout) < lines.index(f"deactivated\t {host.iqn(NAME1)}")
    timing = [line for line in lines if line.startswith("deactivation time: ")]
    assert len(timing) == 1 and timing[0].endswith("s"), lines


def test_deactivate_waits_for_the_device_to_go(host):
    assert host.run("share", "iscsi", "activate", VM1).returncode == 0
    device = host.device(host.iqn(NAME1))
    host.fake.set(links="held")
    p = host.start("share", "iscsi", "deactivate", "--wait", VM1, VM2)
    harness.wait_for(lambda: any("--logout" in c["argv"] for c in host.fake.calls("iscsiadm")),
                     timeout=30, what="the logout")
    assert host.links() == [host.link_name(host.iqn(NAME1))]
    host.apply_pending_links()
    r = host.finish(p)
    assert (r.returncode, r.stdout, r.stderr) == (
        0, f"deactivated\t {host.iqn(NAME1)}\nnot-found\t{VM2}\n", "")
    assert tools_run(host, "sync") == [["-f", device]]


def test_the_tools_never_see_the_api_key(host):
    key = {"QUARRIX_API_KEY": host.sim.api_key}
    assert host.run("share", "iscsi", "activate", VM1, env=key).returncode == 0
    assert host.run("share", "iscsi", "deactivate", VM1, env=key).returncode == 0
    calls = host.fake.calls()
    assert {c["argv"][0] for c in calls} == {"iscsiadm", "iscsid", "sync"}
    assert [c for c in calls if c.get("api_key_in_environment")] == []


def test_deactivate_starts_iscsid_so_the_logout_works(host):
    assert host.run("share", "iscsi", "activate", VM1).returncode == 0
    host.fake.set(iscsid="stopped")
    r = host.run("share", "iscsi", "deactivate", "--parsable", VM1)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{host.iqn(NAME1)}\n", "")
    assert host.links() == []


def test_delete_keeps_a_target_whose_logout_failed(host):
    assert host.run("share", "iscsi", "activate", VM1).returncode == 0
    host.fake.set(iscsid="broken")
    r = host.run("share", "iscsi", "delete", VM1, VM2)
    assert r.returncode == 1
    assert r.stdout.startswith(f"failed\t{host.iqn(NAME1)}\tSystem has not been booted with systemd")
    assert "\niscsiadm: initiator reported error (20 - could not connect to iscsid)\n" in r.stdout
    assert r.stdout.endswith(f"\ndeleted\t{VM2}\n")
    assert "deactivated" not in r.stdout
    assert r.stderr == f"Error: \nKept the target of {VM1}: the logout from it failed\n"
    assert targets(host) == [VM1]
    assert host.links() == [host.link_name(host.iqn(NAME1))]


def test_delete_logs_out_and_deletes(host):
    assert host.run("share", "iscsi", "activate", VM1).returncode == 0
    r = host.run("share", "iscsi", "delete", VM1, "tank/vols/none", VM2)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (f"deactivated\t {host.iqn(NAME1)}\nCould not find tank/vols/none\n"
                        f"deleted\t{VM1}\ndeleted\t{VM2}\n")
    assert targets(host) == []
    assert host.links() == []
    deletes = [q["params"] for q in host.sim.requests("core.bulk")]
    assert deletes and deletes[-1][0] == "iscsi.target.delete"
    assert deletes[-1][1] == [[1, True, True], [2, True, True]]


def test_delete_without_targets(host):
    r = host.run("share", "iscsi", "delete", "tank/vols/none")
    assert (r.returncode, r.stdout) == (0, "Could not find tank/vols/none\nCould not find any shares to delete\n")
    r = host.run("share", "iscsi", "delete", "--parsable", "tank/vols/none")
    assert (r.returncode, r.stdout) == (0, "")


def test_commands_refuse_a_user_other_than_root(host):
    for command in (["activate", VM1], ["locate", VM1], ["deactivate", VM1], ["delete", VM1], ["refresh"]):
        r = host.run("share", "iscsi", *command, user=NOBODY, env={"HOME": "/tmp"})
        assert (r.returncode, r.stdout, r.stderr) == (1, "", ROOT_ONLY), command
    assert host.fake.calls() == []
    assert targets(host) == [VM1, VM2]


def test_list_prints_every_attached_share(host):
    for name in (f"ip-10.0.0.9:3260-iscsi-iqn.x:b-lun-0", f"ip-10.0.0.9:3260-iscsi-iqn.x:b-lun-0-part1",
                 "ip-127.0.0.1:3260-iscsi-iqn.x:a-lun-0", "pci-0000:00:1f.2-ata-1"):
        (host.by_path / name).symlink_to("../../sdx")
    r = host.run("share", "iscsi", "list", user=NOBODY, env={"HOME": "/tmp"})
    assert (r.returncode, r.stdout, r.stderr) == (
        0, "/dev/disk/by-path/ip-10.0.0.9:3260-iscsi-iqn.x:b-lun-0\n"
           "/dev/disk/by-path/ip-127.0.0.1:3260-iscsi-iqn.x:a-lun-0\n", "")


def test_list_without_the_directory(host):
    r = host.run("share", "iscsi", "list", by_path=False)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_refresh(host):
    # No session: nothing to rescan, no failure and no hint.
    r = host.run("share", "iscsi", "refresh")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert tools_run(host, "iscsiadm") == [["-m", "node", "-R"]]
    assert host.run("share", "iscsi", "activate", VM1).returncode == 0
    r = host.run("share", "iscsi", "refresh")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert host.fake.calls("iscsiadm")[-1] == {"argv": ["iscsiadm", "-m", "node", "-R"], "exit": 0}


def test_commands_without_iscsiadm(host):
    no_real_iscsiadm()
    for command in (["test"], ["refresh"], ["activate", VM1], ["deactivate", VM1]):
        r = host.run("share", "iscsi", *command, env={"PATH": BARE_PATH})
        assert r.returncode == 1, command
        assert r.stdout == INSTALL_HINT, command
        assert r.stderr == 'Error: exec: "iscsiadm": executable file not found in $PATH\n', command


def test_test_discovers_the_portal(host):
    host.fake.set(iscsid="running")
    r = host.run("share", "iscsi", "test")
    assert r.returncode == 0, r
    assert r.stdout.startswith("# BEGIN RECORD 2.1.8\n")
    assert "discovery.sendtargets.port = 3260\n" in r.stdout
    assert r.stdout.endswith("# END RECORD\n\n")
    r = host.run("share", "iscsi", "test", "--parsable")
    assert (r.returncode, r.stdout) == (0, "")


def test_test_reports_an_unreachable_portal(host):
    host.fake.set(iscsid="running")
    for attempt in range(2):  # the second time a discovery record exists
        r = host.run("share", "iscsi", "test", "--portal", "127.0.0.1:3261")
        assert r.returncode == 1, attempt
        assert r.stdout == ""
        assert r.stderr.startswith("Error: \niscsiadm: cannot make connection to 127.0.0.1: Connection refused\n")
        assert r.stderr.endswith("\nThe remote iscsitarget service is running. It may need to be restarted "
                                 "with:\nservice restart iscsitarget\n")


def test_test_with_the_service_stopped(host):
    host.set_service(False)
    r = host.run("share", "iscsi", "test")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("Error: \nThe iSCSI service has not been started\nRun this tool with:\n"
                        "service start --enable iscsitarget\nTo start the service\n")


def test_ipv6_portal_by_id(host):
    def add_portal(state):
        state["iscsi"]["portal"].append({"id": 2, "tag": 2, "listen": [{"ip": "::1", "port": 3260}],
                                         "comment": "v6"})
        for target in state["iscsi"]["target"]:
            target["groups"] = [{"portal": 2, "initiator": 1, "auth": None, "authmethod": "NONE"}]
    host.edit_server(add_portal)
    r = host.run("share", "iscsi", "activate", "--portal", "2", VM1)
    device = f"/dev/disk/by-path/ip-::1:3260-iscsi-{host.iqn(NAME1)}-lun-0"
    assert (r.returncode, r.stdout, r.stderr) == (0, f"activated\t{device}\n", "")
    assert ["--mode", "node", "--targetname", host.iqn(NAME1), "--portal", "[::1]:3260", "--login"] in \
        tools_run(host, "iscsiadm")
    r = host.run("share", "iscsi", "locate", "--portal", "2", VM1)
    assert (r.returncode, r.stdout) == (0, f"located\t{device}\n")
    r = host.run("share", "iscsi", "deactivate", "--portal", "2", VM1)
    assert (r.returncode, r.stdout) == (0, f"deactivated\t {host.iqn(NAME1)}\n")
    assert host.links() == []


def test_locate_create_makes_and_attaches_the_share(iscsi_host):
    host = iscsi_host
    host.set_service(True)
    r = host.run("share", "iscsi", "locate", "--create", VM1)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"created\t{VM1}\nactivated\t{host.device(host.iqn(NAME1))}\n"
    assert targets(host) == [VM1]
    # Known and attached now: located, and nothing is created again.
    r = host.run("share", "iscsi", "locate", "--create", VM1)
    assert (r.returncode, r.stdout) == (0, f"located\t{host.device(host.iqn(NAME1))}\n")
    r = host.run("share", "iscsi", "locate", "--delete", VM1)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (f"deactivated\t {host.iqn(NAME1)}\ndeleted\t{VM1}\n"
                        f"deactivated\t{host.iqn(NAME1)}\n")
    assert targets(host) == []
    assert host.links() == []


def test_create_then_activate_with_a_prefix(iscsi_host):
    host = iscsi_host
    host.set_service(True)
    r = host.run("share", "iscsi", "create", "--target-prefix", "Lab", VM1)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"created\t{VM1}\n", "")
    r = host.run("share", "iscsi", "activate", VM1)
    assert (r.returncode, r.stdout) == (0, "")  # without the prefix it is another target
    r = host.run("share", "iscsi", "activate", "-t", "Lab", VM1)
    assert (r.returncode, r.stdout) == (0, f"activated\t{host.device(host.iqn('lab:' + NAME1))}\n")


def service_state(host):
    return next(s for s in host.sim.get_state()["services"] if s["service"] == "iscsitarget")


def test_setup_starts_and_enables_the_service(iscsi_host):
    host = iscsi_host
    r = host.run("share", "iscsi", "setup")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "Started and enabled iscsitarget service\nPortal ID: 1\nInitiator ID: 1\n"
    assert (service_state(host)["state"], service_state(host)["enable"]) == ("RUNNING", True)
    # Running already: only the ids; --parsable: nothing.
    r = host.run("share", "iscsi", "setup")
    assert (r.returncode, r.stdout) == (0, "Portal ID: 1\nInitiator ID: 1\n")
    r = host.run("share", "iscsi", "setup", "--parsable")
    assert (r.returncode, r.stdout) == (0, "")


def test_setup_takes_a_portal_id_unchecked_and_creates_what_is_missing(iscsi_host):
    host = iscsi_host
    host.set_service(True)
    r = host.run("share", "iscsi", "setup", "--portal", "7", "--initiator", "lab")
    assert (r.returncode, r.stdout) == (0, "Portal ID: 7\nInitiator ID: 2\n")
    assert not host.sim.requests("iscsi.portal.query")
    groups = host.sim.get_state()["iscsi"]["initiator"]
    assert [g["comment"] for g in groups] == ["default", "lab"]


def test_test_setup_starts_the_service_then_tests_the_portal(iscsi_host):
    host = iscsi_host
    host.fake.set(iscsid="running")
    r = host.run("share", "iscsi", "test", "--setup")
    assert r.returncode == 0, r
    assert r.stdout.startswith("Started and enabled iscsitarget service\nPortal ID: 1\nInitiator ID: 1\n"
                               "# BEGIN RECORD 2.1.8\n")
    # The service state was asked once, by the setup.
    assert len(host.sim.requests("service.started")) == 1
    r = host.run("share", "iscsi", "setup", "--test", "--parsable")
    assert (r.returncode, r.stdout) == (0, "")


@pytest.mark.parametrize("stuck, command", [("--login", ["activate", VM1]), ("--discover", ["activate", VM1]),
                                            ("-R", ["refresh"])])
def test_an_iscsiadm_that_never_ends_is_stopped_at_its_limit(host, stuck, command):
    host.fake.set(hang=[stuck])
    r = host.run("share", "iscsi", *command, env={"QUARRIX_CTL_PROGRAM_TIMEOUT": "2s"})
    assert (r.returncode, r.stdout) == (1, ""), r
    assert "iscsiadm did not end within 2s and was stopped" in r.stderr, r
    assert r.stderr.endswith("\nThe remote iscsitarget service is running. It may need to be restarted with:\n"
                             "service restart iscsitarget\n"), r
