"""Several runs on one stream, as `kavo serve` leaves them: a `file_read` connector puts every
line of its file on the stream `notes`, one run per line. Each run is listed, shown and
forked on its own under its id `notes#{n}`."""
import json
import os
import shutil
import sqlite3
import subprocess
from contextlib import closing

import pytest

from conftest import BUILD_DIR
from kavo import Event, EventStore
from test_cli_mcp_serve_observability import Session
from test_cli_serve_requests import Server, completions, wait_until

KAVO = str(BUILD_DIR / "kavo")

SAY = """name: say
description: print a line
parameters: {type: object, properties: {text: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'echo ${args.text}'}
"""
# Fails on the line "bad", and on nothing once the test rewrites it.
CHECK = """name: check
description: refuse bad lines
parameters: {type: object, properties: {text: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'test ${args.text} != bad'}
"""
CHECK_PASSES = CHECK.replace("'test ${args.text} != bad'", "'echo checked ${args.text}'")
NOTE = """name: note
inputs: [{name: message}]
steps:
  - id: a
    tool: say
    args: {text: "${inputs.message}"}
  - id: s
    tool: check
    depends_on: [a]
    args: {text: "${steps.a.output}"}
output: {step: s}
"""
LINES = ["good", "bad", "fine"]


def kavo(*args):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=120)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """A project whose stream `notes` holds three runs, the second failed. Tests that write
    copy it first (see `own_copy`)."""
    root = tmp_path_factory.mktemp("shared") / "p"
    (root / "pipelines").mkdir(parents=True)
    (root / "tools").mkdir()
    (root / "project.yml").write_text(
        PROJECT + "connectors:\n  - {type: file_read, name: notes, path: notes.txt, pipeline: note}\n")
    (root / "tools" / "say.yml").write_text(SAY)
    (root / "tools" / "check.yml").write_text(CHECK)
    (root / "pipelines" / "note.yml").write_text(NOTE)
    (root / "notes.txt").write_text("".join(line + "\n" for line in LINES))
    server = Server(root, "note", "--poll-interval-ms", "20")
    try:
        wait_until(lambda: len(completions(root, "notes")) == len(LINES), "three runs")
    finally:
        server.stop()
        server.kill()
    return root


PROJECT = "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *', 'test *']\n"


@pytest.fixture
def own_copy(served, tmp_path):
    """The served project to write to, without its connector: every command that builds the
    runtime would start it and record the file's lines again."""
    root = tmp_path / "p"
    shutil.copytree(served, root)
    (root / "project.yml").write_text(PROJECT)
    return root


def rows(root, sql, *args):
    # Closed at once: a connection left to the collector keeps the log's -wal
    # file, and its late close removes that file under whoever copies the project.
    with closing(sqlite3.connect(root / ".kavo" / "events.db")) as conn:
        return conn.execute(sql, args).fetchall()


def request_correlations(root):
    return [c for (c,) in rows(root, "SELECT correlation_id FROM events WHERE stream_id = 'notes' "
                                     "AND kind_tag = 'pipeline_requested' ORDER BY id")]


def test_runs_lists_each_run_of_the_stream(served):
    out = kavo("runs", "--raw", "-d", served)
    assert out.returncode == 0, out.stderr
    runs = sorted((json.loads(line) for line in out.stdout.splitlines()),
                  key=lambda run: run["run_id"])
    assert [(r["run_id"], r["stream_id"], r["status"], r["prompt"]) for r in runs] == [
        ("notes#1", "notes", "ok", "message=good"),
        ("notes#2", "notes", "FAIL", "message=bad"),
        ("notes#3", "notes", "ok", "message=fine")]
    assert "deterministic tool step 's' failed" in runs[1]["error"]
    assert list(runs[0]) == ["duration_ms", "error", "fork", "pipeline", "prompt", "run_id",
                             "started_at", "status", "stream_id"]

    table = kavo("runs", "-d", served).stdout
    assert ": 3 total, showing 3" in table
    assert all(f"notes#{n}" in table for n in (1, 2, 3))


def test_events_of_one_run_are_its_span(served):
    out = kavo("events", "-s", "notes#2", "--raw", "-l", "1000", "-d", served)
    assert out.returncode == 0, out.stderr
    events = [json.loads(line) for line in out.stdout.splitlines()]
    kinds = [e["kind"]["type"] for e in events]
    assert kinds[0] == "PipelineRequested" and kinds[-1] == "PipelineCompleted"
    assert events[0]["kind"]["data"]["inputs"] == {"message": "bad"}
    assert events[-1]["kind"]["data"]["success"] is False
    assert kinds.count("WorkflowNodeStarted") == 2
    assert {e["correlation_id"] for e in events} - {None} == {request_correlations(served)[1]}
    # The shell pool's records carry no correlation id: the run being executed owns them.
    assert (kinds.count("ShellSessionStarted"), kinds.count("ShellSessionClosed")) == (1, 1)

    # The start of the stream id names it too.
    assert kavo("events", "-s", "not#2", "--raw", "-l", "1000", "-d", served).stdout == out.stdout
    # The plain stream id still shows the whole stream; a run it does not hold is an error.
    whole = kavo("events", "-s", "notes", "--raw", "-l", "1000", "-d", served).stdout
    assert whole.count('"type":"PipelineRequested"') == 3
    missing = kavo("events", "-s", "notes#4", "-d", served)
    assert missing.returncode == 1
    assert missing.stderr == "error: run 'notes#4' not found: stream 'notes' holds 3 run(s)\n"


def test_resume_takes_a_run_id_and_refuses_the_plain_one(served):
    plain = kavo("resume", "notes", "--from-step", "s", "--dry-run", "-d", served)
    assert plain.returncode == 1
    assert plain.stderr == ("error: stream 'notes' holds 3 runs; name one of them: "
                            "notes#1, notes#2, notes#3\n")

    plan = kavo("resume", "notes#2", "--from-step", "s", "--dry-run", "-d", served)
    assert plan.returncode == 0, plan.stderr
    assert "\n  parent:   notes#2\n  frozen (1):    a\n" in plan.stdout


def test_every_command_reads_a_run_id_alike(served):
    """`events -s`, `resume`, `verify -s` and `observe -r` take the start of a stream id
    before "#n", and refuse a number the stream does not hold, "#0" as well."""
    def missing(run):
        return f"error: run '{run}' not found: stream 'notes' holds 3 run(s)\n"
    refused = [
        (["events", "-s", "notes#0"], missing("notes#0")),
        (["events", "-s", "not#0"], missing("notes#0")),
        (["events", "-s", "not#4"], missing("notes#4")),
        (["resume", "not#0", "--from-step", "s", "--dry-run"], missing("notes#0")),
        (["resume", "not#4", "--from-step", "s", "--dry-run"], missing("notes#4")),
        (["verify", "-s", "not#4"], missing("notes#4")),
        (["observe", "-r", "not#4"], missing("notes#4")),
    ]
    for args, error in refused:
        out = kavo(*args, "-d", served)
        assert (out.returncode, out.stdout, out.stderr) == (1, "", error), args

    plan = kavo("resume", "not#2", "--from-step", "s", "--dry-run", "-d", served)
    assert plan.returncode == 0, plan.stderr
    assert "\n  parent:   notes#2\n  frozen (1):    a\n" in plan.stdout

    # A hash chain covers a stream: a run's id verifies its whole stream, and says so.
    whole = kavo("verify", "-s", "notes", "-d", served)
    assert whole.returncode == 0, whole.stderr
    assert whole.stdout.startswith("Stream 'notes': ") and "hash chain intact" in whole.stdout
    of_run = kavo("verify", "-s", "not#3", "-d", served)
    assert of_run.returncode == 0, of_run.stderr
    assert of_run.stdout == ("Run 'notes#3' is part of stream 'notes', whose hash chain is "
                             "verified whole.\n" + whole.stdout)
    broken = own_broken_copy(served)
    out = kavo("verify", "-s", "notes#1", "-d", broken)
    assert out.returncode == 1 and "hash chain BROKEN" in out.stderr, out.stderr


def own_broken_copy(served):
    root = served.parent / "broken"
    if not root.exists():
        shutil.copytree(served, root)
        # Committed, then closed at once rather than left to the collector.
        with closing(sqlite3.connect(root / ".kavo" / "events.db")) as conn, conn:
            conn.execute("UPDATE events SET data = replace(data, 'good', 'evil') "
                         "WHERE stream_id = 'notes' AND kind_tag = 'pipeline_requested'")
    return root


def test_a_fork_of_run_two_sees_what_run_two_saw(own_copy):
    (own_copy / "tools" / "check.yml").write_text(CHECK_PASSES)
    out = kavo("resume", "notes#2", "--from-step", "s", "-d", own_copy)
    assert out.returncode == 0, out.stderr
    # The frozen step's output is run 2's, not the first or the last run's.
    assert out.stdout.endswith("Final output:\nchecked bad\n")
    new = out.stdout.split("New stream: ")[1].split("\n")[0]
    # Its step record is copied up to run 2's end: runs 1 and 2, not run 3.
    copied = rows(own_copy, "SELECT data FROM events WHERE stream_id = ? "
                            "AND kind_tag = 'tool_call_completed' ORDER BY id", new + ":step:a")
    assert [json.loads(d)["kind"]["data"]["result"].strip() for (d,) in copied] == ["good", "bad"]
    # The step that ran again continued from what run 2's step saw: run 1's turn.
    again = rows(own_copy, "SELECT data FROM events WHERE stream_id = ? "
                           "AND kind_tag = 'tool_call_completed' ORDER BY id", new + ":step:s")
    assert len(again) == 2
    assert json.loads(again[-1][0])["kind"]["data"]["result"].strip() == "checked bad"
    fork = json.loads(kavo("runs", "--raw", "-l", "1", "-d", own_copy).stdout)
    assert fork["fork"] == {"fork_at_step": "s", "parent_stream_id": "notes#2"}
    assert fork["run_id"] == new


def test_the_run_tools_take_run_ids(own_copy):
    session = Session(own_copy, "--expose-observability", "--observability-scope", "all")
    try:
        listed = {run["run_id"]: run["status"] for run in session.tool("kavo.runs.list")["runs"]}
        assert listed == {"notes#1": "ok", "notes#2": "failed", "notes#3": "ok"}
        got = session.tool("kavo.runs.get", run_id="notes#2")
        assert (got["run_id"], got["status"], got["current_step"]) == ("notes#2", "failed", None)
        assert "deterministic tool step 's' failed" in got["error"]
        # Both runs' steps share the step streams; the trace keeps run 2's alone.
        trace = session.tool("kavo.runs.events", run_id="notes#2", limit=500,
                             types=["tool_call_completed", "pipeline_completed"])
        assert [(e["type"], e["step_id"]) for e in trace["events"]] == [
            ("tool_call_completed", "a"), ("tool_call_completed", "s"),
            ("pipeline_completed", None)]
        io = session.tool("kavo.runs.step_io", run_id="notes#2", step_id="a")
        assert io["output"].strip() == "bad"
        # From a cursor: only the rows after it, the same rows however far it is.
        whole = session.tool("kavo.runs.events", run_id="notes#2", limit=500)["events"]
        for at in (0, 3, len(whole) - 1):
            later = session.tool("kavo.runs.events", run_id="notes#2", limit=500,
                                 since_seq=whole[at]["seq"])
            assert later["events"] == whole[at + 1:], at
        refused = session.tool("kavo.runs.get", run_id="notes")
        assert refused == {"code": -32602, "message": "stream 'notes' holds 3 runs; name one of "
                                                      "them: notes#1, notes#2, notes#3"}
    finally:
        session.close()


def written_by_an_older_serve(served, root):
    """`served` with its log as a serve older than run ids wrote it: the requests carry no
    correlation id, and a run's start names no request and carries the id serve gave it."""
    shutil.copytree(served, root)
    (root / "project.yml").write_text(PROJECT)
    for stale in (root / ".kavo").glob("events.db*"):
        stale.unlink()
    old = EventStore(str(root / ".kavo" / "events.db"))
    for event in EventStore(str(served / ".kavo" / "events.db")).read_all(0, 100000):
        record = json.loads(event.to_json())
        if record["kind"]["type"] == "PipelineRequested":
            record["correlation_id"] = None
        if record["kind"]["type"] == "WorkflowStarted":
            record["causation_id"] = None
        old.append(Event.from_json(json.dumps(record)))
    return root


def test_a_log_written_before_runs_had_ids_splits_into_the_same_runs(served, tmp_path):
    old = written_by_an_older_serve(served, tmp_path / "old")
    assert rows(old, "SELECT COUNT(*) FROM events WHERE causation_id IS NOT NULL") == [(0,)]

    def ids(root, run):
        out = kavo("events", "-s", run, "--raw", "-l", "1000", "-d", root)
        assert out.returncode == 0, out.stderr
        return [json.loads(line)["id"] for line in out.stdout.splitlines()]

    for n in (1, 2, 3):
        assert ids(old, f"notes#{n}") == ids(served, f"notes#{n}")
    assert len(ids(old, "notes#1")) > 2

    def listed(root):
        return sorted((r["run_id"], r["status"], r["error"])
                      for r in map(json.loads, kavo("runs", "--raw", "-d", root).stdout.splitlines()))

    assert listed(old) == listed(served)
    plan = kavo("resume", "notes#1", "--from-step", "s", "--dry-run", "-d", old)
    assert plan.returncode == 0, plan.stderr
    assert "\n  parent:   notes#1\n  frozen (1):    a\n" in plan.stdout
