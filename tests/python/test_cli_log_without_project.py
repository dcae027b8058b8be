"""The commands that only read the log (`runs`, `events`, `verify`) take the
store from project.yml and nothing else: a checkout without the project's
secrets reads fine, and none of its Python runs."""
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, SOURCE_DIR
from kavo import Event, EventStore

KAVO = str(BUILD_DIR / "kavo")
RUN = "pipeline-ask-6f1c2d3e-0000-4000-8000-000000000001"
MARKER_TOOL = """import pathlib
pathlib.Path(__file__).with_name("imported").write_text("ran")
"""


@pytest.fixture
def checkout(tmp_path):
    """examples/agent as someone sent it: a recorded run, and a tools/x.py that
    leaves a marker when it is imported."""
    root = tmp_path / "agent"
    shutil.copytree(SOURCE_DIR / "examples" / "agent", root)
    (root / "tools").mkdir(exist_ok=True)
    (root / "tools" / "x.py").write_text(MARKER_TOOL)
    (root / ".kavo").mkdir()
    store = EventStore(str(root / ".kavo" / "events.db"))
    store.append(Event(RUN, {"type": "PipelineRequested",
                             "data": {"pipeline": "ask", "inputs": {"question": "why"}}}, "engine"))
    store.append(Event(RUN, {"type": "PipelineCompleted",
                             "data": {"pipeline": "ask", "success": True, "final_output": "because",
                                      "error": None}}, "engine"))
    return root


@pytest.mark.parametrize("args, shows", [
    (["runs", "--raw"], RUN),
    (["runs"], "1 total"),
    (["events", "--raw"], "because"),
    (["events", "-s", RUN[:16]], f"Stream '{RUN}': 2 event(s)"),
    (["verify"], "All 1 stream(s) verified successfully."),
])
def test_reads_with_an_empty_environment_and_imports_nothing(checkout, args, shows):
    out = subprocess.run([KAVO, *args, "-d", str(checkout)], capture_output=True, text=True,
                         env={}, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    assert shows in out.stdout
    assert not (checkout / "tools" / "imported").exists()


@pytest.mark.parametrize("setting, env, outcome", [
    # The store's own placeholders are filled; one left unset is the load's error.
    ("store: sqlite:${env.LOG_DIR}/log.db\n", {"LOG_DIR": "elsewhere"}, 0),
    ("store: sqlite:${env.LOG_DIR}/log.db\n", {},
     "error: failed to load project: unresolved template variable `${env.LOG_DIR}` in "
     "{root}/project.yml\n"),
    ("store: [sqlite]\n", {},
     "error: failed to load project: invalid YAML in {root}/project.yml\n"),
])
def test_the_store_setting_keeps_its_own_templates(checkout, setting, env, outcome):
    with open(checkout / "project.yml", "a") as f:
        f.write(setting)
    (checkout / "elsewhere").mkdir()
    shutil.move(checkout / ".kavo" / "events.db", checkout / "elsewhere" / "log.db")
    out = subprocess.run([KAVO, "runs", "--raw", "-d", str(checkout)], capture_output=True,
                         text=True, env=env, timeout=60, cwd=checkout)
    if outcome == 0:
        assert (out.returncode, out.stderr) == (0, "")
        assert RUN in out.stdout
    else:
        assert out.returncode == 1
        assert out.stderr.startswith(outcome.replace("{root}", str(checkout)))


def test_a_resume_plan_needs_no_variable_of_the_model(checkout):
    out = subprocess.run([KAVO, "resume", RUN[:20], "--from-step", "answer", "--dry-run", "-d",
                          str(checkout)], capture_output=True, text=True, env={}, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    assert f"  parent:   {RUN}\n" in out.stdout
    # Running it does need them, and says which.
    out = subprocess.run([KAVO, "resume", RUN, "--from-step", "answer", "-d", str(checkout)],
                         capture_output=True, text=True, env={"KAVO_VENV_REEXEC": "1"}, timeout=60)
    assert out.returncode == 1
    assert "unresolved template variable `${env.OPENAI_BASE_URL}`" in out.stderr
