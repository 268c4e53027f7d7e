"""The binary runs under the harness."""


def test_version_runs(qctl):
    result = qctl("version")
    assert result.returncode == 0, result
    assert result.stdout.strip(), result


def test_unknown_command_fails(qctl):
    result = qctl("no-such-command")
    assert result.returncode == 1, result
    assert "Error" in result.stderr, result
