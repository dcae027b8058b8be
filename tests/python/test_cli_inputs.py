"""A run's inputs are checked against its pipeline before the run starts, the same
way whichever door it comes through: `kavo run`, an MCP `tools/call` and a
request that `kavo serve` picks up."""
import json
import os
import sqlite3
import subprocess
import time

import pytest

from conftest import BUILD_DIR
from kavo import Event, EventStore

KAVO = str(BUILD_DIR / "kavo")
GUARD = 60  # seconds: a hang guard, never a timing expectation

GREET = """name: greet
inputs:
  - {name: mood, required: true}
  - {name: style}
steps:
  - id: say
    tool: execute_shell_command
    args: {command: "echo hi ${inputs.mood}"}
output: {step: say}
expose: {mcp: {}}
"""

MISSING = "missing required input 'mood' for pipeline 'greet'"
UNKNOWN = "unknown input 'moood' for pipeline 'greet'. Declared inputs: mood, style"

CASES = [
    pytest.param({}, MISSING, id="missing"),
    pytest.param({"mood": "ok", "moood": "x"}, UNKNOWN, id="unknown"),
    pytest.param({"mood": "ok"}, None, id="present"),
]


def environment():
    return {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text("name: demo\npolicy: {enabled: true, allow: ['echo *']}\n")
    (root / "pipelines" / "greet.yml").write_text(GREET)
    return root


def started_runs(root):
    db = root / ".kavo" / "events.db"
    if not db.exists():
        return []
    with sqlite3.connect(db) as conn:
        return conn.execute("SELECT stream_id FROM events WHERE kind_tag = 'workflow_started'"
                            ).fetchall()


@pytest.mark.parametrize("inputs, error", CASES)
def test_run(project, inputs, error):
    flags = [a for key, value in inputs.items() for a in ("-i", f"{key}={value}")]
    out = subprocess.run([KAVO, "run", "greet", "-d", str(project), *flags], capture_output=True,
                         text=True, env=environment(), timeout=GUARD)
    if error:
        assert (out.returncode, out.stderr) == (1, f"error: {error}\n")
        assert started_runs(project) == []
    else:
        assert out.returncode == 0, out.stderr
        assert out.stdout.endswith("Final output:\nhi ok\n")


@pytest.mark.parametrize("inputs, error", CASES)
def test_mcp_call(project, inputs, error):
    proc = subprocess.Popen([KAVO, "mcp", "serve", "-d", str(project)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment())
    call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "greet", "arguments": inputs}}
    try:
        proc.stdin.write(json.dumps(call).encode() + b"\n")
        proc.stdin.flush()
        answer = json.loads(proc.stdout.readline())
    finally:
        proc.stdin.close()
        proc.wait(timeout=GUARD)
    result = answer["result"]
    if error:
        assert result == {"content": [{"type": "text", "text": f"pipeline failed: {error}"}],
                          "isError": True}
        assert started_runs(project) == []
    else:
        assert result == {"content": [{"type": "text", "text": "hi ok"}], "isError": False}


def completion(root, stream):
    deadline = time.monotonic() + GUARD
    while time.monotonic() < deadline:
        with sqlite3.connect(root / ".kavo" / "events.db") as conn:
            rows = conn.execute("SELECT data FROM events WHERE stream_id = ? "
                                "AND kind_tag = 'pipeline_completed'", (stream,)).fetchall()
        if rows:
            return json.loads(rows[0][0])["kind"]["data"]
        time.sleep(0.05)
    raise AssertionError(f"no PipelineCompleted on {stream}")


@pytest.mark.parametrize("inputs, error", CASES)
def test_serve_request(project, inputs, error):
    (project / ".kavo").mkdir()
    store = EventStore(str(project / ".kavo" / "events.db"))
    server = subprocess.Popen([KAVO, "serve", "greet", "--poll-interval-ms", "20", "-d",
                               str(project)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=environment())
    try:
        while not server.stdout.readline().startswith("  press Ctrl+C"):
            assert server.poll() is None
        store.append(Event("outside-1", {"type": "PipelineRequested",
                                         "data": {"pipeline": "greet", "inputs": inputs}}, "test"))
        done = completion(project, "outside-1")
    finally:
        server.kill()
        server.communicate()
    # The refusal is the run's recorded outcome, not a request dropped.
    if error:
        assert (done["success"], done["error"]) == (False, error)
        assert started_runs(project) == []
    else:
        assert (done["success"], done["final_output"]) == (True, "hi ok")


@pytest.mark.parametrize("inputs, error", CASES)
def test_python_runtime(project, inputs, error):
    from kavo import Runtime

    rt = Runtime.for_project(str(project))
    if error:
        with pytest.raises(RuntimeError) as raised:
            rt.run_pipeline("greet", inputs)
        assert str(raised.value) == f"pipeline run failed: {error}"
        assert rt.store().read_all(0, 100) == []
    else:
        assert rt.run_pipeline("greet", inputs).final_output == "hi ok"
