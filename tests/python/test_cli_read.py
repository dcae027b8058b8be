"""`kavo events`, `kavo verify` and `kavo runs` as a user runs them, over a log
written with fixed ids and timestamps through kavo-probe append."""
import json
import os
import shutil
import sqlite3
import subprocess

import pytest

from conftest import BUILD_DIR, run_on_terminal

KAVO = str(BUILD_DIR / "kavo")
PROBE = str(BUILD_DIR / "kavo-probe")

BOLD, DIM, RESET = "\x1b[1m", "\x1b[2m", "\x1b[0m"
GREEN, RED, YELLOW, CYAN = "\x1b[32m", "\x1b[31m", "\x1b[33m", "\x1b[36m"
HOSTILE = "\x1b]0;x\x07\x1b[2J"
CORR = "0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a"


def kavo(*args, cwd=None, env=None):
    """On a terminal, where the listings carry their styles."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TERM")}
    full_env.update(env or {})
    return run_on_terminal([KAVO, *args], cwd=cwd, env=full_env)


class Log:
    """Event JSON lines with fixed ids and times, appended in order."""

    def __init__(self, first_id=1):
        self.first_id = first_id
        self.lines = []

    def add(self, stream, kind, data, at, source="engine"):
        self.lines.append(json.dumps({
            "id": "00000000-0000-4000-8000-%012d" % (len(self.lines) + self.first_id),
            "stream_id": stream,
            "sequence": 0,
            "timestamp": "2026-01-01T" + at + "Z",
            "kind": {"type": kind, "data": data},
            "correlation_id": None,
            "causation_id": None,
            "source": source,
        }))


def write_log(db, log):
    out = subprocess.run([PROBE, "append", str(db)], input="\n".join(log.lines) + "\n",
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr


def fixture_log():
    log = Log()
    for i in range(60):
        log.add("noise", "AgentProcessingStarted", {"conversation_id": "c%d" % i},
                "09:00:%02d" % (i % 60))
    r1, step = "pipeline-alpha-1", "pipeline-alpha-1:step:draft"
    log.add(r1, "PipelineRequested", {"pipeline": "alpha", "inputs": {"task": "hi", "lang": "en"}},
            "10:00:00", source="cli")
    log.add(r1, "WorkflowStarted", {"user_message": "hi", "node_count": 1}, "10:00:00.100")
    log.add(step, "LlmCallStarted",
            {"iteration": 1, "message_count": 2, "approx_context_chars": 2048}, "10:00:00.200")
    log.add(step, "LlmCallCompleted",
            {"response_message": None, "has_tool_calls": True,
             "usage": {"input_tokens": 10, "output_tokens": 3}, "content_preview": None},
            "10:00:00.900")
    log.add(step, "ToolCallRequested",
            {"tool_name": "shell", "arguments": "{\"cmd\":\"ls\"}", "call_id": "t1"},
            "10:00:01.000")
    log.add(step, "ToolCallCompleted",
            {"call_id": "t1", "result": "full", "result_preview": HOSTILE + "done",
             "is_error": False, "duration_ms": 12, "replayed": False}, "10:00:01.250")
    log.add(r1, "PipelineCompleted",
            {"pipeline": "alpha", "success": True, "final_output": "ok", "error": None},
            "10:00:02.500", source="cli")
    r2 = "pipeline-beta-1"
    log.add(r2, "PipelineRequested", {"pipeline": "beta", "inputs": {}}, "10:01:00", source="cli")
    log.add(r2, "PipelineCompleted",
            {"pipeline": "beta", "success": False, "final_output": None,
             "error": "step 'x' failed"}, "10:01:05", source="cli")
    r3 = "pipeline-alpha-2"
    log.add(r3, "PipelineRequested", {"pipeline": "alpha", "inputs": {"task": HOSTILE + "go"}},
            "10:02:00", source="cli")
    log.add(r3, "PipelineCompleted",
            {"pipeline": "other", "success": True, "final_output": None, "error": None},
            "10:02:01", source="kavo-serve")
    r4 = "pipeline-alpha-3"
    log.add(r4, "PipelineRequested", {"pipeline": "alpha", "inputs": {"task": "hi", "lang": "en"}},
            "10:03:00", source="cli")
    log.add(r4, "ResumeForked", {"parent_stream_id": r1, "parent_correlation_id": CORR,
                                 "fork_at_step": "draft"}, "10:03:00")
    log.add(r4, "PipelineCompleted",
            {"pipeline": "alpha", "success": True, "final_output": "ok", "error": None},
            "10:04:01", source="cli")
    return log


STREAM_COUNTS = [("noise", 60), ("pipeline-alpha-1", 3), ("pipeline-alpha-1:step:draft", 4),
                 ("pipeline-alpha-2", 2), ("pipeline-alpha-3", 3), ("pipeline-beta-1", 2)]


@pytest.fixture(scope="module")
def fixture_db(tmp_path_factory):
    db = tmp_path_factory.mktemp("log") / "events.db"
    write_log(db, fixture_log())
    assert not os.path.exists(str(db) + "-wal")  # the last close folded the log in
    return db


@pytest.fixture
def project(tmp_path, fixture_db):
    (tmp_path / ".kavo").mkdir()
    shutil.copyfile(fixture_db, tmp_path / ".kavo" / "events.db")
    return tmp_path


def db_of(project):
    return project / ".kavo" / "events.db"


def run_json(stream, pipeline, started, status, duration, prompt="lang=en task=hi", error=None,
             fork=None):
    return json.dumps({"duration_ms": duration, "error": error, "fork": fork,
                       "pipeline": pipeline, "prompt": prompt, "run_id": stream,
                       "started_at": "2026-01-01T%s+00:00" % started, "status": status,
                       "stream_id": stream}, separators=(",", ":"), ensure_ascii=False)


def test_runs_raw_lines_newest_first(project):
    out = kavo("runs", "--raw", "--dir", str(project))
    assert out.returncode == 0, out.stderr
    r4 = run_json("pipeline-alpha-3", "alpha", "10:03:00", "ok", 61000,
                  fork={"fork_at_step": "draft", "parent_stream_id": "pipeline-alpha-1"})
    r3 = run_json("pipeline-alpha-2", "alpha", "10:02:00", "running", None,
                  prompt="task=" + HOSTILE + "go").replace("\x1b", "\\u001b").replace(
                      "\x07", "\\u0007")
    r2 = run_json("pipeline-beta-1", "beta", "10:01:00", "FAIL", 5000, prompt="",
                  error="step 'x' failed")
    r1 = ('{"duration_ms":2500,"error":null,"fork":null,"pipeline":"alpha",'
          '"prompt":"lang=en task=hi","run_id":"pipeline-alpha-1",'
          '"started_at":"2026-01-01T10:00:00+00:00","status":"ok","stream_id":"pipeline-alpha-1"}')
    assert out.stdout.splitlines() == [r4, r3, r2, r1]
    assert kavo("runs", "--raw", "-p", "alpha", "-l", "2", "--dir", str(project)).stdout == (
        r4 + "\n" + r3 + "\n")
    assert kavo("runs", "--raw", "-p", "gamma", "--dir", str(project)).stdout == ""


def table(rows, total, shown, pipeline=None):
    title = BOLD + "Runs" + RESET + ": %d total, showing %d" % (total, shown)
    if pipeline:
        title += " " + DIM + "(pipeline=%s)" % pipeline + RESET
    width = max(6, min(40, max((len(r[0]) for r in rows), default=0)))
    head = ("  " + DIM + "stream".ljust(width) + "  " + "pipeline" + "  " + "started".ljust(19)
            + "  " + "duration" + "  " + "status " + "  prompt" + RESET)
    lines = [title, "", head]
    for stream, pipeline_name, started, duration, status, prompt, fork in rows:
        line = ("  " + stream.ljust(width) + "  " + pipeline_name.ljust(8) + "  " + started
                + "  " + duration.ljust(8) + "  " + status + RESET + "  " + DIM + prompt + RESET)
        if fork:
            line += "  " + DIM + "\u21a9 from " + fork + RESET
        lines.append(line)
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("zone,hour", [("UTC", 10), ("Asia/Tokyo", 19)])
def test_runs_table_in_local_time(project, zone, hour):
    out = kavo("runs", "--dir", str(project), env={"TZ": zone})
    assert out.returncode == 0, out.stderr
    day = "2026-01-01 %02d:" % hour
    ok, fail, running = (GREEN + "\u2713 ok", RED + "\u2717 FAIL", YELLOW + "\u25f7 running")
    assert out.stdout == table([
        ("pipeline-alpha-3", "alpha", day + "03", "1:01", ok, "lang=en task=hi",
         "pipeline-alpha-1:draft"),
        ("pipeline-alpha-2", "alpha", day + "02", "\u2014", running, "task=\ufffd]0;x\ufffd\ufffd[2Jgo",
         None),
        ("pipeline-beta-1", "beta", day + "01", "5.000s", fail, "", None),
        ("pipeline-alpha-1", "alpha", day + "00", "2.500s", ok, "lang=en task=hi", None),
    ], 4, 4)
    # The input's escape sequences never reach the terminal as such.
    assert "\x1b]" not in out.stdout and "\x1b[2J" not in out.stdout
    limited = kavo("runs", "-p", "beta", "-l", "0", "--dir", str(project), env={"TZ": zone})
    assert limited.stdout == table([], 1, 0, pipeline="beta")


def test_events_listing(project):
    d = str(project)
    whole = kavo("events", "--dir", d)
    assert whole.returncode == 0, whole.stderr
    lines = whole.stdout.split("\n")
    assert lines[0] == BOLD + "Event store" + RESET + ": 6 stream(s), showing up to 50 event(s)"
    assert lines[1:7] == ["  " + DIM + s + RESET + ": %d event(s)" % n for s, n in STREAM_COUNTS]
    assert lines[7] == ""
    assert lines[8] == ("  " + DIM + "#1    09:00:00.000" + RESET + " " + BOLD + "agent_processing_started"
                        + RESET + " " + DIM + "source=engine" + RESET)
    assert whole.stdout.count("agent_processing_started") == 50
    # The limit applies before the kind filter.
    assert kavo("events", "-k", "pipeline_requested", "--dir", d).stdout == (
        "No events in the store.\n")
    found = kavo("events", "-k", "pipeline_requested", "-l", "100", "--dir", d).stdout
    assert found.count("pipeline_requested") == 4

    stream = kavo("events", "--stream", "pipeline-alpha-1", "--dir", d).stdout
    assert stream.startswith(BOLD + "Stream 'pipeline-alpha-1'" + RESET + ": 3 event(s)\n\n")
    assert (CYAN + BOLD + "pipeline_requested" + RESET + " " + DIM + "source=cli" + RESET + "\n  "
            + DIM + "pipeline=alpha inputs=[lang, task]" + RESET + "\n") in stream
    filtered = kavo("events", "-s", "pipeline-alpha-1:step:draft", "-k", "tool_call_completed",
                    "-l", "1", "--dir", d).stdout
    assert filtered.startswith(BOLD + "Stream 'pipeline-alpha-1:step:draft'" + RESET
                               + ": 1 event(s) " + DIM + "(filtered: tool_call_completed)" + RESET)
    assert kavo("events", "-s", "nowhere", "--dir", d).stdout == (
        "No events found in stream 'nowhere'.\n")
    assert kavo("events", "-s", "noise", "-l", "0", "--raw", "--dir", d).stdout == ""


def test_events_raw_keeps_key_order_and_stored_sequences(project):
    out = kavo("events", "--raw", "-s", "pipeline-alpha-1:step:draft", "--dir", str(project))
    assert out.returncode == 0, out.stderr
    records = [json.loads(line) for line in out.stdout.splitlines()]
    assert [r["sequence"] for r in records] == [1, 2, 3, 4]
    assert all(list(r) == ["id", "stream_id", "sequence", "timestamp", "kind", "correlation_id",
                           "causation_id", "source"] for r in records)
    # The text is the stored event as the store reads it back, escapes and all.
    stored = subprocess.run([PROBE, "read", str(db_of(project)), "pipeline-alpha-1:step:draft",
                             "1"], capture_output=True, text=True).stdout
    assert out.stdout == stored
    assert "\\u001b]0;x\\u0007" in out.stdout


def test_events_verbose_indents_and_escapes(project):
    out = kavo("events", "-v", "-s", "pipeline-alpha-1:step:draft", "-k", "tool_call_completed",
               "--dir", str(project))
    assert out.returncode == 0, out.stderr
    body = out.stdout.split("\n\n", 1)[1]
    f = "\ufffd"
    assert body == (
        "    " + DIM + "#4    10:00:01.250" + RESET + " " + GREEN + BOLD + "tool_call_completed"
        + RESET + " " + DIM + "source=engine" + RESET + "\n"
        + "".join("      " + DIM + line + RESET + "\n" for line in [
            "call_id: t1", "duration: 12ms", "error: false",
            "result: " + f + "]0;x" + f + f + "[2Jdone"]))
    ours = out.stdout
    for code in (BOLD, DIM, RESET, GREEN):
        ours = ours.replace(code, "")
    assert "\x1b" not in ours and "\x07" not in ours
    short = kavo("events", "-s", "pipeline-alpha-1:step:draft", "-k", "tool_call_completed",
                 "--dir", str(project)).stdout
    assert short.endswith("      " + DIM + "12ms " + f + "]0;x" + f + f + "[2Jdone" + RESET + "\n")


def verify_lines(counts, failed=None):
    out = []
    for stream, n in counts:
        if failed and stream in failed:
            out.append("  %s: FAILED \u2014 %s" % (stream, failed[stream]))
        else:
            out.append("  %s: %d/%d events OK" % (stream, n, n))
    return "\n".join(out) + "\n\n"


def test_verify_clean_and_after_tampering(project):
    d = str(project)
    out = kavo("verify", "--dir", d)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout == verify_lines(STREAM_COUNTS) + "All 6 stream(s) verified successfully.\n"

    with sqlite3.connect(db_of(project)) as conn:
        conn.execute("DELETE FROM events WHERE stream_id = 'pipeline-beta-1' AND sequence = 2")
    out = kavo("verify", "--dir", d)
    assert out.returncode == 1
    assert out.stderr == "error: hash chain verification failed for one or more streams\n"
    truncated = ("connection error: Stream truncated: tail is sequence 1 but head records "
                 "sequence 2 (missing 1 event(s))")
    counts = [(s, n - 1 if s == "pipeline-beta-1" else n) for s, n in STREAM_COUNTS]
    assert out.stdout == verify_lines(counts, {"pipeline-beta-1": truncated})
    out = kavo("verify", "-s", "pipeline-beta-1", "--dir", d)
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == ("error: stream 'pipeline-beta-1': hash chain BROKEN \u2014 "
                          + truncated + "\n")

    with sqlite3.connect(db_of(project)) as conn:
        conn.execute("UPDATE events SET data = replace(data, 'c7', 'c8') WHERE stream_id = 'noise'")
    out = kavo("verify", "--dir", d)
    assert out.returncode == 1
    assert "  noise: FAILED \u2014 connection error: Hash chain broken at event " in out.stdout
    assert ": hash mismatch (computed '" in out.stdout


def test_verify_head_without_rows_is_listed_and_failed(project):
    with sqlite3.connect(db_of(project)) as conn:
        conn.execute("DELETE FROM events WHERE stream_id = 'pipeline-beta-1'")
    out = kavo("verify", "--dir", str(project))
    assert out.returncode == 1
    gone = ("connection error: Stream truncated: head records sequence 2 but no hashed events "
            "remain (whole-stream deletion)")
    assert "  pipeline-beta-1: FAILED \u2014 " + gone + "\n" in out.stdout


def insert_legacy_row(db, stream, sequence):
    # Written by the sqlite3 program: a row from before the chain, with empty hashes.
    sql = ("INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source,"
           " prev_hash, hash) SELECT 'legacy-%s-%d', '%s', %d, timestamp, kind_tag, "
           "replace(data, '\"noise\"', '\"%s\"'), source, '', '' FROM events WHERE "
           "stream_id = 'noise' AND sequence = 1;" % (stream, sequence, stream, sequence, stream))
    out = subprocess.run(["sqlite3", str(db), sql], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr


def test_verify_stream_forms(project):
    db = db_of(project)
    insert_legacy_row(db, "legacy", 1)
    insert_legacy_row(db, "legacy", 2)
    insert_legacy_row(db, "mixed", 1)
    extra = Log(first_id=1000)
    extra.add("mixed", "WorkflowCompleted", {"success": True}, "11:00:00")
    extra.add("mixed", "WorkflowCompleted", {"success": True}, "11:00:01")
    write_log(db, extra)
    cases = [
        ("nowhere", "Stream 'nowhere': empty (nothing to verify).\n"),
        ("legacy", "Stream 'legacy': 2 legacy event(s) predating the hash chain \u2014 exempt, "
                   "nothing to verify.\n"),
        ("noise", "Stream 'noise': 60 event(s) verified, hash chain intact.\n"),
        ("mixed", "Stream 'mixed': 2 event(s) verified, hash chain intact (1 legacy event(s) "
                  "exempt).\n"),
    ]
    for stream, text in cases:
        out = kavo("verify", "--stream", stream, "--dir", str(project))
        assert (out.returncode, out.stdout, out.stderr) == (0, text, ""), stream
    whole = kavo("verify", "--dir", str(project)).stdout
    assert "  legacy: 0/2 events OK (2 legacy, pre-hash \u2014 exempt)\n" in whole
    assert "  mixed: 2/3 events OK (1 legacy, pre-hash \u2014 exempt)\n" in whole
    assert whole.endswith("\nAll 8 stream(s) verified successfully.\n")


def test_missing_and_empty_stores(tmp_path):
    d = str(tmp_path)
    missing = "error: no event store found at %s/.kavo/events.db. Run a pipeline first or check " \
              "--dir.\n" % d
    for command in (["events"], ["runs"], ["verify"], ["events", "--raw"]):
        out = kavo(*command, "--dir", d)
        assert (out.returncode, out.stdout, out.stderr) == (1, "", missing), command
    assert not (tmp_path / ".kavo").exists()

    (tmp_path / ".kavo").mkdir()
    subprocess.run([PROBE, "stats", str(tmp_path / ".kavo" / "events.db")], check=True,
                   capture_output=True)
    cases = [
        (["events"], "No events in the store.\n"),
        (["events", "--raw"], ""),
        (["runs"], "No runs recorded yet.\n"),
        (["runs", "--raw"], ""),
        (["verify"], "No streams in the store. Nothing to verify.\n"),
    ]
    for command, text in cases:
        out = kavo(*command, "--dir", d)
        assert (out.returncode, out.stdout, out.stderr) == (0, text, ""), command


def test_store_setting_is_followed_by_all_three(tmp_path, fixture_db):
    # The project's log lives where project.yml says; a stale .kavo/events.db
    # beside it must be neither read nor verified in its place.
    (tmp_path / "project.yml").write_text('name: demo\nstore: "sqlite:other.db"\n')
    (tmp_path / ".kavo").mkdir()
    shutil.copyfile(fixture_db, tmp_path / ".kavo" / "events.db")
    d = str(tmp_path)
    missing = ("error: no event store found at %s/other.db. Run a pipeline first or check --dir.\n"
               % d)
    for command in (["events"], ["runs"], ["verify"]):
        out = kavo(*command, "--dir", d)
        assert (out.returncode, out.stderr) == (1, missing), command
    assert not (tmp_path / "other.db").exists()

    log = Log()
    log.add("solo", "WorkflowCompleted", {"success": True}, "12:00:00")
    write_log(tmp_path / "other.db", log)
    with sqlite3.connect(tmp_path / "other.db") as conn:
        conn.execute("UPDATE events SET data = replace(data, 'true', 'false')")
    out = kavo("verify", "--dir", d)
    assert out.returncode == 1
    assert out.stdout.startswith("  solo: FAILED \u2014 connection error: Hash chain broken")
    listed = kavo("events", "--dir", d).stdout
    assert "solo" in listed and "noise" not in listed
    assert kavo("runs", "--dir", d).stdout == "No runs recorded yet.\n"


def test_broken_pipe_ends_quietly(project):
    out = subprocess.run("'%s' events --raw -l 1000 --dir '%s' | head -1" % (KAVO, project),
                         shell=True, capture_output=True, text=True,
                         executable="/bin/bash")
    assert out.stderr == ""
    assert json.loads(out.stdout)["stream_id"] == "noise"
    status = subprocess.run("set -o pipefail; '%s' events --raw -l 1000 --dir '%s' | head -c 10 "
                            ">/dev/null" % (KAVO, project), shell=True, executable="/bin/bash")
    assert status.returncode == 0


@pytest.mark.parametrize("command", [
    ["events"], ["events", "--raw"], ["events", "-s", "noise", "--raw"], ["runs"],
])
@pytest.mark.parametrize("damage, reason", [
    ("replace(data, 'AgentProcessingStarted', 'NoSuchKind')", "unknown variant `NoSuchKind`"),
    ("substr(data, 1, length(data) - 1)", "EOF while parsing an object"),
    ("data || ' x'", "trailing characters"),
    ("replace(data, '\"source\":', '\"source\"')", "expected `:`"),
])
def test_a_row_that_does_not_decode_fails_every_read(project, command, damage, reason):
    with sqlite3.connect(db_of(project)) as conn:
        conn.execute(f"UPDATE events SET data = {damage} WHERE stream_id = 'noise'")
    out = kavo(*command, "--dir", str(project))
    assert out.returncode == 1
    assert out.stderr.startswith("error: failed to read ")
    assert "serialization error: " + reason in out.stderr
