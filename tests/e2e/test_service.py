"""The service commands against the simulated server: what reaches the server
and exactly what the user sees."""

import pytest

from harness import failed, ok, params, received

SERVICES_TABLE = (
    " id |   service   | enable |  state  \n"
    "----+-------------+--------+---------\n"
    " 1  | cifs        | false  | STOPPED \n"
    " 2  | ftp         | false  | STOPPED \n"
    " 3  | iscsitarget | false  | STOPPED \n"
    " 4  | nfs         | true   | RUNNING \n"
    " 5  | snmp        | false  | STOPPED \n"
    " 6  | ssh         | true   | RUNNING \n"
    " 7  | ups         | false  | STOPPED \n"
)


def services(sim):
    return {s["service"]: s for s in sim.get_state()["services"]}


def test_list_prints_every_service_as_a_table(qsim, sim):
    ok(qsim("service", "list"), SERVICES_TABLE)
    assert params(sim, "service.query") == [[[], {"extra": {
        "flat": False, "properties": [], "retrieve_children": False, "user_properties": False}}]]


@pytest.mark.parametrize("args, stdout", [
    (["ls", "nfs", "ssh", "-c"], "4\tnfs\ttrue\tRUNNING\n6\tssh\ttrue\tRUNNING\n"),
    (["list", "iscsitarget", "--all", "--format", "csv"],
     "id\tservice\tenable\tstate\tpids\n3\tiscsitarget\tfalse\tSTOPPED\t[]\n"),
    (["list", "nfs", "-j", "-o", "state"], '{"services":{"4":{"state":"RUNNING"}}}\n'),
])
def test_list_of_named_services(qsim, args, stdout):
    ok(qsim("service", *args), stdout)


def test_list_option_errors_come_with_usage(qsim, sim):
    r = qsim("service", "list", "-j", "-c")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("Error: --json and --no_headers cannot be used together\nUsage:\n"), r
    assert received(sim) == []


def test_start_of_one_service_is_one_call(qsim, sim):
    ok(qsim("service", "start", "iscsitarget"))
    assert received(sim) == ["service.start"]
    assert params(sim, "service.start") == [["iscsitarget", {}]]
    assert services(sim)["iscsitarget"]["state"] == "RUNNING"


def test_restart_of_several_is_one_bulk_job_awaited(qsim, sim):
    sim.set_job_duration(0.3, "core.bulk")
    ok(qsim("service", "restart", "--silent", "--ha-propagate", "cifs", "ftp"))
    assert received(sim) == ["core.bulk"]
    assert params(sim, "core.bulk") == [["service.restart", [
        ["cifs", {"ha_propagate": True, "silent": True}], ["ftp", {"ha_propagate": True, "silent": True}]]]]
    assert [j["state"] for j in sim.job_records() if j["method"] == "core.bulk"] == ["SUCCESS"]
    assert services(sim)["cifs"]["state"] == services(sim)["ftp"]["state"] == "RUNNING"


def test_start_with_enable_enables_first(qsim, sim):
    ok(qsim("service", "start", "--enable", "iscsitarget", "ups"))
    assert params(sim, "core.bulk") == [
        ["service.update", [["iscsitarget", {"enable": True}], ["ups", {"enable": True}]]],
        ["service.start", [["iscsitarget", {}], ["ups", {}]]]]
    state = services(sim)
    assert [(state[n]["enable"], state[n]["state"]) for n in ("iscsitarget", "ups")] == [(True, "RUNNING")] * 2


def test_enable_of_several_is_one_bulk_job(qsim, sim):
    ok(qsim("service", "enable", "cifs", "ftp", "snmp"))
    assert received(sim) == ["core.bulk"]
    assert params(sim, "core.bulk") == [["service.update", [
        ["cifs", {"enable": True}], ["ftp", {"enable": True}], ["snmp", {"enable": True}]]]]
    assert all(services(sim)[n]["enable"] for n in ("cifs", "ftp", "snmp"))


def test_enable_and_disable_together_send_nothing(qsim, sim):
    failed(qsim("service", "stop", "--enable", "--disable", "nfs"),
           "Error: --enable and --disable are incompatible\n")
    assert received(sim) == []


@pytest.mark.parametrize("args, stderr", [
    (["stop", "nope"], 'Error: \n\nError 2\nNo such file or directory\n[ENOENT] The service "nope" does not exist\n'),
    (["disable", "nfs", "nope"], 'Error: \n[ENOENT] The service "nope" does not exist\n'),
])
def test_unknown_service_fails(qsim, sim, args, stderr):
    failed(qsim("service", *args), stderr)
