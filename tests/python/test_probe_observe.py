"""The observe frame through kavo-probe: as text, per cell, and presented on a
real terminal (a private tmux server) where the pane must show the same text."""
import json
import os
import shutil
import subprocess
import time
import uuid

import pytest

DIAMOND = """name: demo
steps:
  - id: a
    agent: writer
    task: t
  - id: b
    tool: grep
    depends_on: [a]
  - id: c
    ask: why
    depends_on: [a]
  - id: d
    agent: writer
    task: t
    depends_on: [b, c]
"""


def event(stream, kind, data, second):
    return {"id": str(uuid.uuid4()), "stream_id": stream, "sequence": 0,
            "timestamp": "2026-01-01T10:00:%02dZ" % second,
            "kind": {"type": kind, "data": data},
            "correlation_id": None, "causation_id": None, "source": "engine"}


@pytest.fixture
def project(probe, tmp_path):
    (tmp_path / ".kavo").mkdir()
    (tmp_path / "pipelines").mkdir()
    (tmp_path / "pipelines" / "demo.yml").write_text(DIAMOND)
    events = [
        event("run-1", "PipelineRequested", {"pipeline": "demo", "inputs": {"topic": "日本語 \x1b[2J"}}, 0),
        event("run-1", "WorkflowNodeStarted", {"node_id": "a", "description": "first"}, 1),
        event("run-1", "WorkflowNodeCompleted", {"node_id": "a", "success": True}, 2),
        event("run-2", "PipelineRequested", {"pipeline": "demo", "inputs": {}}, 3),
    ]
    lines = "".join(json.dumps(e) + "\n" for e in events)
    out = subprocess.run([probe, "append", str(tmp_path / ".kavo" / "events.db")], input=lines,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return tmp_path


def frame(probe, *args, env=None):
    return subprocess.run([probe, "observe-frame", *args], capture_output=True, text=True,
                          env=dict(os.environ, TZ="UTC", **(env or {})))


def test_text_frame_and_cells(probe, project):
    out = frame(probe, str(project), "--run", "run-1", "--size", "100x20", "--do", "tab*2,up*2,enter",
                "--cell", "0,0", "--cell", "60,0")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    assert len(lines) == 20 + 2 + 1
    assert lines[0].startswith("┌Runs (2)")
    assert "topic=日本語 \ufffd[2J" in out.stdout
    assert "\x1b" not in out.stdout
    assert lines[19].startswith("q quit  Tab cycle")
    cells = [json.loads(line) for line in lines[20:22]]
    assert cells[0] == {"col": 0, "row": 0, "text": "┌", "fg": "darkgray", "bg": "default",
                        "bold": False, "italic": False, "reversed": False}
    assert cells[1]["text"] == "┌" and cells[1]["fg"] == "cyan" and cells[1]["bold"]


@pytest.mark.parametrize("args, status, message", [
    (["--do", "down,sideways"], 2, "usage: kavo-probe observe-frame"),
    (["--do", "down*x"], 2, "usage: kavo-probe observe-frame"),
    (["--size", "0x10"], 2, "usage: kavo-probe observe-frame"),
    (["--cell"], 2, "usage: kavo-probe observe-frame"),
])
def test_usage_errors(probe, project, args, status, message):
    out = frame(probe, str(project), *args)
    assert out.returncode == status
    assert message in out.stderr


def test_missing_store_is_the_command_error(probe, tmp_path):
    out = frame(probe, str(tmp_path))
    assert out.returncode == 1
    assert out.stderr.startswith("no event store found at ")
    assert out.stdout == ""


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
@pytest.mark.parametrize("locale", [None, "C"])
def test_screen_shows_the_text_frame(probe, project, tmp_path, locale):
    expected = frame(probe, str(project), "--size", "100x30").stdout.split("\n")[:30]
    socket = str(tmp_path / "tmux.sock")
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
    env.update(TZ="UTC", LANG="C.UTF-8")
    if locale:
        env["LC_ALL"] = locale
    tmux = ["tmux", "-u", "-S", socket, "-f", "/dev/null"]
    command = "env %s TZ=UTC %s observe-frame %s --tty" % (
        "LC_ALL=" + locale if locale else "", probe, project)
    subprocess.run(tmux + ["new-session", "-d", "-x", "100", "-y", "30", command], env=env,
                   check=True)
    try:
        shown = []
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            out = subprocess.run(tmux + ["capture-pane", "-p"], env=env, capture_output=True,
                                 text=True)
            shown = out.stdout.split("\n")[:30]
            if shown and shown[0].startswith("┌Runs") and shown[29].startswith("q quit"):
                break
            time.sleep(0.1)
        assert [line.rstrip() for line in shown] == expected
        subprocess.run(tmux + ["send-keys", "q"], env=env, check=True)
    finally:
        subprocess.run(tmux + ["kill-server"], env=env, capture_output=True)
