"""Which events of a `kavo run` and of its fork carry a correlation id and a causation id,
read back from the log with sqlite3: every event of a run carries the run's own but its
shell's start and close, and only an ask step's request names a cause; a fork has an id of
its own, and only its copied answer names a cause."""
import sqlite3
import sys

from conftest import SOURCE_DIR
from test_cli_run import kavo

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402

PIPELINE = """name: p
steps:
  - id: q
    ask: "Which colour?"
  - id: think
    agent: a
    depends_on: [q]
    task: "paint it ${steps.q.output}"
  - id: say
    tool: execute_shell_command
    depends_on: [think]
    args: {command: "echo done"}
"""

SHELL_KINDS = {"shell_session_started", "shell_session_closed"}


def rows(root, after=0):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        return conn.execute(
            "SELECT id, event_id, stream_id, kind_tag, correlation_id, causation_id, data "
            "FROM events WHERE id > ? ORDER BY id", (after,)).fetchall()


def step_start(events, step):
    ids = [e[1] for e in events
           if e[3] == "workflow_node_started" and f'"node_id":"{step}"' in e[6]]
    assert len(ids) == 1, step
    return ids[0]


def check_ids(events, caused):
    """One correlation id on every event but the shell's; a cause only on `caused`, which
    names its step's start. The run's correlation id."""
    correlations = {e[4] for e in events if e[3] not in SHELL_KINDS}
    assert len(correlations) == 1 and None not in correlations, correlations
    assert {e[3] for e in events if e[4] is None} == SHELL_KINDS
    with_cause = [(e[3], e[5]) for e in events if e[5] is not None]
    assert with_cause == [(caused, step_start(events, "q"))]
    return correlations.pop()


def test_a_run_and_its_fork_carry_their_own_correlation_id_and_few_causes(tmp_path):
    root = tmp_path / "proj"
    for folder in ("agents", "pipelines"):
        (root / folder).mkdir(parents=True)
    (root / "pipelines" / "p.yml").write_text(PIPELINE)
    (root / "agents" / "a.yml").write_text(
        "name: a\ntools: [execute_shell_command, write_memory]\n")
    with FakeLlmServer(tmp_path / "fake") as server:
        server.script({"reply": {"tool_calls": [
            {"id": "c1", "name": "execute_shell_command", "arguments": {"command": "echo hi"}},
            {"id": "c2", "name": "write_memory", "arguments": {"key": "k", "content": "v"}}]}},
            {"reply": {"text": "painted"}})
        (root / "project.yml").write_text(
            "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *']\n"
            f"llm: {{provider: openai, model: m, base_url: '{server.base_url}'}}\n")
        out = kavo("run", "p", "-d", root, input="blue\n")
    assert out.returncode == 0, out.stderr
    run = rows(root)
    kinds = {e[3] for e in run}
    assert {"llm_call_completed", "tool_call_completed", "intention_evaluated",
            "memory_written", "reasoning_answered", "pipeline_completed"} <= kinds
    assert SHELL_KINDS <= kinds
    parent = check_ids(run, "reasoning_requested")

    stream = run[0][2]
    out = kavo("resume", stream, "--from-step", "say", "-d", root)
    assert out.returncode == 0, out.stderr
    fork = rows(root, after=run[-1][0])
    forked = check_ids(fork, "reasoning_answered")
    assert forked != parent
    resumed, = [e[6] for e in fork if e[3] == "resume_forked"]
    assert f'"parent_correlation_id":"{parent}"' in resumed
