"""`kavo serve` as a user runs it: requests appended to the store by another process become
runs closed by the server's PipelineCompleted; Ctrl+C ends it with status 0."""
import json
import os
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import BUILD_DIR
from kavo import Event, EventStore

KAVO = str(BUILD_DIR / "kavo")
GUARD = 60  # seconds: a hang guard, never a timing expectation
NOTE = ("  note:  runtime.context not set \u2014 using engine defaults; see docs/context.md "
        "for chat/coding profiles\n")

SAY = """name: say
description: print a line
parameters: {type: object, properties: {text: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'echo ${args.text}'}
"""


def pipeline(name):
    return (f"name: {name}\ninputs: [{{name: topic}}]\nsteps:\n  - id: s1\n    tool: say\n"
            f"    args: {{text: \"{name} ${{inputs.topic}}\"}}\n")


def make_project(root, names=("a", "b"), extra=""):
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *']\n" + extra)
    (root / "tools" / "say.yml").write_text(SAY)
    for name in names:
        (root / "pipelines" / f"{name}.yml").write_text(pipeline(name))
    return root


def kavo(*args):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=GUARD)


class Server:
    """`kavo serve` in the background; its standard output read line by line."""

    def __init__(self, *args):
        env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
        self.process = subprocess.Popen([KAVO, "serve", *map(str, args)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=env)
        self.lines = []

    def read_until(self, predicate):
        deadline = time.monotonic() + GUARD
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            if predicate(line):
                return line
        raise AssertionError(f"not seen; output so far: {self.lines!r}")

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=GUARD)
        self.lines.append(out)
        return self.process.returncode, "".join(self.lines), err

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


@pytest.fixture
def serve():
    servers = []

    def start(*args):
        server = Server(*args)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.kill()


def request(root, name, stream, correlation=None, inputs=None):
    store = EventStore(str(root / ".kavo" / "events.db"))
    event = Event(stream, {"type": "PipelineRequested",
                           "data": {"pipeline": name, "inputs": inputs or {}}}, "test")
    if correlation:
        event.with_correlation(correlation)
    store.append(event)


def completion(root, stream):
    """The PipelineCompleted of `stream`, waited for."""
    deadline = time.monotonic() + GUARD
    while time.monotonic() < deadline:
        with sqlite3.connect(root / ".kavo" / "events.db") as conn:
            rows = conn.execute("SELECT data, source, correlation_id FROM events WHERE stream_id = ? "
                                "AND kind_tag = 'pipeline_completed'", (stream,)).fetchall()
        if rows:
            (data, source, correlation), = rows
            return json.loads(data)["kind"]["data"], source, correlation
        time.sleep(0.05)
    raise AssertionError(f"no PipelineCompleted on {stream}")


@pytest.mark.parametrize("names, pipelines, error", [
    ([], ("a",), "missing pipeline name. Pass one or more pipeline names, or `--all`."),
    (["a", "zz", "yy"], ("a", "b"), "pipeline(s) not found: yy, zz. Available: a, b"),
    (["x"], (), "pipeline(s) not found: x. Available: (none)"),
    (["--all"], (), "--all requires at least one pipeline in the project"),
])
def test_served_names_are_checked_first(tmp_path, names, pipelines, error):
    root = make_project(tmp_path / "p", pipelines)
    out = kavo("serve", *names, "-d", root)
    assert (out.returncode, out.stdout, out.stderr) == (1, "", f"error: {error}\n")
    assert not (root / ".kavo").exists()


def test_a_request_from_another_process_runs_and_ctrl_c_ends_the_server(tmp_path, serve):
    root = make_project(tmp_path / "p")
    server = serve("b", "a", "b", "--poll-interval-ms", "20", "-d", root)
    server.read_until(lambda line: line.startswith("  press Ctrl+C"))
    assert server.lines == [
        "kavo serve: listening for PipelineRequested events targeting a, b\n",
        f"  store: {root}/.kavo/events.db\n",
        "  poll:  20ms\n",
        "  press Ctrl+C to stop\n",
    ]
    assert server.read_until(lambda line: True) == NOTE

    corr = "0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a"
    request(root, "a", "outside-1", corr, {"topic": "t"})
    line = server.read_until(lambda line: "received" in line)
    assert line == f"  -> received PipelineRequested for 'a' (corr={corr}, stream=outside-1)\n"
    data, source, correlation = completion(root, "outside-1")
    assert (data, source, correlation) == (
        {"pipeline": "a", "success": True, "final_output": "a t", "error": None}, "kavo-serve", corr)

    status, out, err = server.interrupt()
    assert (status, err) == (0, "")
    assert out.endswith("\nshutting down\u2026\n")


def test_all_takes_any_name_and_gives_a_fresh_correlation(tmp_path, serve):
    root = make_project(tmp_path / "p", ("b", "a"), extra="runtime: {context: {min_tail_turns: 5}}\n")
    server = serve("--all", "--poll-interval-ms", "20", "-d", root)
    first = server.read_until(lambda line: line.startswith("kavo serve:"))
    assert first == ("kavo serve: listening for PipelineRequested events targeting "
                     "any pipeline (--all): a, b\n")
    server.read_until(lambda line: line.startswith("  press Ctrl+C"))
    request(root, "ghost", "outside-2")
    line = server.read_until(lambda line: "received" in line)
    assert line.startswith("  -> received PipelineRequested for 'ghost' (corr=")
    corr = line.split("corr=")[1].split(",")[0]
    assert len(corr) == 36 and corr[14] == "4"
    data, source, correlation = completion(root, "outside-2")
    assert (data["success"], data["error"], source, correlation) == (
        False, "pipeline 'ghost' not found", "kavo-serve", corr)
    status, out, _ = server.interrupt()
    assert status == 0
    assert NOTE not in out


def test_named_serving_ignores_other_pipelines(tmp_path, serve):
    root = make_project(tmp_path / "p")
    server = serve("a", "--poll-interval-ms", "20", "-d", root)
    server.read_until(lambda line: line.startswith("  press Ctrl+C"))
    request(root, "b", "other")
    # A stream id from outside cannot drive the terminal.
    request(root, "a", "mine\x1b[2J")
    completion(root, "mine\x1b[2J")
    status, out, _ = server.interrupt()
    assert status == 0
    assert "for 'b'" not in out and "stream=mine\ufffd[2J)\n" in out
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        assert conn.execute("SELECT COUNT(*) FROM events WHERE stream_id = 'other'").fetchone() == (1,)


def approval_rows(root):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        return conn.execute("SELECT kind_tag, data FROM events WHERE kind_tag LIKE 'approval_%' "
                            "ORDER BY id").fetchall()


def test_an_approval_pending_in_a_live_server_is_left_to_it_by_a_run(tmp_path, serve):
    root = make_project(tmp_path / "p", ("a",))
    (root / "project.yml").write_text("name: demo\npolicy:\n  enabled: true\n"
                                      "  allow: ['echo *', 'touch *']\n"
                                      "  require_approval: ['touch *']\n")
    (root / "pipelines" / "gate.yml").write_text(
        "name: gate\nsteps:\n  - id: g\n    tool: execute_shell_command\n"
        "    args: {command: \"touch approved.txt\"}\n")
    server = serve("gate", "--poll-interval-ms", "20", "-d", root)
    server.read_until(lambda line: line.startswith("  press Ctrl+C"))
    request(root, "gate", "outside-3")
    deadline = time.monotonic() + GUARD
    while not approval_rows(root) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [tag for tag, _ in approval_rows(root)] == ["approval_requested"]

    # The run's start-up replay finds the request of a process that still runs:
    # it neither expires it nor asks for it again.
    out = kavo("run", "a", "-d", root, "-i", "topic=t")
    assert out.returncode == 0, out.stderr
    assert "approval required" not in out.stderr + out.stdout
    assert [tag for tag, _ in approval_rows(root)] == ["approval_requested"]

    # The server's own prompt still decides it.
    server.process.stdin.write("y\n")
    server.process.stdin.flush()
    data, _, _ = completion(root, "outside-3")
    assert data["success"] is True
    assert [tag for tag, _ in approval_rows(root)] == ["approval_requested", "approval_granted"]
    assert (root / "approved.txt").exists()
