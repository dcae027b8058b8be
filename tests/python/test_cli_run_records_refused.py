"""Every record of a run is one of its writes: the policy's records and the shell
session's events that the log refuses for good (a trigger here) are said, and the run
does not end a success; a fork refused part-way is listed failed, not left running."""
import sqlite3

import pytest

from test_cli_completion_refused import runs_of
from test_cli_run import events_of, kavo, project  # noqa: F401


def refuse(root, tag):
    with sqlite3.connect(root / ".kavo" / "events.db") as db:
        db.execute(f"CREATE TRIGGER refuse_{tag} BEFORE INSERT ON events "
                   f"WHEN NEW.kind_tag = '{tag}' BEGIN SELECT RAISE(ABORT, 'refused here'); END")


@pytest.mark.parametrize("tag, kind", [
    ("intention_emitted", "IntentionEmitted"),
    ("intention_evaluated", "IntentionEvaluated"),
    ("shell_session_started", "ShellSessionStarted"),
])
def test_a_record_the_log_refuses_for_good_is_said_and_fails_the_run(project, tag, kind):
    assert kavo("run", "f", "-d", project).returncode == 1  # makes the log
    refuse(project, tag)

    out = kavo("run", "p", "-i", "topic=x", "-d", project)

    assert out.returncode == 1, out.stdout
    assert "Pipeline completed successfully." not in out.stdout
    [started] = [e for e in events_of(project, "workflow_started")
                 if e["kind"]["data"]["user_message"] == "pipeline: p"]
    lost = f"could not record {kind} on stream '{started['stream_id']}': refused here"
    said = out.stderr.splitlines()
    assert f"kavo: {lost}; the run is not recorded as a success" in said
    assert said[-1] == f"error: {lost}"
    [run] = runs_of(project, "p")
    assert (run["status"], run["error"]) == ("FAIL", lost)


def test_the_shells_end_refused_after_the_runs_end_is_said_and_the_run_stands(project):
    assert kavo("run", "f", "-d", project).returncode == 1  # makes the log
    refuse(project, "shell_session_closed")

    out = kavo("run", "p", "-i", "topic=x", "-d", project)

    assert out.returncode == 0, out.stderr
    assert "Pipeline completed successfully." in out.stdout
    [started] = [e for e in events_of(project, "workflow_started")
                 if e["kind"]["data"]["user_message"] == "pipeline: p"]
    stream = started["stream_id"]
    assert (f"kavo: could not record ShellSessionClosed on stream '{stream}': refused here; "
            "the run's recorded end stands") in out.stderr.splitlines()
    [run] = runs_of(project, "p")
    assert run["status"] == "ok"


def test_a_fork_refused_after_its_first_row_is_listed_failed_not_running(project):
    assert kavo("run", "p", "-i", "topic=x", "-d", project).returncode == 0
    [parent] = runs_of(project, "p")
    refuse(project, "resume_forked")

    out = kavo("resume", parent["run_id"], "--from-step", "s2", "-d", project)

    assert out.returncode == 1
    error = "failed to append event: connection error: refused here"
    assert out.stderr.splitlines()[-1] == f"error: {error}"
    [fork] = [run for run in runs_of(project, "p") if run["run_id"] != parent["run_id"]]
    assert (fork["status"], fork["error"]) == ("FAIL", error)
    assert (f"kavo: could not record ResumeForked on stream '{fork['stream_id']}': refused here; "
            "the run is not recorded as a success") in out.stderr.splitlines()
