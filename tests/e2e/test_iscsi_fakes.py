"""The stand-ins for open-iscsi answer as the recorded real runs do."""

import os

NO_SYSTEMD = ("System has not been booted with systemd as init system (PID 1). Can't operate.\n"
              "Failed to connect to bus: Host is down\n"
              "iscsiadm: can not connect to iSCSI daemon (111)!\n")


def adm(host, *args):
    return host.run_program("iscsiadm", *args)


def discover(host, portal="127.0.0.1:3260"):
    return adm(host, "--mode", "discoverydb", "--type", "sendtargets", "--discover", "--portal", portal)


def node(host, iqn, op, portal="127.0.0.1:3260"):
    return adm(host, "--mode", "node", "--targetname", iqn, "--portal", portal, op)


def test_namespace_has_the_real_path_and_device_nodes(iscsi_host):
    (iscsi_host.by_path / "ip-x").symlink_to("../../sdq")
    r = iscsi_host.run_program("/bin/sh", "-c",
                               "ls /dev/disk/by-path; echo hi >/dev/null; head -c 4 /dev/zero | wc -c")
    assert (r.returncode, r.stdout, r.stderr) == (0, "ip-x\n4\n", "")
    assert not os.path.exists("/dev/disk/by-path/ip-x")


def test_empty_initiator(iscsi_host):
    cases = [
        (("--mode", "session"), 21, "", "iscsiadm: No active sessions.\n"),
        (("-m", "node", "-R"), 21, "", "iscsiadm: No session found.\n"),
        (("--mode", "discovery", "--portal", "127.0.0.1:3999"), 7, "",
         "iscsiadm: Discovery record [127.0.0.1,3999] not found!\n"),
        (("--mode", "node", "--targetname", "iqn.x:y", "--portal", "127.0.0.1:3260", "--login"), 21, "",
         "iscsiadm: No records found\n"),
        (("--mode", "node", "--targetname", "iqn.x:y", "--portal", "127.0.0.1:3260", "--logout"), 21, "",
         "iscsiadm: No matching sessions found\n"),
    ]
    for args, code, out, err in cases:
        r = adm(iscsi_host, *args)
        assert (r.returncode, r.stdout, r.stderr) == (code, out, err), args


def test_iscsid_starts_once_and_discovery_needs_it(iscsi_host):
    iscsi_host.set_service(True)
    iscsi_host.add_target("tank-vols-vm1", "tank/vols/vm1")
    r = discover(iscsi_host)
    assert r.returncode == 20
    assert r.stderr == NO_SYSTEMD + ("iscsiadm: Cannot perform discovery. Initiatorname required.\n"
                                     "iscsiadm: Could not perform SendTargets discovery: could not connect "
                                     "to iscsid\n")
    assert [iscsi_host.run_program("iscsid").returncode for _ in range(2)] == [0, 1]
    r = discover(iscsi_host)
    assert (r.returncode, r.stdout, r.stderr) == (
        0, f"127.0.0.1:3260,1 {iscsi_host.iqn('tank-vols-vm1')}\n", "")


def test_discovery_of_a_portal_that_refuses_still_leaves_a_record(iscsi_host):
    iscsi_host.fake.set(iscsid="running")
    iscsi_host.set_service(True)
    r = discover(iscsi_host, "127.0.0.1:3261")
    assert r.returncode == 11
    assert r.stderr.splitlines()[0] == "iscsiadm: cannot make connection to 127.0.0.1: Connection refused"
    assert r.stderr.splitlines()[-1] == "iscsiadm: Could not perform SendTargets discovery: iSCSI PDU timed out"
    r = adm(iscsi_host, "--mode", "discovery", "--portal", "127.0.0.1:3261")
    assert r.returncode == 0
    assert r.stdout.startswith("# BEGIN RECORD 2.1.8\n")
    assert "discovery.sendtargets.port = 3261\n" in r.stdout
    # A stopped service answers nowhere.
    iscsi_host.set_service(False)
    assert discover(iscsi_host).returncode == 11


def test_login_logout_and_the_device_link(iscsi_host):
    iscsi_host.fake.set(iscsid="running")
    iscsi_host.set_service(True)
    iscsi_host.add_target("tank-vols-vm1", "tank/vols/vm1")
    iscsi_host.add_target("tank-vols-vm2", "tank/vols/vm2")
    vm1, vm2 = iscsi_host.iqn("tank-vols-vm1"), iscsi_host.iqn("tank-vols-vm2")
    assert discover(iscsi_host).stdout == f"127.0.0.1:3260,1 {vm1}\n127.0.0.1:3260,1 {vm2}\n"

    where = f"[iface: default, target: {vm1}, portal: 127.0.0.1,3260]"
    r = node(iscsi_host, vm1, "--login")
    assert (r.returncode, r.stdout, r.stderr) == (
        0, f"Logging in to {where}\nLogin to {where} successful.\n", "")
    assert iscsi_host.links() == [iscsi_host.link_name(vm1)]
    r = node(iscsi_host, vm1, "--login")
    assert (r.returncode, r.stdout, r.stderr) == (
        15, "", "iscsiadm: default: 1 session requested, but 1 already present.\n"
                "iscsiadm: Could not log into all portals\n")
    assert node(iscsi_host, vm2, "--login").returncode == 0

    r = adm(iscsi_host, "--mode", "session")
    assert (r.returncode, r.stdout) == (0, f"tcp: [1] 127.0.0.1:3260,1 {vm1} (non-flash)\n"
                                           f"tcp: [2] 127.0.0.1:3260,1 {vm2} (non-flash)\n")
    r = adm(iscsi_host, "-m", "node", "-R")
    assert r.stdout.splitlines()[0] == f"Rescanning session [sid: 2, target: {vm2}, portal: 127.0.0.1,3260]"

    r = node(iscsi_host, vm1, "--logout")
    session = f"[sid: 1, target: {vm1}, portal: 127.0.0.1,3260]"
    assert (r.returncode, r.stdout, r.stderr) == (
        0, f"Logging out of session {session}\nLogout of {session} successful.\n", "")
    assert iscsi_host.links() == [iscsi_host.link_name(vm2)]
    assert node(iscsi_host, vm1, "--logout").returncode == 21

    # A target the portal no longer offers loses its record at the next discovery.
    iscsi_host.edit_server(lambda s: s["iscsi"].update(target=[]))
    assert discover(iscsi_host).stdout == ""
    assert node(iscsi_host, vm1, "--login").stderr == "iscsiadm: No records found\n"


def test_login_and_logout_without_iscsid(iscsi_host):
    iscsi_host.fake.set(iscsid="running")
    iscsi_host.set_service(True)
    iscsi_host.add_target("tank-vols-vm1", "tank/vols/vm1")
    vm1 = iscsi_host.iqn("tank-vols-vm1")
    discover(iscsi_host)
    assert node(iscsi_host, vm1, "--login").returncode == 0
    iscsi_host.fake.set(iscsid="broken")
    assert iscsi_host.run_program("iscsid").returncode == 0  # starts nothing
    r = node(iscsi_host, vm1, "--logout")
    assert r.returncode == 21
    assert r.stderr.startswith(NO_SYSTEMD + "iscsiadm: Could not logout of [sid: 1, ")
    assert r.stderr.endswith("iscsiadm: initiator reported error (20 - could not connect to iscsid)\n"
                             "iscsiadm: No matching sessions found\n")
    assert iscsi_host.links() == [iscsi_host.link_name(vm1)]
    r = node(iscsi_host, vm1, "--login")
    assert r.returncode == 15


def test_held_links_wait_for_the_test(iscsi_host):
    iscsi_host.fake.set(iscsid="running", links="held")
    iscsi_host.set_service(True)
    iscsi_host.add_target("tank-vols-vm1", "tank/vols/vm1")
    vm1 = iscsi_host.iqn("tank-vols-vm1")
    discover(iscsi_host)
    assert node(iscsi_host, vm1, "--login").returncode == 0
    assert iscsi_host.links() == []
    iscsi_host.apply_pending_links()
    assert iscsi_host.links() == [iscsi_host.link_name(vm1)]
    assert [c["argv"][0] for c in iscsi_host.fake.calls()] == ["iscsiadm", "iscsiadm"]
