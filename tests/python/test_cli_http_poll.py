"""The http_poll connector under `kavo serve` (the only command that polls), against the local
stub: what it publishes, the cursor it sends and keeps in connectors.db, and the next-cursor
probe."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402
from test_cli_connectors import kavo, make_project  # noqa: E402

KAVO = str(BUILD_DIR / "kavo")
GUARD = 60  # seconds: a hang guard, never a timing expectation

UPDATES = {"ok": True, "result": [
    {"update_id": 7, "message": {"chat": {"id": 11}, "from": {"username": "bob"}, "text": "hi"}},
    {"update_id": 9, "message": {"chat": {"id": 11}, "from": {"username": "eve"}, "text": "spam"}},
    {"update_id": 8, "message": {"chat": {"id": 12}, "from": {"username": "bob"}, "text": None}},
]}


def env():
    return {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}


def poll_entry(name, url, extra=""):
    return f"""  - type: http_poll
    name: {name}
    url: '{url}'
    interval_secs: 1
    extract: {{items: '$.result[*]', stream_id: '$.message.chat.id', content: '$.message.text'}}
""" + extra


CURSOR = "    cursor: {param: offset, from_item: '$.update_id', plus_one: true%s}\n"


def events(root, stream=None):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        rows = conn.execute("SELECT stream_id, data FROM events ORDER BY id").fetchall()
    return [json.loads(data) for s, data in rows if stream is None or s == stream]


def cursors(root):
    with sqlite3.connect(root / ".kavo" / "connectors.db") as conn:
        return dict(conn.execute("SELECT name, cursor FROM connector_cursors").fetchall())


def serve_until_polled(root, server, count=1):
    """`kavo serve` of the waiting pipeline until the stub saw `count` polls of the 1 s period,
    then Ctrl+C; a poll under way is let finish."""
    before = len(server.requests())
    process = subprocess.Popen([KAVO, "serve", "p", "-d", str(root)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())
    try:
        deadline = time.monotonic() + GUARD
        while len(server.requests()) < before + count and time.monotonic() < deadline:
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=GUARD)
        assert process.returncode == 0, err
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    made = server.requests()[before:]
    assert len(made) >= count, made
    return made


def test_items_cursor_and_a_restart(tmp_path):
    with FakeLlmServer(tmp_path / "stub") as server:
        server.script({"path": "/feed", "body": UPDATES})
        root = make_project(tmp_path, poll_entry(
            "tg", f"http://127.0.0.1:{server.port}/feed?limit=5",
            CURSOR % "" + "    pipeline: triage\n    filter: {'$.message.from.username': {equals: bob}}\n"))
        first = serve_until_polled(root, server)
        assert first[0]["method"] == "GET"
        assert first[0]["path"] == "/feed?limit=5"
        # Later polls of the same run already carry the cursor (the stub answers them 404).
        assert all(r["path"] == "/feed?limit=5&offset=10" for r in first[1:])
        chat = events(root, "11")
        assert [e["kind"]["type"] for e in chat] == ["UserMessageReceived", "PipelineRequested"]
        assert chat[0]["kind"]["data"] == {"content": {"User": "hi"}, "connector": "tg"}
        assert chat[1]["kind"]["data"] == {"pipeline": "triage", "inputs": {"message": "hi"}}
        assert chat[0]["correlation_id"] == chat[1]["correlation_id"]
        assert chat[0]["source"] == "tg"
        # Skipped by the filter or for a null content, yet counted for the cursor.
        assert events(root, "12") == []
        assert cursors(root) == {"tg": "10"}

        again = serve_until_polled(root, server)
        assert again[0]["path"] == "/feed?limit=5&offset=10"


def test_without_persist_the_store_is_never_touched(tmp_path):
    with FakeLlmServer(tmp_path / "stub") as server:
        server.script({"path": "/feed", "body": UPDATES})
        root = make_project(tmp_path, poll_entry(
            "tg", f"http://127.0.0.1:{server.port}/feed", CURSOR % ", persist: false"))
        serve_until_polled(root, server)
        assert cursors(root) == {}
        again = serve_until_polled(root, server)
        assert again[0]["path"] == "/feed"


def test_two_connectors_in_one_process(tmp_path):
    with FakeLlmServer(tmp_path / "stub") as server:
        feed = lambda chat, text: {"result": [{"update_id": 1, "message": {"chat": {"id": chat}, "text": text}}]}
        server.script({"path": "/a", "body": feed("chat-a", "from a")},
                      {"path": "/b", "body": feed("chat-b", "from b")})
        url = f"http://127.0.0.1:{server.port}"
        root = make_project(tmp_path,
                            poll_entry("a", url + "/a", CURSOR % "") + poll_entry("b", url + "/b", CURSOR % ""))
        made = serve_until_polled(root, server, count=2)
        assert {r["path"].split("?")[0] for r in made} == {"/a", "/b"}
        assert [e["kind"]["data"]["content"] for e in events(root, "chat-a")] == [{"User": "from a"}]
        assert [e["kind"]["data"]["content"] for e in events(root, "chat-b")] == [{"User": "from b"}]
        assert cursors(root) == {"a": "2", "b": "2"}


@pytest.mark.parametrize("extra, error", [
    ("    interval_secs: 0\n",
     "error: connectors: invalid config for 'tg' (type 'http_poll'): invalid configuration: "
     "http_poll: interval_secs must be at least 1\n"),
    ("    cursor: {param: offset, from_item: 'update_id'}\n",
     "error: connectors: invalid config for 'tg' (type 'http_poll'): invalid configuration: "
     "cursor.from_item: invalid JSONPath 'update_id': "),
])
def test_a_bad_entry_fails_the_run(tmp_path, extra, error):
    entry = poll_entry("tg", "http://127.0.0.1:1/feed").replace("    interval_secs: 1\n", "") + extra
    root = make_project(tmp_path, entry)
    out = kavo("run", "p", "-d", root, "-i", "seconds=0")
    assert out.returncode == 1
    assert out.stderr.startswith(error), out.stderr


def test_serve_runs_the_requested_pipeline(tmp_path):
    with FakeLlmServer(tmp_path / "stub") as server:
        server.script({"path": "/feed", "body": {"result": [
            {"update_id": 3, "message": {"chat": {"id": "chat-9"}, "text": "0.1"}}]}})
        root = make_project(tmp_path, poll_entry(
            "tg", f"http://127.0.0.1:{server.port}/feed", "    pipeline: p\n    pipeline_input: seconds\n"))
        process = subprocess.Popen([KAVO, "serve", "p", "--poll-interval-ms", "20", "-d", str(root)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())
        try:
            deadline = time.monotonic() + GUARD
            completed = []
            while not completed and time.monotonic() < deadline:
                time.sleep(0.1)
                if not (root / ".kavo" / "events.db").exists():
                    continue
                try:
                    completed = [e for e in events(root, "chat-9")
                                 if e["kind"]["type"] == "PipelineCompleted"]
                except sqlite3.OperationalError:
                    pass  # the server has not created the log's tables yet
            assert completed, "no run of the polled request"
            assert completed[0]["kind"]["data"]["success"] is True
            assert completed[0]["source"] == "kavo-serve"
            process.send_signal(signal.SIGINT)
            process.communicate(timeout=GUARD)
            assert process.returncode == 0
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()


@pytest.mark.parametrize("args, items, expected", [
    (["$.update_id", "--plus-one"], [{"update_id": 7}, {"update_id": 9}], "10\n"),
    (["$.update_id"], [{"update_id": 7}, {"update_id": 9}], "9\n"),
    (["$.id"], [{"id": "9"}, {"id": "10"}], "10\n"),
    (["$.id"], [{"id": "b"}, {"id": "a10"}], "b\n"),
    (["$.id", "--plus-one"], [{"id": 3.5}], "none\n"),
    (["$.id"], [{"id": 3.5}], "3.5\n"),
    (["$.id", "--plus-one"], [{"id": 18446744073709551615}], "18446744073709551616\n"),
    (["$.id"], [], "none\n"),
])
def test_next_cursor_probe(probe, args, items, expected):
    out = subprocess.run([probe, "next-cursor", *args], input=json.dumps(items), capture_output=True,
                         text=True, timeout=GUARD)
    assert (out.returncode, out.stdout, out.stderr) == (0, expected, "")


def test_next_cursor_probe_reports_a_bad_path(probe):
    out = subprocess.run([probe, "next-cursor", "update_id"], input="[]", capture_output=True,
                         text=True, timeout=GUARD)
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr.startswith("invalid configuration: cursor.from_item: invalid JSONPath 'update_id': ")
