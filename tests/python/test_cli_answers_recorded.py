"""A person's answer at the terminal is recorded or its loss is said: typed while another
connection holds the log, it waits for the lock and the run goes on; refused for good, the
terminal says so. A refused approval request fails the call with the store's error, never
as a person's rejection."""
import os
import sqlite3
import subprocess
import threading
import time

import pytest

from test_cli_mcp_tasks import poll
from test_cli_run import GATED_THEN_ASK, KAVO, events_of, kavo, project  # noqa: F401
from test_cli_run_records_refused import refuse

GUARD = 60  # seconds: a hang guard only; a lost answer would wait 300 s

# A busy timeout short enough that a lock held for HOLD refuses each try several times.
BUSY_TIMEOUT_MS = 300
HOLD = 1.5


def gated(project):
    (project / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *']\n"
        "  require_approval: ['touch *']\n")
    (project / "pipelines" / "g.yml").write_text(GATED_THEN_ASK)


class Session:
    """`kavo run g` with its standard output read as it comes."""

    def __init__(self, project):
        env = dict(os.environ, KAVO_STORE_BUSY_TIMEOUT_MS=str(BUSY_TIMEOUT_MS))
        env.pop("KAVO_VENV_REEXEC", None)
        self.process = subprocess.Popen([KAVO, "run", "g", "-d", str(project)], cwd=project,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.out = ""
        self.err = ""
        self.readers = [threading.Thread(target=self._read, args=(name,), daemon=True)
                        for name in ("out", "err")]
        for reader in self.readers:
            reader.start()

    def _read(self, name):
        stream = self.process.stdout if name == "out" else self.process.stderr
        while chunk := stream.read(1):
            setattr(self, name, getattr(self, name) + chunk)

    def shows(self, text, since=0):
        return poll(lambda: text in self.out[since:], GUARD)

    def type(self, line):
        self.process.stdin.write(line)
        self.process.stdin.flush()

    def end(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for reader in self.readers:
            reader.join(GUARD)
        return self.process.returncode, self.err


def typed_behind_a_lock(session, project, line):
    """Types `line` while another connection holds the log's write lock, then lets go."""
    lock = sqlite3.connect(project / ".kavo" / "events.db", isolation_level=None)
    try:
        lock.execute("BEGIN IMMEDIATE")
        session.type(line)
        time.sleep(HOLD)
    finally:
        lock.close()


def test_answers_typed_while_the_log_is_locked_land_and_the_run_goes_on(project):
    gated(project)
    session = Session(project)
    assert session.shows("approve? [y/N]: ")
    typed_behind_a_lock(session, project, "y\n")
    assert session.shows("answer> ")
    typed_behind_a_lock(session, project, "blue\n")
    status, err = session.end()

    assert status == 0, err
    assert (project / "approved.txt").exists()
    assert session.out.endswith("Final output:\nblue\n")
    assert "not recorded" not in session.out
    [granted] = events_of(project, "approval_granted")
    assert granted["kind"]["data"]["decided_by"] == "terminal:terminal"
    assert not events_of(project, "approval_denied")


@pytest.mark.parametrize("tag, kind, answers", [
    ("approval_granted", "ApprovalGranted", ["y\n"]),
    ("reasoning_answered", "ReasoningAnswered", ["y\n", "blue\n"]),
])
def test_an_answer_the_log_refuses_is_said_to_the_person(project, tag, kind, answers):
    gated(project)
    assert kavo("run", "p", "-i", "topic=x", "-d", project).returncode == 0  # makes the log
    refuse(project, tag)
    session = Session(project)
    for line in answers:
        assert session.shows("approve? [y/N]: " if line == "y\n" else "answer> ")
        session.type(line)
    # The asker then waits for its own timeout, which no test waits out.
    assert session.shows("; your answer is not recorded\n")
    session.process.kill()
    session.end()
    [asked] = events_of(project, "approval_requested")
    stream = asked["stream_id"]
    assert (f"  kavo: could not record {kind} on stream '{stream}': refused here; "
            "your answer is not recorded\n") in session.out
    assert not events_of(project, tag)


def test_a_refused_approval_request_fails_the_call_with_the_stores_error(project):
    gated(project)
    assert kavo("run", "p", "-i", "topic=x", "-d", project).returncode == 0  # makes the log
    refuse(project, "approval_requested")

    out = kavo("run", "g", "-d", project, input="y\nblue\n", cwd=project)

    assert out.returncode == 1
    assert "approve? [y/N]" not in out.stdout
    assert "[rejected by human]" not in out.stdout + out.stderr
    assert not (project / "approved.txt").exists()
    [started] = [e for e in events_of(project, "workflow_started")
                 if e["kind"]["data"]["user_message"] == "pipeline: g"]
    stream = started["stream_id"]
    assert (f"kavo: could not record ApprovalRequested on stream '{stream}': refused here; "
            "the run is not recorded as a success") in out.stderr.splitlines()
    [completed] = [e for e in events_of(project, "tool_call_completed")
                   if e["stream_id"] == f"{stream}:step:gate"]
    assert completed["kind"]["data"]["result"] == "refused here"
    assert completed["kind"]["data"]["is_error"] is True
    # The lost write, not the step it failed, is the run's error.
    assert out.stderr.splitlines()[-1] == (
        f"error: could not record ApprovalRequested on stream '{stream}': refused here")
