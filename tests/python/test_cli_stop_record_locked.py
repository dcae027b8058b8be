"""A stop whose record cannot be written, because another process holds the log's
write lock past the store's busy timeout: `serve` and `mcp serve` say so on standard
error, with the runs left open and the store's error, and once the lock is let go the
runs still record their own ends."""
import json
import os
import queue
import signal
import sqlite3
import subprocess
import threading
from contextlib import closing

import pytest

from test_cli_mcp_serve import make_project as mcp_project
from test_cli_mcp_tasks import poll, sleep_running
from test_cli_run import KAVO
from test_cli_serve import request

GUARD = 60  # seconds: a hang guard; the store's own busy timeout is 5 s

NAP = ("inputs: [{{name: msg}}]\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
       "    args: {{command: \"sleep {}\"}}\nexpose: {{mcp: {{}}}}\n")


def env():
    return {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}


def lines_of(stream):
    """A queue that receives each line of `stream` as it comes, then None."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return lines


def line_where(lines, wanted):
    """The first line that `wanted` accepts; None once the stream ended without one."""
    while True:
        line = lines.get(timeout=GUARD)
        if line is None or wanted(line):
            return line


def start_serve(root, seconds):
    server = subprocess.Popen([KAVO, "serve", "nap", "--poll-interval-ms", "20", "-d", str(root)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env())
    out = lines_of(server.stdout)
    assert line_where(out, lambda line: line.startswith("  press Ctrl+C"))
    request(root, "nap", "outside-nap", inputs={"msg": "m"})
    return server


def start_mcp_serve(root, seconds):
    server = subprocess.Popen([KAVO, "mcp", "serve", "-d", str(root)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())
    server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                   "params": {"name": "nap", "arguments": {"msg": "m"}}}) + "\n")
    server.stdin.flush()
    lines_of(server.stdout)
    return server


SERVERS = {"serve": (start_serve, "serve stopped before the run finished"),
           "mcp serve": (start_mcp_serve, "run stopped before it finished")}


def completions(root):
    with closing(sqlite3.connect(root / ".kavo" / "events.db", timeout=GUARD)) as conn:
        rows = conn.execute("SELECT data FROM events WHERE kind_tag = 'pipeline_completed'")
        return [json.loads(data)["kind"]["data"]["error"] for data, in rows]


@pytest.mark.parametrize("command", SERVERS)
def test_a_stop_record_that_cannot_be_written_is_said_on_standard_error(tmp_path, command):
    seconds = f"600.{os.getpid()}{list(SERVERS).index(command) + 81}"
    root = mcp_project(tmp_path / "p", {"nap": NAP.format(seconds)})
    start, stopped = SERVERS[command]
    server = start(root, seconds)
    try:
        errors = lines_of(server.stderr)
        # The run's command runs: its start and its owner are in the log.
        assert poll(lambda: sleep_running(seconds), GUARD)
        lock = sqlite3.connect(root / ".kavo" / "events.db", timeout=GUARD, isolation_level=None)
        try:
            lock.execute("BEGIN IMMEDIATE")
            server.send_signal(signal.SIGTERM)
            said = line_where(errors, lambda line: "could not record" in line)
        finally:
            lock.close()
        server.wait(timeout=GUARD)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait(timeout=GUARD)
    assert said == (f"{command}: could not record the stop of 1 run: database is locked; "
                    "the next start records it as ended")
    assert server.returncode == -signal.SIGTERM
    # With the lock let go, the run recorded its own end.
    assert completions(root) == [stopped]
    assert poll(lambda: not sleep_running(seconds), GUARD)


def test_a_stopped_run_says_each_of_its_closing_records_the_lock_refused(tmp_path):
    """`kavo run` stopped while another process holds the lock: its failed
    WorkflowCompleted and its PipelineCompleted are each tried, and each loss is said;
    once the lock is gone, the next command records the run as ended."""
    seconds = f"600.{os.getpid()}83"
    root = mcp_project(tmp_path / "p", {"nap": NAP.format(seconds)})
    run = subprocess.Popen([KAVO, "run", "nap", "-i", "msg=m", "-d", str(root)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=env())
    try:
        errors = lines_of(run.stderr)
        assert poll(lambda: sleep_running(seconds), GUARD)
        lock = sqlite3.connect(root / ".kavo" / "events.db", timeout=GUARD, isolation_level=None)
        try:
            lock.execute("BEGIN IMMEDIATE")
            run.send_signal(signal.SIGTERM)
            said = [line_where(errors, lambda line: "could not record" in line)
                    for _ in range(2)]
        finally:
            lock.close()
        run.wait(timeout=GUARD)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait(timeout=GUARD)
    assert run.returncode == -signal.SIGTERM
    # However the run ended, its stream id is said last.
    rest = iter(lambda: errors.get(timeout=GUARD), None)
    stream = said[0].split(" on stream '")[1].split("'")[0]
    assert list(rest) == [f"kavo run: stream {stream}"]
    assert [line.split(" on stream ")[0] for line in said] == [
        "kavo: could not record WorkflowCompleted", "kavo: could not record PipelineCompleted"]
    for line in said:
        assert line.endswith("': database is locked; the run is not recorded as a success")
    assert completions(root) == []
    # Any command that builds the project's runtime finds the run's process gone.
    assert subprocess.run([KAVO, "run", "echo", "-i", "msg=hi", "-d", str(root)],
                          capture_output=True, env=env(), timeout=GUARD).returncode == 0
    ended, echoed = completions(root)
    assert echoed is None
    assert "ended before the run finished" in ended
