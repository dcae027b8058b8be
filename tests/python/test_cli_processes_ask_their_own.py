"""Several processes on one project: a request is asked only where its asker waits for
the answer, and a process of another pid namespace holds its runs, claims and requests
only while it keeps renewing them."""
import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import threading

import pytest

from test_cli_mcp_tasks import poll, sleep_running
from test_cli_process_end import env, kill_sleep, make_project, markers, runs_of, unshare_works
from test_cli_run import KAVO
from test_cli_serve import approval_rows, completion, request, serve  # noqa: F401

GUARD = 60  # a hang guard, never a timing expectation
# Short enough for a test to see a silent owner given up; every process of a test
# gets it, as every process of one installation would.
BOUND = "5"
UNSHARE = ["unshare", "--pid", "--fork", "--mount-proc"]
needs_unshare = pytest.mark.skipif(not unshare_works(), reason="needs `unshare --pid` (root)")


def bound_env():
    return {**env(), "KAVO_OWNER_RENEWAL_BOUND_SECS": BOUND}


def decisions(root):
    """(approval id, kind, decided_by) of every approval answer, in log order."""
    out = []
    for tag, data in approval_rows(root):
        payload = json.loads(data)["kind"]["data"]
        out.append((payload["approval_id"], tag, payload.get("decided_by")))
    return out


def requested_ids(root):
    return [approval for approval, tag, _ in decisions(root) if tag == "approval_requested"]


def db_value(root, sql, *args):
    with contextlib.closing(sqlite3.connect(root / ".kavo" / "events.db")) as conn:
        row = conn.execute(sql, args).fetchone()
    return row[0] if row else None


def test_serve_never_prompts_for_another_processes_approval(tmp_path, serve):  # noqa: F811
    root = make_project(tmp_path / "p", *markers(90))
    server = serve("gate", "--poll-interval-ms", "20", "-d", root)
    server.read_until(lambda line: line.startswith("  press Ctrl+C"))
    # Another terminal's run asks at its own prompt; serve's watcher sees the request.
    other = subprocess.Popen([KAVO, "run", "gate", "-d", str(root)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())
    try:
        assert poll(lambda: len(requested_ids(root)) == 1, GUARD)
        (theirs,) = requested_ids(root)
        # Serve's own request comes after the other one in the log, so a prompt for the
        # other one would be on serve's terminal first and take the answer.
        request(root, "gate", "own")
        assert poll(lambda: len(requested_ids(root)) == 2, GUARD)
        (mine,) = [approval for approval in requested_ids(root) if approval != theirs]
        server.process.stdin.write("y\n")
        server.process.stdin.flush()
        data, _, _ = completion(root, "own")
        assert data["success"] is True
        other.stdin.write("n\n")
        other.stdin.flush()
        other_out, _ = other.communicate(timeout=GUARD)
    finally:
        if other.poll() is None:
            other.kill()
    code, out, _ = server.interrupt()
    assert code == 0
    assert out.count("--- approval required") == 1
    assert other_out.count("--- approval required") == 1
    # One decision each, by the terminal of the process that asked.
    answers = [(approval, tag, by) for approval, tag, by in decisions(root)
               if tag != "approval_requested"]
    assert sorted(answers) == sorted([(mine, "approval_granted", "terminal:terminal"),
                                      (theirs, "approval_denied", "terminal:terminal")])


def readline_within(stream, seconds=GUARD):
    """The next line of a process's pipe; a failure when none comes in time. The
    reader left waiting ends when the test's clean-up kills the process."""
    line = []
    reader = threading.Thread(target=lambda: line.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    if not line:
        raise AssertionError(f"no line within {seconds} s")
    return line[0]


def read_banner(process):
    """Reads a serve's standard output up to its banner's last line."""
    lines = []
    while line := readline_within(process.stdout):
        lines.append(line)
        if line.startswith("  press Ctrl+C"):
            return
    raise AssertionError(f"no banner; output: {lines!r}")


def ns_child(launcher):
    """The host pid of the process `unshare --fork` started (pid 1 of its namespace)."""
    def child():
        try:
            with open(f"/proc/{launcher.pid}/task/{launcher.pid}/children") as f:
                pids = f.read().split()
        except OSError:
            return None
        return int(pids[0]) if pids else None
    assert poll(lambda: child() is not None, GUARD)
    return child()


@needs_unshare
def test_a_start_in_this_namespace_leaves_a_renewing_askers_request_to_it(tmp_path):
    root = make_project(tmp_path / "p", *markers(91))
    server = subprocess.Popen([*UNSHARE, KAVO, "serve", "gate", "--poll-interval-ms", "20",
                               "-d", str(root)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=bound_env(),
                              start_new_session=True)
    inner = None
    try:
        # unshare passes no signal on: Ctrl+C goes to the contained serve itself.
        inner = ns_child(server)
        read_banner(server)
        request(root, "gate", "contained")
        assert poll(lambda: len(requested_ids(root)) == 1, GUARD)
        (asked,) = requested_ids(root)
        noted = db_value(root, "SELECT renewed_at FROM request_owners WHERE request_id = ?", asked)
        # Wait past the bound: only the asker's renewals keep its request its own.
        bound = int(BOUND)
        assert poll(lambda: db_value(root, "SELECT renewed_at FROM request_owners "
                                     "WHERE request_id = ?", asked) > noted + bound, GUARD)
        # A run on the host, with no terminal to ask on, neither denies nor asks it.
        quick = subprocess.run([KAVO, "run", "quick", "-d", str(root)], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, env=bound_env(), timeout=GUARD)
        assert quick.returncode == 0, quick.stderr
        assert "approval required" not in quick.stdout + quick.stderr
        assert [tag for _, tag, _ in decisions(root)] == ["approval_requested"]
        # The person at the contained serve decides it, once.
        server.stdin.write("y\n")
        server.stdin.flush()
        data, _, _ = completion(root, "contained")
        assert data["success"] is True
    finally:
        try:
            if inner is not None:
                os.kill(inner, signal.SIGINT)
            server.communicate(timeout=GUARD)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(server.pid, signal.SIGKILL)
            server.communicate()
    assert [(tag, by) for _, tag, by in decisions(root)] == [
        ("approval_requested", None), ("approval_granted", "terminal:terminal")]


@needs_unshare
def test_a_killed_serve_of_another_namespace_lets_its_stream_go_once_silent(tmp_path, serve):  # noqa: F811
    a, b = markers(92)
    root = make_project(tmp_path / "p", a, b)
    contained = subprocess.Popen([*UNSHARE, KAVO, "serve", "nap", "--poll-interval-ms", "20",
                                  "-d", str(root)], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 env=bound_env(), start_new_session=True)
    host = None
    try:
        inner = ns_child(contained)
        read_banner(contained)
        request(root, "nap", "S")
        assert poll(lambda: sleep_running(a) and sleep_running(b), GUARD)
        # A serve on the host meets the stream held by the contained one, and says so once:
        # first when it cannot record its refusal of a request for no pipeline, then
        # neither for that nor when it cannot start the next request.
        host = subprocess.Popen([KAVO, "serve", "--all", "--poll-interval-ms", "20", "-d",
                                 str(root)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=bound_env())
        read_banner(host)
        request(root, "ghost", "S")
        request(root, "quick", "S")
        notice = readline_within(host.stderr)
        assert notice.startswith("kavo: stream 'S' waits: process 1 of pid namespace pid:[")
        assert " since " in notice and f"renewed its claim for {BOUND} s" in notice
        # Killed: its claim is no longer renewed, and after the bound the host takes the stream.
        os.kill(inner, signal.SIGKILL)
        contained.communicate(timeout=GUARD)
        data, source, _ = completion_of_pipeline(root, "S", "ghost")
        assert (data["error"], source) == ("pipeline 'ghost' not found", "kavo-serve")
        data, source, _ = completion_of_pipeline(root, "S", "quick")
        assert (data["success"], source) == (True, "kavo-serve")
        host.send_signal(signal.SIGINT)
        _, err = host.communicate(timeout=GUARD)
        assert host.returncode == 0
        assert "waits:" not in err  # said once
    finally:
        kill_sleep(a)
        kill_sleep(b)
        if contained.poll() is None:
            os.killpg(contained.pid, signal.SIGKILL)
        if host is not None and host.poll() is None:
            host.kill()
    # The next start closes the silent run once, as a dead owner's.
    for _ in range(2):
        quick = subprocess.run([KAVO, "run", "quick", "-d", str(root)], capture_output=True,
                               text=True, env=bound_env(), timeout=GUARD)
        assert quick.returncode == 0, quick.stderr
    (nap,) = runs_of(root, "nap")
    assert (nap["status"], nap["error"]) == (
        "FAIL", "the process running it (pid 1) ended before the run finished")
    assert db_value(root, "SELECT COUNT(*) FROM events WHERE stream_id = 'S' AND "
                    "kind_tag = 'pipeline_completed'") == 3
    assert db_value(root, "SELECT COUNT(*) FROM request_claims WHERE completed = 0") == 0


def completion_of_pipeline(root, stream, pipeline):
    """The PipelineCompleted of `pipeline` on `stream`, waited for."""
    found = []

    def look():
        with contextlib.closing(sqlite3.connect(root / ".kavo" / "events.db")) as conn:
            rows = conn.execute("SELECT data, source, correlation_id FROM events WHERE "
                                "stream_id = ? AND kind_tag = 'pipeline_completed'",
                                (stream,)).fetchall()
        found[:] = [(json.loads(data)["kind"]["data"], source, correlation)
                    for data, source, correlation in rows
                    if json.loads(data)["kind"]["data"]["pipeline"] == pipeline]
        return bool(found)
    assert poll(look, GUARD)
    return found[0]
