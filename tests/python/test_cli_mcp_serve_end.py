"""How `kavo mcp serve` ends when its client goes away or it is told to stop: a
client that died closes both of the server's streams, in either order, and
nothing can read what the runs under way produce any more; a stop signal is
followed by a SIGKILL soon after, so the stops are recorded at once."""
import json
import os
import selectors
import signal
import sqlite3
import subprocess
import time
from contextlib import closing, contextmanager

import pytest

from test_cli_mcp_serve import KAVO, NODE, PEERS
from test_cli_mcp_serve import make_project as mcp_project
from test_cli_mcp_tasks import poll

# Bounds that only fire on a hang; every sleep a run starts outlasts them, so
# a server that waited for its runs cannot pass.
GUARD = 60
NAP = 600
STOPPED = "run stopped before it finished"
BROKEN_PIPE = "error: mcp serve: write error: Broken pipe"

NAP_PIPELINE = ("inputs: [{{name: secs}}]\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
                "    args: {{command: \"sleep {}\"}}\nexpose: {{mcp: {{}}}}\n")


def marker(tag):
    """A sleep length no other test runs, long enough to outlast the test."""
    return f"{NAP}.{os.getpid()}{tag}"


def project(root, seconds):
    return mcp_project(root, {"nap": NAP_PIPELINE.format(seconds)})


def env():
    return {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}


def sleeps_running(seconds):
    wanted = f"sleep\0{seconds}\0".encode()
    count = 0
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                count += f.read() == wanted
        except OSError:
            pass
    return count


def log_rows(root, kind):
    """(stream, data) of every `kind` row, in log order."""
    with closing(sqlite3.connect(root / ".kavo" / "events.db", timeout=GUARD)) as conn:
        rows = conn.execute("SELECT stream_id, data FROM events WHERE kind_tag = ? ORDER BY id",
                            (kind,)).fetchall()
    return [(stream, json.loads(data)["kind"]["data"]) for stream, data in rows]


def ends_by_stream(root):
    """For each stream that holds a request, the errors of its completions."""
    ends = {stream: [] for stream, _ in log_rows(root, "pipeline_requested")}
    for stream, done in log_rows(root, "pipeline_completed"):
        ends.setdefault(stream, []).append(done["error"])
    return ends


def completions(root):
    with closing(sqlite3.connect(root / ".kavo" / "events.db", timeout=GUARD)) as conn:
        return conn.execute("SELECT COUNT(*) FROM events "
                            "WHERE kind_tag = 'pipeline_completed'").fetchone()[0]


def call(id, secs, task_id=None):
    params = {"name": "nap", "arguments": {"secs": secs}}
    if task_id:
        params["_meta"] = {"modelcontextprotocol.io/task": {"taskId": task_id}}
    return json.dumps({"jsonrpc": "2.0", "id": id, "method": "tools/call",
                       "params": params}).encode() + b"\n"


@contextmanager
def server_of(root, stderr=subprocess.PIPE):
    server = subprocess.Popen([KAVO, "mcp", "serve", "-d", str(root)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=stderr, env=env())
    try:
        yield server
    finally:
        if server.poll() is None:
            server.kill()
            server.wait(timeout=GUARD)


def close_input(server):
    server.stdin.close()


def close_output(server):
    server.stdout.close()


def close_both(server):
    server.stdin.close()
    server.stdout.close()


# How a client that dies closes the server's streams.
CLOSE_ORDERS = {
    "input, then output": [close_input, close_output],
    "output, then input": [close_output, close_input],
    "both at once": [close_both],
}


@pytest.mark.parametrize("order", CLOSE_ORDERS)
def test_a_client_gone_in_any_order_stops_the_runs_at_once(tmp_path, order):
    seconds = marker(10 + list(CLOSE_ORDERS).index(order))
    root = project(tmp_path / "p", seconds)
    with server_of(root) as server:
        server.stdin.write(call(1, seconds, task_id="t1") + call(2, seconds))
        server.stdin.flush()
        assert poll(lambda: sleeps_running(seconds) == 2, GUARD)
        steps = CLOSE_ORDERS[order]
        for k, step in enumerate(steps):
            if k:
                time.sleep(0.3)
            step(server)
        server.wait(timeout=GUARD)
        last = server.stderr.read().decode().splitlines()[-1]
    assert (server.returncode, last) == (1, BROKEN_PIPE)
    assert poll(lambda: sleeps_running(seconds) == 0, GUARD)
    ends = ends_by_stream(root)
    assert len(ends) == 2 and "mcp-task-t1" in ends
    assert all(errors == [STOPPED] for errors in ends.values()), ends


def first_line(process, limit):
    """The first line `process` writes on its standard output, or None after `limit` seconds."""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(timeout=limit):
            return None
        return process.stdout.readline()


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


@pytest.mark.skipif(NODE is None, reason="node is not installed")
def test_a_killed_sdk_client_leaves_no_run_running(tmp_path):
    seconds = marker(20)
    root = project(tmp_path / "p", seconds)
    client = subprocess.Popen([NODE, str(PEERS / "sdk_tasks.mjs"), str(PEERS), "held", seconds,
                               "--", KAVO, "mcp", "serve", "-d", str(root)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=root)
    try:
        line = first_line(client, GUARD)
        assert line, "the client never saw its calls run"
        server = json.loads(line)["server"]
        client.kill()
        client.wait(timeout=GUARD)
        assert poll(lambda: gone(server), 15)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait(timeout=GUARD)
    assert poll(lambda: sleeps_running(seconds) == 0, GUARD)
    ends = ends_by_stream(root)
    assert len(ends) == 2
    assert all(errors == [STOPPED] for errors in ends.values()), ends


# Enough busy loops to load every core twice over, as a busy machine is.
BUSY_LOOPS = 2 * (os.cpu_count() or 4)
CALLS = 300


@contextmanager
def busy_loops(count):
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def started_runs(root):
    """How many runs started; 0 while the server has not made its log yet."""
    db = root / ".kavo" / "events.db"
    if not db.exists():
        return 0
    try:
        with closing(sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=GUARD)) as conn:
            return conn.execute("SELECT COUNT(*) FROM events "
                                "WHERE kind_tag = 'workflow_started'").fetchone()[0]
    except sqlite3.OperationalError:  # its tables are not made yet
        return 0


def sigterm_pending(pid):
    with open(f"/proc/{pid}/status") as f:
        masks = [int(line.split()[1], 16) for line in f if line.startswith(("SigPnd:", "ShdPnd:"))]
    return any(mask & (1 << (signal.SIGTERM - 1)) for mask in masks)


def every_command_running(root, seconds):
    return poll(lambda: sleeps_running(seconds) == CALLS, 4 * GUARD)


def a_second_after_every_run_started(root, seconds):
    """While the runs still start their commands and queue their records."""
    if not poll(lambda: started_runs(root) == CALLS, 4 * GUARD):
        return False
    time.sleep(1)
    return True


# When the client stops its server, and how many SIGTERMs it sends: a second
# one may end the server at once, but only after the record.
STOPS = {
    "every command running": (every_command_running, 1),
    "a second after every run started": (a_second_after_every_run_started, 1),
    "every command running, twice": (every_command_running, 2),
}


@pytest.mark.parametrize("stop", STOPS)
def test_three_hundred_runs_are_recorded_stopped_before_a_kill_two_seconds_after_sigterm(
        tmp_path, stop):
    seconds = marker(30 + list(STOPS).index(stop))
    root = project(tmp_path / "p", seconds)
    moment, signals = STOPS[stop]
    # Each call's run prints its plan on standard error: more than a pipe holds.
    with open(tmp_path / "stderr", "wb") as stderr, busy_loops(BUSY_LOOPS), \
            server_of(root, stderr) as server:
        server.stdin.write(b"".join(call(n, seconds) for n in range(1, CALLS + 1)))
        server.stdin.flush()
        assert moment(root, seconds)
        for _ in range(signals):
            # A signal sent while the last one is pending would merge with it.
            assert poll(lambda: not sigterm_pending(server.pid), GUARD)
            server.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        recorded = None
        while time.monotonic() - sent < 2:
            if completions(root) == CALLS:
                recorded = time.monotonic() - sent
                break
            time.sleep(0.02)
        time.sleep(max(0.0, 2 - (time.monotonic() - sent)))
        if server.poll() is None:
            server.kill()
        server.wait(timeout=GUARD)
    print(f"{CALLS} stops recorded {recorded} s after SIGTERM; exit status {server.returncode}")
    assert poll(lambda: sleeps_running(seconds) == 0, GUARD)
    ends = ends_by_stream(root)
    assert len(ends) == CALLS
    unstopped = [errors for errors in ends.values() if errors != [STOPPED]]
    assert not unstopped, f"{len(unstopped)} of {CALLS} runs not recorded stopped once"
    # Ended by the signal, once the record was written, or killed after the grace.
    assert server.returncode in (-signal.SIGTERM, -signal.SIGKILL)
