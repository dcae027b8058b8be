"""A run whose completion the log refuses for good (a trigger here; a lock held until the
run's stop is the same for the command) does not report success: `kavo run` ends with
the loss as its error and status 1, and the run is left open until a later command
finds its process gone and records it failed."""
import json
import sqlite3

from test_cli_run import events_of, kavo, project  # noqa: F401

REFUSE = ("CREATE TRIGGER refuse_completion BEFORE INSERT ON events "
          "WHEN NEW.kind_tag = 'pipeline_completed' "
          "BEGIN SELECT RAISE(ABORT, 'completions are refused here'); END")


def runs_of(root, pipeline):
    out = kavo("runs", "--raw", "-d", root)
    assert out.returncode == 0, out.stderr
    return [run for run in map(json.loads, out.stdout.splitlines()) if run["pipeline"] == pipeline]


def test_a_refused_completion_is_the_commands_error_and_the_run_is_not_left_running(project):
    assert kavo("run", "f", "-d", project).returncode == 1  # makes the log
    with sqlite3.connect(project / ".kavo" / "events.db") as db:
        db.execute(REFUSE)

    out = kavo("run", "p", "-i", "topic=x", "-d", project)

    assert out.returncode == 1, out.stdout
    assert "Pipeline completed successfully." not in out.stdout
    assert "Final output:" not in out.stdout
    [started] = [e for e in events_of(project, "workflow_started")
                 if e["kind"]["data"]["user_message"] == "pipeline: p"]
    stream = started["stream_id"]
    lost = f"could not record PipelineCompleted on stream '{stream}': completions are refused here"
    assert out.stderr.splitlines()[-3:] == [
        f"kavo: {lost}; the run is not recorded as a success",
        f"kavo run: stream {stream}",
        f"error: {lost}",
    ]
    assert [run["status"] for run in runs_of(project, "p")] == ["running"]

    with sqlite3.connect(project / ".kavo" / "events.db") as db:
        db.execute("DROP TRIGGER refuse_completion")
    # The next command that builds a runtime finds the run's process gone.
    assert kavo("run", "p", "-i", "topic=y", "-d", project).returncode == 0
    first, second = sorted(runs_of(project, "p"), key=lambda run: run["started_at"])
    assert first["status"] == "FAIL"
    assert "ended before the run finished" in first["error"]
    assert second["status"] == "ok"
