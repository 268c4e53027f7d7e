"""NFS shares: what the server checks of paths and ids, and the queries a client sends."""

from test_stores import calls, errname, result

# Each row runs after the rows before it, on one server.
ROWS = [
    (("sharing.nfs.create", [{"path": "/mnt/tank/vols", "networks": "10.0.0.0/8"}]), None),
    (("sharing.nfs.create", [{"path": "/mnt/tank/vols/"}]), "EEXIST"),
    (("sharing.nfs.create", [{"path": "/mnt/tank/vols/vm1"}]), "ENOENT"),
    (("sharing.nfs.create", [{"path": "/mnt/tank/nothing"}]), "ENOENT"),
    (("sharing.nfs.create", [{"path": "/tank/data/projects"}]), "EINVAL"),
    (("sharing.nfs.create", [{"path": "/mnt/tank/data/../media"}]), "EINVAL"),
    (("sharing.nfs.create", [{"comment": "no path"}]), "EINVAL"),
    (("sharing.nfs.create", [{"path": "/mnt/tank"}]), None),
    (("sharing.nfs.update", [3, {"path": "/mnt/tank/data"}]), "EEXIST"),
    (("sharing.nfs.update", [3, {"path": "/mnt/tank/data/projects"}]), None),
    (("sharing.nfs.update", [3, {"path": "/mnt/tank/vols"}]), None),
    (("sharing.nfs.delete", [4]), None),
    (("sharing.nfs.delete", [4]), "ENOENT"),
]


def test_paths_must_be_unshared_mount_points_of_file_systems(server):
    answers = calls(server, *[call for call, _ in ROWS])
    assert [errname(a) for a in answers] == [e for _, e in ROWS]
    assert answers[0]["result"]["id"] == 3
    assert answers[0]["result"]["networks"] == ["10.0.0.0/8"]
    assert answers[7]["result"]["id"] == 4
    assert [(s["id"], s["path"]) for s in server.get_state()["nfs"]] == [
        (1, "/mnt/tank/data"), (2, "/mnt/tank/media"), (3, "/mnt/tank/vols")]


def test_queries_take_the_filter_list_alone(server):
    def ids(filters):
        return [s["id"] for s in result(server, "sharing.nfs.query", [filters])]
    assert ids([]) == [1, 2]
    assert ids([["path", "in", ["/mnt/tank/media"]]]) == [2]
    assert ids([["id", "in", [2, 1]]]) == [1, 2]
    assert ids([["OR", [["id", "in", [1]], ["path", "in", ["/mnt/tank/media"]]]]]) == [1, 2]
    (share,) = result(server, "sharing.nfs.query", [[["id", "=", 2]]])
    assert isinstance(share["id"], int) and share["ro"] is True and share["security"] == []
