"""The `kavo` command at a limit on open descriptors, as a user meets it after
`ulimit -n`: the command ends with an "error:" line and status 1, never with a
Python traceback."""
import os
import subprocess

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text("name: l\npolicy: {enabled: true, allow: ['*']}\n")
    (root / "pipelines" / "one.yml").write_text(
        "name: one\nsteps:\n  - id: s\n    tool: execute_shell_command\n"
        "    args: {command: 'echo hi'}\nexpose: {mcp: {}}\n")
    return root


def at_descriptor_limit(limit, *args, project):
    env = dict(os.environ, HOME=str(project))
    env.pop("KAVO_VENV_REEXEC", None)
    return subprocess.run(["bash", "-c", f'ulimit -n {limit} && exec "$@"', "bash", KAVO, *args],
                          capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL,
                          timeout=120)


# Each limit is met at a different point of the start: the async runtime's
# reactor, the pipe that carries signals, and the MCP server's start.
@pytest.mark.parametrize("limit, command", [
    (7, ["--no-venv", "run", "one"]),
    (8, ["--no-venv", "run", "one"]),
    (12, ["mcp", "serve"]),
])
def test_a_command_at_the_descriptor_limit_ends_with_an_error_line(project, limit, command):
    done = at_descriptor_limit(limit, *command, "-d", str(project), project=project)
    assert "Traceback" not in done.stderr, done.stderr
    assert done.returncode == 1, (done.returncode, done.stderr)
    last = done.stderr.splitlines()[-1]
    assert last.startswith("error: "), done.stderr
