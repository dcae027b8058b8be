"""A run's inputs against its pipeline, the same way whichever door it comes through:
`kavo run`, an MCP `tools/call`, a request that `kavo serve` picks up and the Python
runtime. An input the pipeline does not declare is accepted and fills `${inputs.…}`; a
required input left out refuses the run before anything is recorded."""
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

# Reads an input it never declares, as the connectors' `message` often is.
LOOSE = """name: loose
steps:
  - id: say
    tool: execute_shell_command
    args: {command: "echo got ${inputs.k}"}
output: {step: say}
expose: {mcp: {}}
"""

MISSING = "missing required input 'mood' for pipeline 'greet'"

# (pipeline, inputs, error, final output)
CASES = [
    pytest.param("greet", {}, MISSING, None, id="missing"),
    pytest.param("greet", {"moood": "x"}, MISSING, None, id="misspelt-required"),
    pytest.param("greet", {"mood": "ok", "moood": "x"}, None, "hi ok", id="undeclared"),
    pytest.param("greet", {"mood": "ok"}, None, "hi ok", id="present"),
    pytest.param("loose", {"k": "v"}, None, "got v", id="none-declared"),
]


def environment():
    return {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text("name: demo\npolicy: {enabled: true, allow: ['echo *']}\n")
    (root / "pipelines" / "greet.yml").write_text(GREET)
    (root / "pipelines" / "loose.yml").write_text(LOOSE)
    return root


def started_runs(root):
    db = root / ".kavo" / "events.db"
    if not db.exists():
        return []
    with sqlite3.connect(db) as conn:
        return conn.execute("SELECT stream_id FROM events WHERE kind_tag = 'workflow_started'"
                            ).fetchall()


@pytest.mark.parametrize("pipeline, inputs, error, output", CASES)
def test_run(project, pipeline, inputs, error, output):
    flags = [a for key, value in inputs.items() for a in ("-i", f"{key}={value}")]
    out = subprocess.run([KAVO, "run", pipeline, "-d", str(project), *flags], capture_output=True,
                         text=True, env=environment(), timeout=GUARD)
    if error:
        # After the warnings of the test below, if any.
        assert (out.returncode, out.stderr.splitlines()[-1]) == (1, f"error: {error}")
        assert started_runs(project) == []
    else:
        assert out.returncode == 0, out.stderr
        assert out.stdout.endswith(f"Final output:\n{output}\n")


@pytest.mark.parametrize("pipeline, inputs, error, output", CASES)
def test_mcp_call(project, pipeline, inputs, error, output):
    proc = subprocess.Popen([KAVO, "mcp", "serve", "-d", str(project)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment())
    call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": pipeline, "arguments": inputs}}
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
        assert result == {"content": [{"type": "text", "text": output}], "isError": False}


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


@pytest.mark.parametrize("pipeline, inputs, error, output", CASES)
def test_serve_request(project, pipeline, inputs, error, output):
    (project / ".kavo").mkdir()
    store = EventStore(str(project / ".kavo" / "events.db"))
    server = subprocess.Popen([KAVO, "serve", "--all", "--poll-interval-ms", "20", "-d",
                               str(project)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=environment())
    try:
        while not server.stdout.readline().startswith("  press Ctrl+C"):
            assert server.poll() is None
        store.append(Event("outside-1", {"type": "PipelineRequested",
                                         "data": {"pipeline": pipeline, "inputs": inputs}}, "test"))
        done = completion(project, "outside-1")
    finally:
        server.kill()
        server.communicate()
    # The refusal is the run's recorded outcome, not a request dropped.
    if error:
        assert (done["success"], done["error"]) == (False, error)
        assert started_runs(project) == []
    else:
        assert (done["success"], done["final_output"]) == (True, output)


@pytest.mark.parametrize("pipeline, inputs, error, output", CASES)
def test_python_runtime(project, pipeline, inputs, error, output):
    from kavo import Runtime

    rt = Runtime.for_project(str(project))
    if error:
        with pytest.raises(RuntimeError) as raised:
            rt.run_pipeline(pipeline, inputs)
        assert str(raised.value) == f"pipeline run failed: {error}"
        assert rt.store().read_all(0, 100) == []
    else:
        assert rt.run_pipeline(pipeline, inputs).final_output == output


@pytest.mark.parametrize("pipeline, flags, warned, status", [
    pytest.param("greet", ["mood=ok", "moood=x", "=y"], ["", "moood"], 0, id="typo-and-empty-key"),
    pytest.param("greet", ["moood=x"], ["moood"], 1, id="before-the-missing-error"),
    pytest.param("greet", ["mood=ok", "style=s"], [], 0, id="all-declared"),
    pytest.param("loose", ["k=v"], [], 0, id="none-declared"),
])
def test_run_warns_of_each_undeclared_input_next_to_declared_ones(project, pipeline, flags,
                                                                  warned, status):
    args = [a for flag in flags for a in ("-i", flag)]
    out = subprocess.run([KAVO, "run", pipeline, "-d", str(project), *args], capture_output=True,
                         text=True, env=environment(), timeout=GUARD)
    assert out.returncode == status, out.stderr
    warnings = [line for line in out.stderr.splitlines() if line.startswith("warning:")]
    assert warnings == [f"warning: input '{key}' is not declared by pipeline 'greet' "
                        "(declared: mood, style)" for key in warned]


def test_a_connector_feeds_message_to_a_pipeline_that_does_not_declare_it(project):
    (project / "project.yml").write_text(
        "name: demo\npolicy: {enabled: true, allow: ['echo *']}\nconnectors:\n"
        "  - {type: file_read, name: notes, path: notes.txt, pipeline: echoer}\n")
    (project / "pipelines" / "echoer.yml").write_text(
        LOOSE.replace("loose", "echoer").replace("inputs.k", "inputs.message"))
    (project / "notes.txt").write_text("one\n")
    server = subprocess.Popen([KAVO, "serve", "echoer", "--poll-interval-ms", "20", "-d",
                               str(project)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=environment())
    try:
        while not server.stdout.readline().startswith("  press Ctrl+C"):
            assert server.poll() is None
        done = completion(project, "notes")
    finally:
        server.kill()
        server.communicate()
    assert (done["success"], done["final_output"]) == (True, "got one")
