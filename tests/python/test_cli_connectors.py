"""The local inbound connectors under `kavo run`: cron, file_read and stdin start with the
run's runtime and stop after it; the log is read back with sqlite3."""
import json
import os
import sqlite3
import subprocess
import time

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")

WAIT = """name: wait
description: sleeps a while
parameters: {type: object, properties: {seconds: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'sleep ${args.seconds}'}
"""
PIPELINE = """name: p
inputs: [{name: seconds}]
steps:
  - id: s
    tool: wait
    args: {seconds: "${inputs.seconds}"}
output: {step: s}
"""


def kavo(*args, cwd=None, input=None, stdin=None, timeout=120):
    env = dict(os.environ)
    env.pop("KAVO_VENV_REEXEC", None)
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, cwd=cwd,
                          env=env, input=input, stdin=stdin, timeout=timeout)


def make_project(tmp_path, connectors):
    root = tmp_path / "proj"
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['sleep *']\nconnectors:\n" + connectors)
    (root / "tools" / "wait.yml").write_text(WAIT)
    (root / "pipelines" / "p.yml").write_text(PIPELINE)
    return root


def stored(root, stream):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        rows = conn.execute(
            "SELECT data FROM events WHERE stream_id = ? ORDER BY id", (stream,)).fetchall()
    return [json.loads(data) for (data,) in rows]


def texts(events):
    return [e["kind"]["data"]["content"]["User"] for e in events
            if e["kind"]["type"] == "UserMessageReceived"]


def test_cron_ticks_on_even_seconds_in_pairs(tmp_path):
    root = make_project(tmp_path, """  - type: cron
    name: ticker
    cron: '*/2 * * * * *'
    inputs: {topic: news}
    pipeline: digest
""")
    out = kavo("run", "p", "-d", root, "-i", "seconds=4.5")
    assert out.returncode == 0, out.stderr
    events = stored(root, "ticker")
    assert len(events) >= 4 and len(events) % 2 == 0
    for message, request in zip(events[::2], events[1::2]):
        assert message["kind"]["type"] == "UserMessageReceived"
        assert message["kind"]["data"]["content"] == {"User": "cron tick from ticker"}
        assert request["kind"]["type"] == "PipelineRequested"
        assert request["kind"]["data"] == {"pipeline": "digest", "inputs": {"topic": "news"}}
        assert message["correlation_id"] == request["correlation_id"]
        second = int(message["timestamp"][17:19])
        assert second % 2 == 0, message["timestamp"]
    assert len({m["correlation_id"] for m in events[::2]}) == len(events) // 2


def test_file_read_resolves_against_the_project_not_the_working_folder(tmp_path):
    root = make_project(tmp_path, """  - type: file_read
    name: notes
    path: notes.txt
    pipeline: triage
""")
    (root / "notes.txt").write_bytes(b"first\r\n\r\n  second  \nthird")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = kavo("run", "p", "-d", root, "-i", "seconds=0.5", cwd=elsewhere)
    assert out.returncode == 0, out.stderr
    events = stored(root, "notes")
    assert texts(events) == ["first", "  second  ", "third"]
    requests = [e for e in events if e["kind"]["type"] == "PipelineRequested"]
    assert [r["kind"]["data"]["inputs"] for r in requests] == [
        {"message": "first"}, {"message": "  second  "}, {"message": "third"}]


def test_a_missing_file_is_reported_and_the_run_goes_on(tmp_path):
    root = make_project(tmp_path, """  - type: file_read
    name: notes
    path: notes.txt
""")
    out = kavo("run", "p", "-d", root, "-i", "seconds=0")
    assert out.returncode == 0, out.stderr
    warning, id_line = out.stderr.splitlines(keepends=True)
    assert warning == (
        f"kavo: connector 'notes' (file_read) not started: invalid configuration: "
        f"file_read 'notes': cannot read {root / 'notes.txt'}: No such file or directory\n")
    assert id_line.startswith("kavo run: stream pipeline-p-")
    assert "Pipeline completed successfully." in out.stdout


def test_a_bad_cron_entry_fails_the_run_before_anything_starts(tmp_path):
    root = make_project(tmp_path, """  - type: cron
    name: ticker
    cron: '0 0 30 2 * * *'
""")
    out = kavo("run", "p", "-d", root, "-i", "seconds=0")
    assert out.returncode == 1
    assert out.stderr == (
        "error: connectors: invalid config for 'ticker' (type 'cron'): invalid configuration: "
        "cron: invalid expression '0 0 30 2 * * *': expected 5 or 6 fields, found 7\n")


def test_piped_stdin_lines_arrive_in_order(tmp_path):
    root = make_project(tmp_path, """  - type: stdin
    name: typed
    pipeline: triage
""")
    out = kavo("run", "p", "-d", root, "-i", "seconds=1",
               input="one\r\n\n  two  \r\r\nthree")
    assert out.returncode == 0, out.stderr
    events = stored(root, "typed")
    assert texts(events) == ["one", "  two  ", "three"]
    kinds = [e["kind"]["type"] for e in events]
    assert kinds == ["UserMessageReceived", "PipelineRequested"] * 3
    assert [e["kind"]["data"]["inputs"] for e in events[1::2]] == [
        {"message": "one"}, {"message": "  two  "}, {"message": "three"}]


def test_a_stdin_that_never_closes_does_not_hold_the_run(tmp_path):
    root = make_project(tmp_path, "  - type: stdin\n")
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    with open(tmp_path / "out", "w") as out, open(tmp_path / "err", "w") as err:
        process = subprocess.Popen([KAVO, "run", "p", "-d", str(root), "-i", "seconds=1"],
                                   stdin=subprocess.PIPE, stdout=out, stderr=err, text=True,
                                   env=env)
        try:
            process.stdin.write("held open\n")
            process.stdin.flush()
            # The pipe stays open until the process has ended.
            assert process.wait(timeout=60) == 0, (tmp_path / "err").read_text()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdin.close()
    assert texts(stored(root, "stdin")) == ["held open"]
