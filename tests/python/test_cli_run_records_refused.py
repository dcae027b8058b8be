"""Every record of a run is one of its writes: the policy's records and the shell
session's events that the log refuses for good (a trigger here) are said, and the run
does not end a success; from its first lost write the run acts no more, its later
writes still tried; a fork refused part-way is listed failed, not left running."""
import shutil
import sqlite3

import pytest

from test_cli_completion_refused import runs_of
from test_cli_run import events_of, kavo, project  # noqa: F401
from test_cli_serve import completion, request, serve  # noqa: F401


def refuse(root, tag, after=0):
    """Refuses every row of kind `tag` the log is given once `after` more have been."""
    with sqlite3.connect(root / ".kavo" / "events.db") as db:
        [base] = db.execute("SELECT coalesce(max(id), 0) FROM events").fetchone()
        db.execute(f"CREATE TRIGGER refuse_{tag} BEFORE INSERT ON events "
                   f"WHEN NEW.kind_tag = '{tag}' AND (SELECT count(*) FROM events "
                   f"WHERE kind_tag = '{tag}' AND id > {base}) >= {after} "
                   "BEGIN SELECT RAISE(ABORT, 'refused here'); END")


def refuse_after(root, count):
    """Refuses every row the log is given once `count` more have been; the rows so far."""
    with sqlite3.connect(root / ".kavo" / "events.db") as db:
        [base] = db.execute("SELECT coalesce(max(id), 0) FROM events").fetchone()
        db.execute("CREATE TRIGGER refuse_after BEFORE INSERT ON events "
                   f"WHEN (SELECT count(*) FROM events WHERE id > {base}) >= {count} "
                   f"BEGIN SELECT RAISE(ABORT, 'refused after {count}'); END")
    return base


MARK = """name: mark
description: leave a mark
parameters: {type: object, properties: {name: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'touch marks/${args.name}'}
"""
CHAIN = """name: chain
steps:
  - id: s1
    tool: mark
    args: {name: s1}
  - id: s2
    tool: mark
    depends_on: [s1]
    args: {name: s2}
  - id: s3
    tool: mark
    depends_on: [s2]
    args: {name: s3}
"""


def with_chain(root):
    """Gives a project the pipeline `chain`: three steps in a row, each leaving its mark in
    `marks/` when its command runs."""
    config = root / "project.yml"
    config.write_text(config.read_text().replace("allow: [", "allow: ['touch marks/*', "))
    (root / "tools" / "mark.yml").write_text(MARK)
    (root / "pipelines" / "chain.yml").write_text(CHAIN)
    (root / "marks").mkdir()
    return root


def marks(root):
    return sorted(mark.name for mark in (root / "marks").iterdir())


def rows_after(root, base):
    """The type of each event the log holds past the row `base`, in order."""
    return [event["kind"]["type"] for event in events_of(root)[base:]]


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


def test_a_run_runs_no_command_after_its_first_lost_write(tmp_path, project):
    """Whichever of the run's writes is the first the log refuses (the policy's record
    of a verdict, the shell's start, a step's result, ...), no command runs after it and
    no further step starts; the loss is the run's error, said as it happens."""
    assert kavo("run", "f", "-d", with_chain(project)).returncode == 1  # makes the log

    def run_refusing_after(count):
        root = tmp_path / f"after-{count}"
        shutil.copytree(project, root)
        base = refuse_after(root, count) if count is not None else len(events_of(root))
        return kavo("run", "chain", "-d", root), marks(root), rows_after(root, base)

    out, ran, rows = run_refusing_after(None)
    assert (out.returncode, ran) == (0, ["s1", "s2", "s3"]), out.stderr
    ended = rows.index("PipelineCompleted")
    for count, lost in enumerate(rows):
        out, ran, recorded = run_refusing_after(count)
        # A step's command runs once its verdict and its shell's start are recorded.
        cleared = recorded.count("IntentionEvaluated") if "ShellSessionStarted" in recorded else 0
        assert ran == ["s1", "s2", "s3"][:cleared], (count, lost, out.stdout)
        said = [line for line in out.stderr.splitlines() if line.startswith("kavo: could not")]
        assert said[0].startswith(f"kavo: could not record {lost} on stream 'pipeline-chain-"), \
            (count, said)
        if count > ended:
            assert out.returncode == 0, (count, lost, out.stderr)
            continue
        error = said[0].removeprefix("kavo: ").removesuffix("; the run is not recorded as a "
                                                            "success")
        assert error.endswith(f"': refused after {count}"), (count, said)
        assert (out.returncode, out.stderr.splitlines()[-1]) == (1, f"error: {error}"), count
        # No level starts after the one whose write was lost.
        levels = [line for line in out.stdout.splitlines() if line.startswith("  Level ")]
        assert len(levels) == rows[:count + 1].count("WorkflowNodeStarted"), (count, lost)


def test_a_served_run_whose_policy_record_is_lost_acts_no_more(project, serve):
    """Under `serve`, as under `run`: the log refuses the policy's record of the second
    step's verdict, and every later one; that step's command does not run, no further
    step starts, and the router records the run failed with the loss."""
    server = serve("chain", "--poll-interval-ms", "20", "-d", with_chain(project))
    server.read_until(lambda line: line.startswith("  press Ctrl+C"))
    refuse(project, "intention_evaluated", after=1)

    request(project, "chain", "outside-chain")

    data, source, _ = completion(project, "outside-chain")
    lost = "could not record IntentionEvaluated on stream 'outside-chain': refused here"
    assert (data["success"], data["error"], source) == (False, lost, "kavo-serve")
    assert marks(project) == ["s1"]
    assert [e["kind"]["data"]["node_id"] for e in events_of(project, "workflow_node_started")
            if e["stream_id"] == "outside-chain"] == ["s1", "s2"]
    status, _, err = server.interrupt()
    assert status == 0
    assert f"kavo: {lost}; the run is not recorded as a success" in err.splitlines()


def test_a_gated_call_whose_verdict_is_lost_asks_nobody(project):
    """The policy's record of a call that needs a person's approval is lost: the run acts
    no more, so nobody is asked (no prompt, no request recorded) and the call does not
    run, whatever the answer would have been."""
    root = with_chain(project)
    mark = root / "tools" / "mark.yml"
    mark.write_text(mark.read_text().replace("requires_approval: false",
                                             "requires_approval: true"))
    assert kavo("run", "f", "-d", root).returncode == 1  # makes the log
    refuse(root, "intention_evaluated")

    out = kavo("run", "chain", "-d", root, input="y\n")

    lost = "could not record IntentionEvaluated on stream 'pipeline-chain-"
    assert out.returncode == 1
    assert out.stderr.splitlines()[-1].startswith(f"error: {lost}"), out.stderr
    assert "approve" not in (out.stdout + out.stderr).lower(), out.stdout
    assert events_of(root, "approval_requested") == []
    assert marks(root) == []
