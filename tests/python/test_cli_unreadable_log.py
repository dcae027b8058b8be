"""A log or project file this user may not reach is said as such, with the
system's reason, and never taken for a missing one. The tests run as root,
whom no permission bit stops, so kavo runs here as the user nobody."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import BUILD_DIR

NOBODY = 65534
MISSING_LOG = "error: no event store found at {db}. Run a pipeline first or check --dir.\n"


def install_kavo(root):
    """A `kavo` in `root` that runs from a copy of the built package there: the
    build folder may lie under a home that other users may not enter (a CI
    clone in /root, say). Hard links where the file system allows them."""
    package = root / "python" / "kavo"
    package.mkdir(parents=True)
    for item in (BUILD_DIR / "python" / "kavo").iterdir():
        if not item.is_file():
            continue
        # A link shares the build's modes: only a file all may read is linked.
        try:
            if item.stat().st_mode & 0o004 == 0:
                raise OSError("closed to other users")
            os.link(item, package / item.name)
        except OSError:
            shutil.copy2(item, package / item.name)
            (package / item.name).chmod(0o755)
    for folder in (root / "python", package):
        folder.chmod(0o755)
    launcher = root / "kavo"
    launcher.write_text("#!/usr/bin/python3\nimport sys\n"
                        f"sys.path.insert(0, {str(root / 'python')!r})\n"
                        "from kavo.cli import main\nmain()\n")
    launcher.chmod(0o755)


@pytest.fixture
def place():
    """A folder every user may enter, holding kavo and a project whose log
    holds one run."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run kavo as the user nobody")
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv (util-linux) is not installed: kavo cannot run as the user nobody")
    root = Path(tempfile.mkdtemp(prefix="kavo-unreadable-"))
    root.chmod(0o755)
    install_kavo(root)
    reach = kavo(root, "--version")
    assert reach.returncode == 0, f"kavo cannot run as the user nobody: {reach.stderr}"
    project = root / "proj"
    (project / "pipelines").mkdir(parents=True)
    (project / "project.yml").write_text("name: demo\npolicy: {enabled: true, allow: ['echo *']}\n")
    (project / "pipelines" / "p.yml").write_text(
        "name: p\nsteps:\n  - id: s\n    tool: execute_shell_command\n"
        "    args: {command: \"echo one\"}\n")
    made = kavo(root, "run", "p", "-d", project, as_nobody=False)
    assert made.returncode == 0, made.stderr
    yield root
    # Folders only: the package's files may be links to the build's own.
    for folder, _, _ in os.walk(root):
        os.chmod(folder, 0o755)
    shutil.rmtree(root)


def kavo(root, *args, as_nobody=True):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    return subprocess.run([*(nobody if as_nobody else []), str(root / "kavo"), *map(str, args)],
                          capture_output=True, text=True, env=env, cwd=root, timeout=120,
                          stdin=subprocess.DEVNULL)


def first_run(root):
    out = kavo(root, "runs", "--raw", "-d", root / "proj", as_nobody=False)
    assert out.returncode == 0, out.stderr
    return out.stdout.split('"run_id":"')[1].split('"')[0]


# The log's folder kavo makes for its owner alone (0700), or a log file only
# its owner may read: every command that reads or writes the log names it.
@pytest.mark.parametrize("blocked", ["folder", "file"])
def test_a_log_this_user_may_not_read_is_named_with_the_reason(place, blocked):
    project = place / "proj"
    db = project / ".kavo" / "events.db"
    assert (db.parent.stat().st_mode & 0o777) == 0o700
    if blocked == "file":
        db.parent.chmod(0o755)
        db.chmod(0o600)
    run_id = first_run(place)
    refused = f"error: failed to open event store: {db}: Permission denied\n"
    for command in (["events"], ["events", "--raw"], ["runs"], ["verify"], ["observe"],
                    ["resume", run_id, "--from-step", "s", "--dry-run"], ["run", "p"], ["serve", "p"],
                    ["mcp", "serve", "--expose-observability"]):
        out = kavo(place, *command, "-d", project)
        assert (out.returncode, out.stderr) == (1, refused), command
    # What was there stays there; a log truly missing keeps its own text.
    assert kavo(place, "events", "-d", project, as_nobody=False).returncode == 0
    db.unlink()
    db.parent.chmod(0o777)
    out = kavo(place, "events", "-d", project)
    assert (out.returncode, out.stderr) == (1, MISSING_LOG.format(db=db))


# A project folder this user may not enter holds a project.yml all the same:
# the command says why it cannot be read, as for a project.yml only its owner
# may read, never that there is none.
@pytest.mark.parametrize("blocked", ["folder", "file"])
def test_a_project_file_this_user_may_not_read_is_not_called_missing(place, blocked):
    project = place / "proj"
    if blocked == "folder":
        project.chmod(0o700)
    else:
        (project / "project.yml").chmod(0o600)
    refused = (f"error: failed to load project: failed to read config file: {project}/project.yml\n"
               "Permission denied\n")
    for command in (["run", "p"], ["events"], ["runs"]):
        out = kavo(place, *command, "-d", project)
        assert (out.returncode, out.stdout, out.stderr) == (1, "", refused), command


# Python's Runtime tells the same apart: a project folder this user may not
# enter is no missing project.
def test_python_does_not_call_an_unreachable_project_missing(place):
    project = place / "proj"
    project.chmod(0o700)
    script = "import sys\nfrom kavo import Runtime\nRuntime.for_project(sys.argv[1])\n"
    out = subprocess.run(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
         "/usr/bin/python3", "-c", script, str(project)],
        capture_output=True, text=True, cwd=place, timeout=120, stdin=subprocess.DEVNULL,
        env=dict(os.environ, PYTHONPATH=str(place / "python")))
    assert out.returncode == 1
    assert out.stderr.rstrip().endswith(
        f"RuntimeError: failed to load project: failed to read config file: {project}/project.yml"
    ), out.stderr
