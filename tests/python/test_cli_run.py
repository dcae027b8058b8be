"""`kavo run` as a user runs it: the launcher in the build folder, a project made per test,
the log read back with sqlite3."""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402

KAVO = str(BUILD_DIR / "kavo")

SAY = """name: say
description: print a line
parameters: {type: object, properties: {text: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'echo ${args.text}'}
"""
FAIL = """name: fail
description: always fails
parameters: {type: object}
requires_approval: false
implementation: {kind: shell, command_template: 'false'}
"""
PIPELINE_P = """name: p
description: two steps
inputs: [{name: topic}]
steps:
  - id: s1
    tool: say
    args: {text: "one ${inputs.topic}"}
  - id: s2
    tool: say
    depends_on: [s1]
    args: {text: "two ${steps.s1.output}"}
output: {step: s2}
"""
PIPELINE_F = """name: f
steps:
  - id: boom
    tool: fail
  - id: after
    tool: say
    depends_on: [boom]
    args: {text: never}
"""


def kavo(*args, cwd=None, env=None, input=None):
    full_env = dict(os.environ, **(env or {}))
    full_env.pop("KAVO_VENV_REEXEC", None)
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, cwd=cwd,
                          env=full_env, input=input, timeout=120)


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *', 'false']\n")
    (root / "tools" / "say.yml").write_text(SAY)
    (root / "tools" / "fail.yml").write_text(FAIL)
    (root / "pipelines" / "p.yml").write_text(PIPELINE_P)
    (root / "pipelines" / "f.yml").write_text(PIPELINE_F)
    return root


def events_of(root, kind_tag=None):
    db = root / ".kavo" / "events.db"
    if not db.exists():
        return []
    with sqlite3.connect(db) as conn:
        rows = conn.execute("SELECT kind_tag, data FROM events ORDER BY id").fetchall()
    return [json.loads(data) for tag, data in rows if kind_tag in (None, tag)]


P_REPORT = """
Pipeline: p
  two steps

  Execution plan: 2 steps, 2 levels

  Level 1: s1
    [s1] done (1 iterations)

  Level 2: s2
    [s2] done (1 iterations)

---
Pipeline completed successfully.

Final output:
two one x
"""


def test_successful_run_prints_the_whole_report(project):
    out = kavo("run", "p", "-d", project, "-i", "topic=x")
    assert out.returncode == 0, out.stderr
    assert out.stdout == P_REPORT
    done_stream, = {e["stream_id"] for e in events_of(project, "pipeline_completed")}
    assert out.stderr == f"kavo run: stream {done_stream}\n"
    done, = events_of(project, "pipeline_completed")
    assert done["kind"]["data"]["success"] is True
    assert done["kind"]["data"]["final_output"] == "two one x"


@pytest.mark.parametrize("given, inputs", [
    (["topic=a=b"], {"topic": "a=b"}),
    (["topic="], {"topic": ""}),
    (["topic=1", "topic=2"], {"topic": "2"}),
    ([], {}),
])
def test_inputs_split_at_the_first_equals_sign(project, given, inputs):
    args = [a for g in given for a in ("-i", g)]
    out = kavo("run", "p", "-d", project, *args)
    assert out.returncode == 0, out.stderr
    requested, = events_of(project, "pipeline_requested")
    assert requested["kind"]["data"]["inputs"] == inputs


def test_an_empty_key_is_an_input_the_pipeline_does_not_declare(project):
    out = kavo("run", "p", "-d", project, "-i", "topic=t", "-i", "=x")
    assert out.returncode == 0, out.stderr
    assert out.stderr.startswith(
        "warning: input '' is not declared by pipeline 'p' (declared: topic)\n")
    requested, = events_of(project, "pipeline_requested")
    assert requested["kind"]["data"]["inputs"] == {"topic": "t", "": "x"}


def test_input_without_equals_fails_after_the_header_and_writes_nothing(project):
    out = kavo("run", "p", "-d", project, "-i", "topic=x", "-i", "oops")
    assert out.returncode == 1
    assert out.stdout == "\nPipeline: p\n  two steps\n\n"
    assert out.stderr == "error: invalid input 'oops': expected KEY=VALUE format\n"
    assert not (project / ".kavo").exists()


@pytest.mark.parametrize("args, error", [
    (["run", "P"], "error: pipeline 'P' not found. Available: f, p\n"),
    (["run", "p", "--approval", "webhook"],
     "error: webhook approval requires the 'webhook' feature. Rebuild with --features webhook\n"),
    (["run", "p", "--approval", "Terminal"],
     "error: unknown approval mode 'Terminal'. Expected 'terminal' or 'webhook' (or remove "
     "--approval to use project.yml::approvals)\n"),
])
def test_command_errors(project, args, error):
    out = kavo(*args, "-d", project)
    assert (out.returncode, out.stderr) == (1, error)
    assert "---" not in out.stdout


def test_missing_project_names_the_folder(tmp_path):
    out = kavo("run", "p", "-d", tmp_path)
    assert out.returncode == 1
    assert out.stderr == f"error: no project.yml found in {tmp_path}. Run `kavo init` first.\n"
    assert out.stdout == ""


def test_aborted_run_prints_no_report(project):
    out = kavo("run", "f", "-d", project)
    assert out.returncode == 1
    assert "---" not in out.stdout
    done, = events_of(project, "pipeline_completed")
    assert done["kind"]["data"]["success"] is False
    # The failed run is the one most worth opening: its id comes before the error.
    assert out.stderr.startswith(f"kavo run: stream {done['stream_id']}\n"
                                 "error: deterministic tool step 'boom' failed: ")


NODE = shutil.which("node")
MCP_PEER = SOURCE_DIR / "tests" / "mcp" / "test_server.mjs"
needs_mcp_peers = pytest.mark.skipif(
    NODE is None or not (SOURCE_DIR / "tests" / "mcp" / "node_modules").exists(),
    reason="the MCP test peers are not installed (scripts/setup installs them)")


def processes_holding(marker):
    """Ids of running processes whose command line holds `marker`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


@needs_mcp_peers
@pytest.mark.parametrize("pipeline, status", [("p", 0), ("f", 1)])
def test_mcp_servers_are_stopped_whatever_the_outcome(project, pipeline, status):
    marker = f"--extra-tool marker-{project.name}-{os.getpid()}"
    server = {"name": "peer", "command": [NODE, str(MCP_PEER), *marker.split()]}
    with open(project / "project.yml", "a") as f:
        f.write("mcp_servers:\n  - " + json.dumps(server) + "\n")
    out = kavo("run", pipeline, "-d", project)
    assert out.returncode == status, out.stderr
    assert ("---" in out.stdout) == (status == 0)
    assert processes_holding(marker.split()[1]) == []
    stops = [e["kind"]["data"] for e in events_of(project, "mcp_server_disconnected")]
    assert [s["server"] for s in stops] == ["peer"]


def test_final_output_controls_reach_the_terminal_replaced(project):
    out = kavo("run", "p", "-d", project, "-i", "topic=\x1b[2J\x07bell\tTAB")
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith("Final output:\ntwo one \ufffd[2J\ufffdbell\tTAB\n")
    done, = events_of(project, "pipeline_completed")
    assert "\x1b[2J" in done["kind"]["data"]["final_output"]


def test_completed_run_with_a_failed_step_ends_with_status_1_after_its_report(project, tmp_path):
    with FakeLlmServer(tmp_path / "fake") as server:
        # One iteration spent on a tool call: the step ends without an answer and fails.
        server.script({"reply": {"tool_calls": [
            {"id": "c1", "name": "say", "arguments": {"text": "hm"}}]}})
        (project / "agents").mkdir()
        (project / "agents" / "a.yml").write_text("name: a\nmax_iterations: 1\ntools: [say]\n")
        with open(project / "project.yml", "a") as f:
            f.write(f"llm: {{provider: openai, model: m, base_url: '{server.base_url}'}}\n")
        (project / "pipelines" / "g.yml").write_text(
            "name: g\nsteps:\n  - id: s1\n    tool: say\n    args: {text: first}\n"
            "  - id: think\n    agent: a\n    task: go\n    depends_on: [s1]\n"
            "output: {step: think}\n")
        out = kavo("run", "g", "-d", project)
    assert out.returncode == 1
    assert "    [think] FAILED" in out.stdout
    assert out.stdout.endswith("---\nPipeline completed with errors.\n\nFinal output:\n"
                               "[max iterations (1) reached without final answer]\n")
    done_stream, = {e["stream_id"] for e in events_of(project, "pipeline_completed")}
    assert out.stderr == f"kavo run: stream {done_stream}\nerror: pipeline had failing steps\n"


def test_every_agent_step_asks_for_the_project_s_model(project, tmp_path):
    """One provider serves every agent step: an agent's own `model` is read, but each
    request asks for `llm.model`."""
    with FakeLlmServer(tmp_path / "fake") as server:
        (project / "agents").mkdir()
        (project / "agents" / "a.yml").write_text("name: a\nmodel: own-model\n")
        (project / "agents" / "b.yml").write_text("name: b\n")
        with open(project / "project.yml", "a") as f:
            f.write(f"llm: {{provider: openai, model: base-model, base_url: '{server.base_url}'}}\n")
        (project / "pipelines" / "m.yml").write_text(
            "name: m\nsteps:\n  - id: s1\n    agent: a\n    task: one\n"
            "  - id: s2\n    agent: b\n    task: two\n")
        out = kavo("run", "m", "-d", project)
        asked = [json.loads(r["body"])["model"] for r in server.requests()]
    assert out.returncode == 0, out.stderr
    assert asked == ["base-model", "base-model"]


UNANSWERED_ASK_FEEDS = """name: a
steps:
  - id: q
    ask: "Which colour?"
  - id: s
    tool: say
    depends_on: [q]
    args: {text: "got ${steps.q.output}"}
output: {step: s}
"""
UNANSWERED_ASK_GATES = """name: a
steps:
  - id: q
    ask: "Deploy?"
  - id: s
    tool: say
    depends_on: [q]
    when: "${steps.q.output} == yes"
    args: {text: deploying}
"""
# The failing step ends first; the one beside it is still running then.
FAILED_TOOL_BESIDE = """name: a
steps:
  - id: boom
    tool: fail
  - id: slow
    tool: execute_shell_command
    args: {command: "sleep 0.5; touch beside.txt"}
  - id: later
    tool: say
    depends_on: [boom, slow]
    args: {text: never}
"""


@pytest.mark.parametrize("pipeline, ran, final, error", [
    (UNANSWERED_ASK_FEEDS, ["q", "s"], "got [ask failed] no answer (stdin closed)",
     "error: pipeline had failing steps\n"),
    (UNANSWERED_ASK_GATES, ["q"], None, "error: pipeline had failing steps\n"),
    (FAILED_TOOL_BESIDE, ["boom", "slow"], None,
     "error: deterministic tool step 'boom' failed: [tool error] exit code 1\n"),
], ids=["ask-feeds-the-next-step", "when-gates-on-the-answer", "tool-ends-after-its-level"])
def test_a_failed_step_s_followers(project, pipeline, ran, final, error):
    """A failed ask step's output still feeds the steps after it, which run unless a
    `when:` says otherwise; a failed tool step lets its level finish and starts no later
    level. Standard input is closed, so the ask gets no answer."""
    (project / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *', 'false', 'sleep *', "
        "'touch *']\n")
    (project / "pipelines" / "a.yml").write_text(pipeline)
    out = kavo("run", "a", "-d", project, input="", cwd=project)
    assert out.returncode == 1
    assert out.stderr.split("\n", 1)[1].startswith(error), out.stderr
    started = [e["kind"]["data"]["node_id"] for e in events_of(project, "workflow_node_started")]
    assert sorted(started) == ran
    done, = events_of(project, "pipeline_completed")
    assert done["kind"]["data"]["success"] is False
    assert done["kind"]["data"]["final_output"] == final
    assert (project / "beside.txt").exists() == ("slow" in ran)


GATED_THEN_ASK = """name: g
steps:
  - id: gate
    tool: execute_shell_command
    args: {command: "touch approved.txt"}
  - id: q
    depends_on: [gate]
    ask: "Which colour?"
output: {step: q}
"""


@pytest.mark.parametrize("typed, approved, status, final", [
    ("y\nblue\n", True, 0, "blue"),
    ("n\nblue\n", False, 1, None),
])
def test_a_gated_call_and_an_ask_step_are_answered_on_standard_input(
        project, typed, approved, status, final):
    (project / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *']\n"
        "  require_approval: ['touch *']\n")
    (project / "pipelines" / "g.yml").write_text(GATED_THEN_ASK)
    out = kavo("run", "g", "-d", project, input=typed, cwd=project)
    assert out.stdout.count("--- approval required") == 1
    assert "approve? [y/N]: " in out.stdout
    assert (project / "approved.txt").exists() == approved
    assert out.returncode == status, out.stderr
    if final is None:
        assert "Which colour?" not in out.stdout
    else:
        assert "  Which colour?\n  answer> " in out.stdout
        assert out.stdout.endswith("Final output:\n" + final + "\n")
        done, = events_of(project, "pipeline_completed")
        assert done["kind"]["data"]["final_output"] == final


def test_approval_terminal_replaces_the_default_channel_not_a_pipelines_own(project):
    from test_cli_mcp_tasks import poll
    (project / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  require_approval: ['touch *']\n"
        "approvals: [{type: terminal, name: desk}]\ndefault_approval_channel: desk\n")
    (project / "pipelines" / "g.yml").write_text(GATED_THEN_ASK)
    (project / "pipelines" / "own.yml").write_text(
        GATED_THEN_ASK.replace("name: g\n", "name: own\napproval_channel: desk\n"))
    # The project's default gives way: the terminal asks.
    out = kavo("run", "g", "--approval", "terminal", "-d", project, input="y\nblue\n", cwd=project)
    assert out.stdout.count("--- approval required") == 1
    assert out.returncode == 0, out.stderr
    (project / "approved.txt").unlink()
    # A pipeline's own channel stays, and that command does not run it: the
    # request waits, unasked, until the run is stopped.
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    run = subprocess.Popen([KAVO, "run", "own", "--approval", "terminal", "-d", str(project)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=env, cwd=project, start_new_session=True)
    try:
        poll(lambda: len(events_of(project, "approval_requested")) == 2, 60)
    finally:
        os.killpg(run.pid, signal.SIGINT)
        stdout, _ = run.communicate(timeout=60)
    first, second = events_of(project, "approval_requested")
    assert (first["kind"]["data"]["channel"], second["kind"]["data"]["channel"]) == ("terminal", "desk")
    assert "approval required" not in stdout
    assert not (project / "approved.txt").exists()


QUOTED_TEXT = """name: q
steps:
  - id: say
    tool: say
    args: {text: "Bonjour\\u00a0: ça va\\u00a0?\\rau revoir\\u2028"}
output: {step: say}
"""
HERE_DOCUMENT = """name: h
steps:
  - id: h
    tool: execute_shell_command
    args: {command: "echo <<EOF"}
"""


def test_blanks_inside_quotes_run_unattended_and_an_open_here_document_asks(project):
    (project / "pipelines" / "q.yml").write_text(QUOTED_TEXT)
    (project / "pipelines" / "h.yml").write_text(HERE_DOCUMENT)
    # The declarative tool quotes its argument: no-break spaces, CR and U+2028 are its text.
    out = kavo("run", "q", "-d", project, input="")
    assert out.returncode == 0, out.stderr
    assert "approval required" not in out.stdout
    done, = events_of(project, "pipeline_completed")
    assert done["kind"]["data"]["final_output"] == "Bonjour\u00a0: ça va\u00a0?\rau revoir"
    # The here-document never ends, so it would read whatever follows the command.
    out = kavo("run", "h", "-d", project, input="n\n")
    assert out.stdout.count("--- approval required") == 1
    assert "Shell command requires approval: echo <<EOF" in out.stdout
    assert out.returncode == 1
