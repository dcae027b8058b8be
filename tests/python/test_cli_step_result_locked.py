"""A step that ends while another process holds the log's write lock past the store's
busy timeout: its result is recorded once the lock goes, the run ends as it would have,
and nothing is said of a lost write."""
import os
import sqlite3
import subprocess
import time

from test_cli_mcp_tasks import poll
from test_cli_run import KAVO, events_of, kavo

GUARD = 60  # seconds: a hang guard
# How long the lock is kept once the step has ended: past the store's 5 s busy
# timeout, so that the step's first write is refused.
HOLD = 6.5

PIPELINE = """name: held
steps:
  - id: hold
    tool: execute_shell_command
    args: {{command: "sh {script}"}}
output: {{step: hold}}
"""
# Waits for the test's word, so that the step ends while the lock is held.
SCRIPT = """touch {marks}/started
while [ ! -e {marks}/go ]; do sleep 0.05; done
echo the held result
touch {marks}/ended
"""


def test_a_step_that_ends_while_the_log_is_locked_has_its_result_recorded(tmp_path):
    root = tmp_path / "p"
    (root / "pipelines").mkdir(parents=True)
    marks = tmp_path / "marks"
    marks.mkdir()
    script = tmp_path / "hold.sh"
    script.write_text(SCRIPT.format(marks=marks))
    (root / "project.yml").write_text(
        "name: demo\npolicy: {enabled: true, allow: ['sh *'], deny: []}\n")
    (root / "pipelines" / "held.yml").write_text(PIPELINE.format(script=script))
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    run = subprocess.Popen([KAVO, "run", "held"], cwd=root, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert poll(lambda: (marks / "started").exists(), GUARD)
        lock = sqlite3.connect(root / ".kavo" / "events.db", timeout=GUARD, isolation_level=None)
        try:
            lock.execute("BEGIN IMMEDIATE")
            (marks / "go").touch()
            assert poll(lambda: (marks / "ended").exists(), GUARD)
            time.sleep(HOLD)
        finally:
            lock.close()
        out, err = run.communicate(timeout=GUARD)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait(timeout=GUARD)
    assert run.returncode == 0, err
    assert "could not record" not in err
    results = [e["kind"]["data"]["result"] for e in events_of(root, "tool_call_completed")]
    assert len(results) == 1 and "the held result" in results[0]
    [completed] = events_of(root, "pipeline_completed")
    assert completed["kind"]["data"]["success"] is True
    assert kavo("verify", cwd=root).returncode == 0
