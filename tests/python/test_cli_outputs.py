"""Local outputs under `kavo run`: what they write, the outcome events they record, and
the events still queued when the run ends."""
import json
import os
import sqlite3
import subprocess

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")

SAY = """name: say
description: print a line
parameters: {type: object, properties: {text: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'echo ${args.text}'}
"""
PIPELINE = """name: p
inputs: [{name: topic}]
steps:
  - id: s1
    tool: say
    args: {text: "one ${inputs.topic}"}
output: {step: s1}
"""


def kavo(*args):
    env = dict(os.environ)
    env.pop("KAVO_VENV_REEXEC", None)
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, env=env, timeout=120)


def make_project(tmp_path, outputs, allow="'echo *'"):
    root = tmp_path / "proj"
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text(
        f"name: demo\npolicy:\n  enabled: true\n  allow: [{allow}]\noutputs:\n" + outputs)
    (root / "tools" / "say.yml").write_text(SAY)
    (root / "pipelines" / "p.yml").write_text(PIPELINE)
    return root


def stored(root):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        rows = conn.execute("SELECT kind_tag, source, data FROM events ORDER BY id").fetchall()
    return [(tag, source, json.loads(data)) for tag, source, data in rows]


def test_an_output_never_hears_its_own_outcomes(tmp_path):
    root = make_project(tmp_path, """
  - type: file_append
    name: journal
    path: journal.log
    template: '{{ event.kind }}'
""")
    result = kavo("run", "p", "-i", "topic=x", "--dir", root)
    assert result.returncode == 0, result.stderr
    events = stored(root)
    run_kinds = [tag for tag, _, _ in events if not tag.startswith("outbound_")]
    lines = (root / "journal.log").read_text().splitlines()
    assert sorted(lines) == sorted(run_kinds)
    assert "pipeline_completed" in lines
    dispatched = [data for tag, source, data in events if tag == "outbound_dispatched"]
    assert len(dispatched) == len(lines)
    assert all(d["kind"]["data"]["sink"] == "journal" and d["kind"]["data"]["sink_type"] == "file_append" for d in dispatched)


def test_an_output_on_outcome_kinds_hears_another_outputs_delivery(tmp_path):
    # The reporter is stopped after the journal, so it still takes what the
    # journal recorded last.
    root = make_project(tmp_path, """
  - type: file_append
    name: journal
    path: journal.log
    on: [WorkflowStarted]
    template: '{{ event.kind }}'
  - type: file_append
    name: reporter
    path: report.log
    on: [OutboundDispatched, OutboundFailed]
    template: '{{ event.kind }} {{ event.sink }} {{ event.triggered_by }}'
""")
    result = kavo("run", "p", "-i", "topic=x", "--dir", root)
    assert result.returncode == 0, result.stderr
    assert (root / "journal.log").read_text() == "workflow_started\n"
    assert (root / "report.log").read_text() == "outbound_dispatched journal workflow_started\n"
    outcomes = [(source, data["kind"]["data"]["triggered_by"]) for tag, source, data in stored(root)
                if tag.startswith("outbound_")]
    assert sorted(outcomes) == [("journal", "workflow_started"), ("reporter", "outbound_dispatched")]


@pytest.mark.parametrize("on", ["", "\n    on: [OutboundDispatched, OutboundFailed, WorkflowCompleted]"])
def test_outputs_hearing_each_other_write_a_bounded_number_of_lines(tmp_path, on):
    outputs = "".join(f"""
  - type: file_append
    name: {name}
    path: {name}.log
    template: '{{{{ event.kind }}}}'{on}""" for name in ("left", "right"))
    root = make_project(tmp_path, outputs + "\n")
    result = kavo("run", "p", "-i", "topic=x", "--dir", root)
    assert result.returncode == 0, result.stderr
    events = stored(root)
    heard = [tag for tag, _, _ in events if not tag.startswith("outbound_")]
    if on:
        heard = ["workflow_completed"]
    for name in ("left", "right"):
        lines = (root / f"{name}.log").read_text().splitlines()
        # Each event it hears, and at most one delivery of each by the other output.
        assert sorted(line for line in lines if not line.startswith("outbound_")) == sorted(heard)
        assert len(lines) <= 2 * len(heard)
    # A delivery of each heard event by each output, and at most one of each
    # such delivery by the other output; nothing answers a delivery of a delivery.
    assert len([tag for tag, _, _ in events if tag.startswith("outbound_")]) <= 4 * len(heard)


def test_every_run_gets_its_last_event_written(tmp_path):
    root = make_project(tmp_path, """
  - type: file_append
    path: done.log
    on: [PipelineCompleted]
    template: '{{ event.pipeline }} {{ event.success }}'
""")
    for i in range(30):
        result = kavo("run", "p", "-i", f"topic={i}", "--dir", root)
        assert result.returncode == 0, result.stderr
    assert (root / "done.log").read_text() == "p true\n" * 30


def test_a_missing_directory_fails_each_append_with_the_path(tmp_path):
    root = make_project(tmp_path, """
  - type: file_append
    path: missing/out.log
    on: [PipelineCompleted]
    template: x
""")
    result = kavo("run", "p", "-i", "topic=x", "--dir", root)
    assert result.returncode == 0, result.stderr
    [failed] = [data for tag, _, data in stored(root) if tag == "outbound_failed"]
    assert failed["kind"]["data"]["reason"] == f"open {root}/missing/out.log: No such file or directory"
    assert failed["kind"]["data"]["triggered_by"] == "pipeline_completed"


def test_a_bad_template_fails_the_run_before_it_starts(tmp_path):
    root = make_project(tmp_path, """
  - type: stdout
    template: '{{ event.content | nosuch }}'
""")
    result = kavo("run", "p", "-i", "topic=x", "--dir", root)
    assert result.returncode == 1
    assert ("outputs: invalid config for 'stdout' (type 'stdout'): template: unknown filter (line 1, column 20)"
            in result.stderr)


def test_every_run_posts_its_completion(tmp_path):
    import sys
    from conftest import SOURCE_DIR
    sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
    from fake_llm_server import FakeLlmServer

    with FakeLlmServer(tmp_path / "stub") as server:
        server.script(*[{"status": 200}] * 20)
        root = make_project(tmp_path, f"""
  - type: http_post
    url: 'http://127.0.0.1:{server.port}/done/{{{{ event.pipeline | urlencode }}}}'
    on: [PipelineCompleted]
    headers: {{Content-Type: application/json}}
    body_template: '{{{{ event | tojson }}}}'
""")
        for i in range(20):
            result = kavo("run", "p", "-i", f"topic={i}", "--dir", root)
            assert result.returncode == 0, result.stderr
        requests = server.requests()
    assert len(requests) == 20
    assert {r["path"] for r in requests} == {"/done/p"}
    assert all(json.loads(r["body"])["kind"] == "pipeline_completed" for r in requests)
    dispatched = [data for tag, _, data in stored(root) if tag == "outbound_dispatched"]
    assert len(dispatched) == 20
    assert all(d["kind"]["data"]["status"] == 200 for d in dispatched)


def test_ctrl_c_on_serve_during_a_long_pause(tmp_path):
    """A delivery waiting out "Retry-After: 3600" (300 s) must not hold up the server's exit."""
    import signal
    import sys
    import time
    from conftest import SOURCE_DIR
    from kavo import Event, EventStore
    sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
    from fake_llm_server import FakeLlmServer

    guard = 60  # a hang guard: the pause alone would take 300 s
    with FakeLlmServer(tmp_path / "stub") as server:
        server.script({"status": 429, "headers": {"retry-after": "3600"}})
        root = make_project(tmp_path, f"""
  - type: http_post
    url: 'http://127.0.0.1:{server.port}/done'
    on: [PipelineCompleted]
    body_template: '{{{{ event.pipeline }}}}'
""")
        env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
        process = subprocess.Popen([KAVO, "serve", "p", "--poll-interval-ms", "20", "-d", str(root)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            while not process.stdout.readline().startswith("  press Ctrl+C"):
                assert process.poll() is None, process.stderr.read()
            store = EventStore(str(root / ".kavo" / "events.db"))
            store.append(Event("outside-1", {"type": "PipelineRequested",
                                             "data": {"pipeline": "p", "inputs": {"topic": "t"}}}, "test"))
            deadline = time.monotonic() + guard
            while not server.requests() and time.monotonic() < deadline:
                time.sleep(0.05)
            assert len(server.requests()) == 1
            process.send_signal(signal.SIGINT)
            process.communicate(timeout=guard)
            assert process.returncode == 0
            assert len(server.requests()) == 1
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()


LOOPS3 = ("{% for a in event.X %}{% for b in event.X %}{% for c in event.X %}{{ c }}"
          "{% endfor %}{% endfor %}{% endfor %}")
LOOPS2 = "{% for a in event.X %}{% for b in event.X %}{{ event.X }}{% endfor %}{% endfor %}"


@pytest.mark.parametrize("template, message", [
    (LOOPS3, "more than 1000000 loop iterations (line 1, column 60)"),
    (LOOPS2, "rendered text larger than 16 MiB (line 1, column 57)"),
])
def test_probe_render_stops_at_the_budget(tmp_path, template, message):
    from conftest import BUILD_DIR as build
    (tmp_path / "t.txt").write_text(template.replace("X", "content"))
    (tmp_path / "e.json").write_text(json.dumps({
        "id": "0b0f3a52-58a8-4f4e-9d5c-8f2f5b0e6f11", "stream_id": "s", "sequence": 0,
        "timestamp": "2026-01-01T10:00:00Z",
        "kind": {"type": "ResponseReady", "data": {"conversation_id": "c", "content": "z" * 2000}},
        "correlation_id": None, "causation_id": None, "source": "engine"}))
    result = subprocess.run([str(build / "kavo-probe"), "template-render", tmp_path / "t.txt",
                             tmp_path / "e.json"], capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "render: " + message + "\n")


def test_a_template_over_its_budget_records_outbound_failed(tmp_path):
    root = make_project(tmp_path, f"""
  - type: file_append
    name: journal
    path: journal.log
    on: [PipelineCompleted]
    template: '{LOOPS3.replace("X", "final_output")}'
""")
    result = kavo("run", "p", "-i", "topic=" + "z" * 2000, "--dir", root)
    assert result.returncode == 0, result.stderr
    [failed] = [data["kind"]["data"] for tag, _, data in stored(root) if tag == "outbound_failed"]
    assert failed["sink"] == "journal" and failed["triggered_by"] == "pipeline_completed"
    assert failed["reason"] == "more than 1000000 loop iterations (line 1, column 70)"
    assert not (root / "journal.log").exists()


def test_a_stdout_output_that_cannot_render_says_why_on_standard_error(tmp_path):
    root = make_project(tmp_path, """
  - type: stdout
    name: printer
    on: [PipelineCompleted, WorkflowCompleted]
    template: '{{ event.nosuch | upper }}'
""")
    result = kavo("run", "p", "-i", "topic=x", "--dir", root)
    assert result.returncode == 0, result.stderr
    reason = "filter 'upper' on an undefined value (line 1, column 19)"
    said = [line for line in result.stderr.splitlines() if line.startswith("kavo: output")]
    assert sorted(said) == [f"kavo: output 'printer' could not render {kind}: {reason}"
                            for kind in ("pipeline_completed", "workflow_completed")]
    assert "nosuch" not in result.stdout


def test_a_stdout_output_that_cannot_render_says_so_once_per_kind(tmp_path):
    # Every event of a three-step run, the same failing template for each.
    root = make_project(tmp_path, """
  - type: stdout
    name: printer
    template: '{{ event.nosuch | upper }}'
""")
    (root / "pipelines" / "p.yml").write_text(PIPELINE.replace("output: {step: s1}", """  - id: s2
    tool: say
    depends_on: [s1]
    args: {text: "two"}
  - id: s3
    tool: say
    depends_on: [s2]
    args: {text: "three"}
output: {step: s3}"""))
    result = kavo("run", "p", "-i", "topic=x", "--dir", root)
    assert result.returncode == 0, result.stderr
    kinds = [tag for tag, _, _ in stored(root)]
    assert len(kinds) >= 20
    reason = "filter 'upper' on an undefined value (line 1, column 19)"
    said = [line for line in result.stderr.splitlines() if line.startswith("kavo: output")]
    told = [f"kavo: output 'printer' could not render {kind}: {reason}" for kind in set(kinds)]
    counted = [f"kavo: output 'printer' could not render {kinds.count(kind) - 1} more {kind} event(s)"
               for kind in set(kinds) if kinds.count(kind) > 1]
    assert sorted(said) == sorted(told + counted)
    # The counts come last, when the output stops.
    assert sorted(said[-len(counted):]) == sorted(counted)


def test_replace_and_join_bombs_fail_at_the_budget_under_a_memory_cap(tmp_path):
    import resource
    # The second filter of each, building first and measuring after, would
    # make 8 GB of text from 2 000 characters.
    root = make_project(tmp_path, """
  - type: file_append
    name: replaced
    path: replaced.log
    on: [PipelineCompleted]
    template: '{{ event.final_output | replace("a", event.final_output) | replace("a", event.final_output) }}'
  - type: file_append
    name: joined
    path: joined.log
    on: [PipelineCompleted]
    template: '{{ event.final_output | join(event.final_output) | join(event.final_output) }}'
""")

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    result = subprocess.run([KAVO, "run", "p", "-i", "topic=" + "a" * 2000, "--dir", str(root)],
                            capture_output=True, text=True, env=env, timeout=120, preexec_fn=cap)
    assert result.returncode == 0, result.stderr
    failed = {data["kind"]["data"]["sink"]: data["kind"]["data"]["reason"]
              for tag, _, data in stored(root) if tag == "outbound_failed"}
    assert failed == {"replaced": "text value larger than 16 MiB (line 1, column 60)",
                      "joined": "text value larger than 16 MiB (line 1, column 52)"}
    assert not (root / "replaced.log").exists() and not (root / "joined.log").exists()


HOOK = """
  - type: http_post
    name: hook
    url: 'http://127.0.0.1:{port}/done'
    on: [{on}]
    retry: {{attempts: 1}}"""
REPORTER = """
  - type: file_append
    name: reporter
    path: report.log
    on: [OutboundFailed]
    template: '{{ event.sink }} {{ event.triggered_by }}: {{ event.reason }}'"""
# A run that goes on until the test writes its word.
HELD = """name: held
steps:
  - id: hold
    tool: execute_shell_command
    args: {{command: "sh {script}"}}
output: {{step: hold}}
"""
HOLD_SCRIPT = "while [ ! -e {go} ]; do sleep 0.05; done\necho held\n"


def failure_recorded(root):
    db = root / ".kavo" / "events.db"
    if not db.exists():
        return False
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as conn:
            return conn.execute(
                "SELECT 1 FROM events WHERE kind_tag = 'outbound_failed'").fetchone() is not None
    except sqlite3.OperationalError:  # the log is not made yet
        return False


# The post fails at once (nothing listens) and gives up after its one attempt.
@pytest.mark.parametrize("order, on, held", [
    # Its failure comes as the run ends: the reporter, stopped after the post,
    # still takes it.
    (("hook", "reporter"), "pipeline_completed", False),
    # Its failure is recorded while the run still runs (the run waits for it):
    # the reporter takes it though it is listed first, and so stopped first.
    (("reporter", "hook"), "pipeline_requested", True),
], ids=["after-a-post-on-completion", "first-during-the-run"])
def test_a_reporter_on_outbound_failed_reports_a_failing_post(tmp_path, order, on, held):
    import socket
    from test_cli_mcp_tasks import poll
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    entries = {"hook": HOOK.format(port=port, on=on), "reporter": REPORTER}
    root = make_project(tmp_path, "".join(entries[name] for name in order) + "\n",
                        allow="'echo *', 'sh *'")
    script, go = tmp_path / "hold.sh", tmp_path / "go"
    script.write_text(HOLD_SCRIPT.format(go=go))
    (root / "pipelines" / "held.yml").write_text(HELD.format(script=script))
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    args = ["held"] if held else ["p", "-i", "topic=x"]
    run = subprocess.Popen([KAVO, "run", *args, "--dir", str(root)], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        if held:
            assert poll(lambda: failure_recorded(root) or run.poll() is not None, 60)
            assert run.poll() is None, "the run ended before the failure was recorded"
        go.touch()
        _, err = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait(timeout=60)
    assert run.returncode == 0, err
    assert (root / "report.log").read_text() == f"hook {on}: gave up after 1 attempts\n"
