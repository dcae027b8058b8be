"""`kavo mcp serve` checks its observability scope before it looks at the project."""
import os
import subprocess

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")
SCOPE_ERROR = "error: invalid --observability-scope '{}' (expected 'session' or 'all')\n"


def serve(*args, stdin=""):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    return subprocess.run([KAVO, "mcp", "serve", *map(str, args)], input=stdin,
                          capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.parametrize("flags, scope", [
    ([], "Session"),
    ([], "ALL"),
    (["--expose-observability"], "All"),
])
def test_scope_is_checked_first(tmp_path, flags, scope):
    out = serve(*flags, "--observability-scope", scope, "-d", tmp_path / "no-project")
    assert (out.returncode, out.stdout, out.stderr) == (1, "", SCOPE_ERROR.format(scope))


@pytest.mark.parametrize("flags, line", [
    (["--observability-scope", "all"], None),
    (["--expose-observability"], "kavo mcp serve: observability tools enabled (scope: Session)\n"),
    (["--expose-observability", "--observability-scope", "all"],
     "kavo mcp serve: observability tools enabled (scope: All)\n"),
])
def test_observability_line_before_the_ready_line(tmp_path, flags, line):
    (tmp_path / "project.yml").write_text("name: demo\n")
    out = serve(*flags, "-d", tmp_path)
    assert out.returncode == 0, out.stderr
    ready = "kavo mcp serve: ready (stdio, pipelines filtered by expose.mcp)\n"
    assert out.stderr == (line or "") + ready
    assert out.stdout == ""
