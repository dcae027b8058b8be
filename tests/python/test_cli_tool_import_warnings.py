"""A tools/*.py file that raises while it is imported: the commands that import
the project's tools name the file and the exception once on standard error, and
load the other files' tools; the Python `Runtime` stays silent."""
import os
import subprocess

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")
# The exception's text spans two lines; the warning keeps it on one.
WARNING = "warning: tools/bad.py was not loaded: RuntimeError: no key for\ufffdthe side service\n"


def kavo(*args, cwd=None):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, env=env,
                          cwd=cwd, stdin=subprocess.DEVNULL, timeout=120)


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "pipelines").mkdir(parents=True)
    (root / "tools").mkdir()
    (root / "project.yml").write_text("name: demo\n")
    (root / "tools" / "bad.py").write_text(
        "from kavo import tool\n\n\n@tool\ndef whisper(text: str) -> str:\n    return text\n\n\n"
        "raise RuntimeError('no key for\\nthe side service')\n")
    (root / "tools" / "good.py").write_text(
        "from kavo import tool\n\n\n@tool\ndef shout(text: str) -> str:\n    return text.upper()\n")
    (root / "pipelines" / "loud.yml").write_text(
        "name: loud\nsteps:\n  - id: s\n    tool: shout\n    args: {text: hi}\noutput: {step: s}\n")
    return root


@pytest.mark.parametrize("args, status, rest", [
    # The tools of the other files load, and the run succeeds.
    (["run", "loud"], 0, "kavo run: stream pipeline-loud-"),
    (["resume", "pipeline-loud-0", "--from-step", "s", "--dry-run"], 1, "error: no event store found"),
    (["serve", "nothing"], 1, "error: pipeline(s) not found: nothing. Available: loud\n"),
    (["mcp", "serve"], 0, "kavo mcp serve: ready"),
])
def test_each_command_that_imports_tools_warns_once_per_failed_file(project, args, status, rest):
    out = kavo(*args, "-d", project)
    assert out.returncode == status, out.stderr
    assert out.stderr.startswith(WARNING + rest), out.stderr
    assert out.stderr.count("warning:") == 1


def test_a_step_naming_a_tool_of_the_failed_file_is_refused_after_the_warning(project):
    (project / "pipelines" / "quiet.yml").write_text(
        "name: quiet\nsteps:\n  - id: s\n    tool: whisper\n    args: {text: hi}\n")
    out = kavo("run", "quiet", "-d", project)
    assert out.returncode == 1
    assert out.stderr.startswith(WARNING + "error: ")
    assert "whisper" in out.stderr.splitlines()[1]


def test_the_python_runtime_stays_silent(project):
    code = ("import kavo\n"
            "runtime = kavo.Runtime.for_project('.', approval='none')\n"
            "print(runtime.run_pipeline('loud', {}).final_output)\n")
    out = subprocess.run(["/usr/bin/python3", "-c", code], cwd=project, capture_output=True,
                         text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python")))
    assert (out.returncode, out.stdout.splitlines()[-1], out.stderr) == (0, "HI", "")
