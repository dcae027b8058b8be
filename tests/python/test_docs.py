"""The documents in docs/ as a user follows them.

Each document is one project: a YAML block, or a Python block, whose first line is
`# <path>` is written to that path of the project (a later block replaces the file);
any other Python block is run by the interpreter in the project folder, and every line
of a shell block is run in the project folder at the point where the block stands, with
`kavo` on PATH, a stand-in model endpoint in OPENAI_BASE_URL, and a home folder
holding the environment `scripts/install` makes by default. A document that names
`examples/` finds a copy of the source tree's examples in its project folder. Commands
that run until stopped (`kavo serve`, `kavo observe`, `kavo mcp serve`) are stopped
with SIGINT after a few seconds. Every command must succeed and print no error; where
the text says what a command shows, PROMISED checks it.

The documents of SOURCE_TREE are about the source folder itself: their commands run in
a view of it whose `build` is the build under test."""
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402

DOCS = SOURCE_DIR / "docs"
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)
LONG_RUNNING = ("kavo serve", "kavo observe", "kavo mcp serve")
# Documents without a project of their own.
NOT_PROJECTS = {"templates.md"}
# Documents whose commands run in the source folder.
SOURCE_TREE = {"testing.md"}
# (document, command): a pattern its standard output must match, as the text around
# the command says.
PROMISED = {
    ("agents.md", "kavo events -l 1000000 -k llm_call_completed"): r"(?m)^\s*#\d+\s+\S+ llm_call_completed ",
    ("getting-started.md", "kavo events -s pipeline-greet -d examples/hello"):
        r"(?m)^#1\s+\S+ pipeline_requested ",
    ("testing.md", "build/kavo-probe glob 'echo *' 'echo hello'"): r" match\n\Z",
    ("testing.md", "build/kavo_tests_bus "
                   "--gtest_filter='EventBusTest.FullQueueKeepsTheFirstEventsAndMissesTheRest'"):
        r"(?m)^\[  PASSED  \] 1 test\.$",
    ("python.md", "~/.local/share/kavo/venv/bin/python example.py"): r"(?m)^True hi from Python\n",
    ("store.md", "ls -A"): r"\Adata\npipelines\nproject\.yml\n\Z",
    ("store.md", "ls data"): r"\Alog\.db\n\Z",
    ("store.md", "kavo events -l 3"): r"\AEvent store: .*\n(.*\n)*#1\s+\S+ pipeline_requested ",
}
# (document, command): a pattern its standard error must match.
PROMISED_ON_STDERR = {
    ("pipelines.md", "kavo run weather -i sky=rainy -i wind=strong"):
        r"(?m)^warning: input 'wind' is not declared by pipeline 'weather' \(declared: sky\)$",
}
# The default environment of scripts/install, under the test's home folder.
INSTALLED_PYTHON = ".local/share/kavo/venv"


def documents():
    return sorted(p.name for p in DOCS.glob("*.md") if p.name not in NOT_PROJECTS)


def blocks(text):
    for match in BLOCK.finditer(text):
        yield match.group(1), match.group(2)


def commands(block):
    for line in block.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            yield line


def install_environment(home):
    """The virtual environment `scripts/install` makes (the system interpreter with
    its packages), holding this build's package; no PYTHONPATH is needed."""
    venv = home / INSTALLED_PYTHON
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, capture_output=True, timeout=120)
    (site,) = (venv / "lib").glob("python3*/site-packages")
    (site / "kavo_build.pth").write_text(f"{BUILD_DIR / 'python'}\n")


def environment(tmp_path, server, document_text):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "kavo").symlink_to(BUILD_DIR / "kavo")
    home = tmp_path / "home"
    home.mkdir()
    if INSTALLED_PYTHON in document_text:
        install_environment(home)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("OPENAI_", "KAVO_VENV")) and k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(PATH=f"{bin_dir}:{env.get('PATH', '/usr/bin:/bin')}", NO_COLOR="1", HOME=str(home),
               OPENAI_BASE_URL=server.base_url, OPENAI_MODEL="stand-in", OPENAI_API_KEY="k")
    return env


def source_tree_view(tmp_path):
    """The source folder as its documents' commands see it, with the build under test
    as `build`."""
    view = tmp_path / "source"
    view.mkdir()
    for entry in SOURCE_DIR.iterdir():
        if not entry.name.startswith("build"):
            (view / entry.name).symlink_to(entry)
    (view / "build").symlink_to(BUILD_DIR)
    return view


def source_tree_environment(env):
    """A nested pytest as a user starts it: no options of the run around it, no cache
    written into the source folder."""
    env = {k: v for k, v in env.items() if not k.startswith(("PYTEST_", "KAVO_BUILD_DIR"))}
    return dict(env, KAVO_BUILD_DIR=str(BUILD_DIR), PYTEST_ADDOPTS="-p no:cacheprovider")


def copy_examples(project):
    shutil.copytree(SOURCE_DIR / "examples", project / "examples",
                    ignore=shutil.ignore_patterns(".kavo", ".env"))


def run_command(line, project, env):
    if line.startswith(LONG_RUNNING):
        child = subprocess.Popen(["bash", "-c", line], cwd=project, env=env, text=True,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
        try:
            child.wait(timeout=4)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=30)
        return (0 if child.returncode in (0, 130, -signal.SIGINT) else child.returncode), out, err
    done = subprocess.run(["bash", "-c", line], cwd=project, env=env, text=True,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def test_every_document_has_examples():
    assert {"context.md", "agents.md", "pipelines.md", "tools.md", "connectors.md",
            "approvals.md", "store.md", "events.md", "testing.md"} <= set(documents())
    for name in documents():
        kinds = {kind for kind, _ in blocks((DOCS / name).read_text())}
        assert "sh" in kinds, f"{name} shows no command"


@pytest.mark.parametrize("name", documents())
def test_document_examples_run(name, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    text = (DOCS / name).read_text()
    promised = {line: pattern for (doc, line), pattern in PROMISED.items() if doc == name}
    promised_on_stderr = {line: pattern for (doc, line), pattern in PROMISED_ON_STDERR.items()
                          if doc == name}
    with FakeLlmServer(tmp_path) as server:
        env = environment(tmp_path, server, text)
        if name in SOURCE_TREE:
            project, env = source_tree_view(tmp_path), source_tree_environment(env)
        elif "examples/" in text:
            copy_examples(project)
        for kind, body in blocks(text):
            if kind == "yaml":
                first, _, rest = body.partition("\n")
                assert first.startswith("# "), f"{name}: a YAML block without its file path"
                path = project / first[2:].strip()
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(body)
            elif kind == "sh":
                for line in commands(body):
                    status, out, err = run_command(line, project, env)
                    assert status == 0, f"{name}: `{line}` exited {status}\n{out}\n{err}"
                    assert "error:" not in err, f"{name}: `{line}`\n{err}"
                    if line in promised:
                        assert re.search(promised.pop(line), out), f"{name}: `{line}` printed\n{out}"
                    if line in promised_on_stderr:
                        assert re.search(promised_on_stderr.pop(line), err), \
                            f"{name}: `{line}` printed on standard error\n{err}"
            elif kind == "python" and body.startswith("# "):
                path = project / body.partition("\n")[0][2:].strip()
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(body)
            elif kind == "python":
                done = subprocess.run([sys.executable, "-c", body], cwd=project, text=True,
                                      env=dict(env, PYTHONPATH=str(BUILD_DIR / "python")),
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                assert done.returncode == 0, f"{name}: Python example failed\n{done.stderr}"
    assert not promised and not promised_on_stderr, \
        f"{name} no longer runs {list(promised) + list(promised_on_stderr)}"
