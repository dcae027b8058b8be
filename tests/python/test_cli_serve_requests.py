"""`kavo serve` runs every request it is given: one run per connector message even when they
share a stream, none lost when a thousand arrive in one transaction, and an idle server that
does not spin whatever poll interval it was given. The log is read back with sqlite3."""
import json
import os
import signal
import sqlite3
import subprocess
import threading
import time
from contextlib import closing

import pytest

from conftest import BUILD_DIR
from kavo import Event, EventStore
from test_cli_webhook import environment, free_port, post, sign
from test_cli_webhook import make_project as webhook_project

KAVO = str(BUILD_DIR / "kavo")
GUARD = 60  # seconds: a hang guard, never a timing expectation

NOTE = """name: note
inputs: [{name: message}]
steps:
  - id: s
    tool: write_memory
    args: {key: k, content: "${inputs.message}"}
"""


def make_project(root, connectors=""):
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text("name: demo\n" + connectors)
    (root / "pipelines" / "note.yml").write_text(NOTE)
    # A run of no step: three events, so that a thousand of them take seconds.
    (root / "pipelines" / "empty.yml").write_text("name: empty\ninputs: [{name: message}]\nsteps: []\n")
    return root


def rows(root, sql, *args):
    # Closed at once: a connection left to the collector keeps the log's -wal
    # file, and its late close removes that file under whoever copies the project.
    with closing(sqlite3.connect(root / ".kavo" / "events.db")) as conn:
        return conn.execute(sql, args).fetchall()


def completions(root, stream=None):
    sql = "SELECT correlation_id, data FROM events WHERE kind_tag = 'pipeline_completed'"
    found = rows(root, sql + " AND stream_id = ?", stream) if stream else rows(root, sql)
    return [(corr, json.loads(data)["kind"]["data"]) for corr, data in found]


def requests(root, stream):
    return [corr for (corr,) in rows(root, "SELECT correlation_id FROM events WHERE stream_id = ? "
                                           "AND kind_tag = 'pipeline_requested' ORDER BY id",
                                     stream)]


def wait_until(check, what):
    deadline = time.monotonic() + GUARD
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"never: {what}")


class Server:
    """`kavo serve` in the background, started once its banner is out. Its standard output is
    read all along: a pipe nobody empties would stall the server's printing."""

    def __init__(self, root, *args, env=None):
        env = env or {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
        self.process = subprocess.Popen([KAVO, "serve", *map(str, args), "-d", str(root)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.reader = threading.Thread(target=self.pump)
        self.reader.start()
        wait_until(lambda: "  press Ctrl+C to stop\n" in self.lines or self.process.poll() is not None,
                   "the banner")
        assert self.process.poll() is None, self.stop()

    def pump(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        err = self.process.stderr.read()
        self.process.wait(timeout=GUARD)
        self.reader.join(timeout=GUARD)
        return self.process.returncode, "".join(self.lines), err

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=GUARD)


@pytest.fixture
def serve():
    servers = []

    def start(*args, **kwargs):
        server = Server(*args, **kwargs)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.kill()


def test_every_message_of_a_shared_stream_gets_its_own_run(tmp_path, serve):
    root = make_project(tmp_path / "p", """connectors:
  - {type: file_read, name: notes, path: notes.txt, pipeline: note}
  - {type: cron, name: ticker, cron: '* * * * * *', inputs: {message: tick}, pipeline: note}
""")
    (root / "notes.txt").write_text("one\ntwo\nthree\n")
    server = serve(root, "note", "--poll-interval-ms", "20")
    wait_until(lambda: len(completions(root, "notes")) == 3, "three file lines run")
    wait_until(lambda: len(completions(root, "ticker")) >= 4, "four cron ticks run")
    status, out, err = server.stop()
    assert (status, err) == (0, "")

    notes = completions(root, "notes")
    assert sorted(corr for corr, _ in notes) == sorted(requests(root, "notes"))
    assert all(data["success"] for _, data in notes)
    # One run per tick: every completion answers a tick of its own. The last tick
    # may have come after the router stopped taking requests.
    ticks = requests(root, "ticker")
    answered = [corr for corr, _ in completions(root, "ticker")]
    assert len(set(answered)) == len(answered) and set(answered) <= set(ticks)
    assert len(answered) >= len(ticks) - 1
    assert out.count("stream=notes)") == 3


def test_twenty_webhook_messages_from_one_chat_give_twenty_runs(tmp_path, serve):
    port = free_port()
    root = webhook_project(tmp_path / "p", port)
    serve(root, "a", env=environment("hook-secret-4711"))
    sent = []
    for n in range(20):
        body = json.dumps({"chat": "c1", "text": f"m{n}"})
        assert post(port, body, sign(body)) == (200, "")
    wait_until(lambda: len(completions(root, "c1")) >= 20, "twenty runs")
    done = completions(root, "c1")
    assert len(done) == 20
    assert sorted(data["final_output"].strip() for _, data in done) == sorted(
        f"a m{n}" for n in range(20))


def copy_in_one_transaction(source, target):
    """Every event and stream head of `source` appended to `target` in one transaction."""
    with sqlite3.connect(target) as conn:
        conn.execute("ATTACH DATABASE ? AS burst", (str(source),))
        columns = ("event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id, "
                   "causation_id, source, prev_hash, hash")
        conn.execute(f"INSERT INTO events ({columns}) SELECT {columns} FROM burst.events "
                     "ORDER BY id")
        conn.execute("INSERT INTO stream_heads SELECT * FROM burst.stream_heads")


def test_a_thousand_requests_in_one_transaction_all_run_once(tmp_path, serve):
    root = make_project(tmp_path / "p")
    staged = EventStore(str(tmp_path / "burst.db"))
    for n in range(1000):
        staged.append(Event(f"burst-{n}", {"type": "PipelineRequested", "data": {
            "pipeline": "empty", "inputs": {"message": str(n)}}}, "test"))
    server = serve(root, "empty", "--poll-interval-ms", "20")
    copy_in_one_transaction(tmp_path / "burst.db", root / ".kavo" / "events.db")
    wait_until(lambda: len(completions(root)) >= 1000, "a thousand runs")
    status, out, err = server.stop()
    assert (status, err) == (0, "")
    done = completions(root)
    assert len(done) == 1000 and all(data["success"] for _, data in done)
    received = [line for line in out.splitlines() if "-> received" in line]
    streams = {line.split("stream=")[1] for line in received}
    assert len(received) == 1000 and len(streams) == 1000


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("interval", ["0", "9223372036854"])
def test_an_idle_server_does_not_spin(tmp_path, serve, interval):
    root = make_project(tmp_path / "p")
    server = serve(root, "note", "--poll-interval-ms", interval)
    before = cpu_seconds(server.process.pid)
    time.sleep(2)
    # A busy loop takes the better part of a core; an idle server a percent or two.
    assert cpu_seconds(server.process.pid) - before < 0.3
    assert server.stop()[0] == 0
