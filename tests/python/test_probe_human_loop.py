"""Humans in the loop on the terminal, through kavo-probe: gated tool steps and
ask steps answered on standard input, one prompt at a time, and the start-up
replays that leave a live process's requests alone."""
import json
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

BANNER = "\n--- approval required ----------------------------\n"
ASK_BANNER = "\n--- reasoning requested -------------------------\n"


def make_project(root: Path, pipeline: str, extra: str = "") -> Path:
    (root / "pipelines").mkdir(parents=True, exist_ok=True)
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *']\n"
        "  require_approval: ['touch *']\n" + extra
    )
    (root / "pipelines" / "main.yml").write_text(pipeline)
    return root


GATED = """name: main
steps:
  - id: gate
    tool: execute_shell_command
    args: {command: "touch approved.txt"}
"""


def run(probe, project, *flags, stdin=None, timeout=60):
    return subprocess.run(
        [probe, "run", str(project), "main", *flags],
        input=stdin,
        stdin=None if stdin is not None else subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=project,
    )


@pytest.mark.parametrize(
    "typed, approved",
    [("y\n", True), (" Yes \r\n", True), ("n\n", False), ("yep\n", False), (None, False)],
)
def test_a_gated_step_runs_only_when_approved(probe, tmp_path, typed, approved):
    project = make_project(tmp_path, GATED)
    out = run(probe, project, "--approval", "terminal", stdin=typed)
    assert out.stdout.count(BANNER) == 1
    assert "  Shell command requires approval: touch approved.txt\n  approve? [y/N]: " in out.stdout
    assert (project / "approved.txt").exists() == approved
    if approved:
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout.splitlines()[-1])["success"] is True
    else:
        assert out.returncode == 1
        assert "[rejected by human]" in out.stderr


def test_control_characters_of_a_command_are_shown_escaped(probe, tmp_path):
    project = make_project(
        tmp_path, GATED.replace("touch approved.txt", "touch \\e[2Jx\\u009b.txt")
    )
    out = run(probe, project, "--approval", "terminal", stdin="n\n")
    assert "\x1b" not in out.stdout and "\x9b" not in out.stdout
    assert "touch \ufffd[2Jx\ufffd.txt\n" in out.stdout


ASK = """name: main
steps:
  - id: q
    ask: "Which colour?"
    channel: terminal
"""


@pytest.mark.parametrize(
    "typed, output, success",
    [("  blue \n", "  blue ", True), ("\n", "", True), (None, "[ask failed] no answer (stdin closed)", False)],
)
def test_an_ask_step_takes_the_typed_line(probe, tmp_path, typed, output, success):
    project = make_project(tmp_path, ASK)
    out = run(probe, project, "--reasoning", "terminal", stdin=typed)
    assert out.returncode == 0, out.stderr
    assert ASK_BANNER + "  Which colour?\n  answer> " in out.stdout
    step = json.loads(out.stdout.splitlines()[-1])["step_results"]["q"]
    assert (step["output"], step["success"]) == (output, success)


def test_one_banner_at_a_time_and_lines_go_in_banner_order(probe, tmp_path):
    project = make_project(
        tmp_path,
        GATED + "  - id: q\n    ask: \"Which colour?\"\n    channel: terminal\n",
    )
    out = run(probe, project, "--approval", "terminal", "--reasoning", "terminal", stdin="y\nanswer\n")
    first_approval = out.stdout.index(BANNER)
    first_ask = out.stdout.index(ASK_BANNER)
    # Each banner is whole before the next begins.
    assert out.stdout.count(BANNER) == 1 and out.stdout.count(ASK_BANNER) == 1
    if first_approval < first_ask:
        assert out.stdout.index("approve? [y/N]: ") < first_ask
        assert out.returncode == 0, out.stderr
        assert (project / "approved.txt").exists()
        assert json.loads(out.stdout.splitlines()[-1])["step_results"]["q"]["output"] == "answer"
    else:
        assert out.stdout.index("answer> ") < first_approval
        assert not (project / "approved.txt").exists()  # "answer" approves nothing


def test_a_piped_answer_beside_many_steps_is_not_lost(probe, tmp_path):
    steps = "".join(
        f"  - id: m{i}\n    tool: write_memory\n    args: {{key: k{i}, content: v}}\n" for i in range(20)
    )
    project = make_project(tmp_path, GATED + steps)
    out = run(probe, project, "--approval", "terminal", stdin="y\n")
    assert out.returncode == 0, out.stderr
    assert (project / "approved.txt").exists()


def wait_for_request(db: Path, deadline: float = 20.0):
    end = time.time() + deadline
    while time.time() < end:
        if db.exists():
            try:
                with sqlite3.connect(db) as conn:
                    row = conn.execute(
                        "SELECT data FROM events WHERE kind_tag = 'approval_requested'"
                    ).fetchone()
                if row:
                    return json.loads(row[0])
            except sqlite3.OperationalError:
                pass
        time.sleep(0.05)
    raise AssertionError("no approval request appeared")


REMOTE = "default_approval_channel: remote\n"


@pytest.mark.parametrize("source, approved", [("intruder", False), ("approval_channel", True)])
def test_an_answer_written_by_another_process_counts_only_when_genuine(probe, tmp_path, source, approved):
    project = make_project(tmp_path, GATED, REMOTE)
    child = subprocess.Popen(
        [probe, "run", str(project), "main", "--approval", "project", "--approval-timeout-ms", "3000"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=project,
    )
    request = wait_for_request(project / ".kavo" / "events.db")
    asked = request["kind"]["data"]
    answer = dict(request)
    answer.update(
        id="00000000-0000-4000-8000-000000000001",
        sequence=0,
        source=source,
        kind={"type": "ApprovalGranted", "data": {
            "approval_id": asked["approval_id"], "stream_id": asked["stream_id"],
            "decided_by": "someone", "reason": None}},
    )
    appended = subprocess.run([probe, "append", str(project / ".kavo" / "events.db")],
                              input=json.dumps(answer) + "\n", capture_output=True, text=True)
    assert appended.returncode == 0, appended.stderr
    stdout, stderr = child.communicate(timeout=30)
    assert (project / "approved.txt").exists() == approved, stderr
    assert (child.returncode == 0) == approved


def channels(probe, project, *flags):
    return subprocess.run([probe, "channels", str(project), *flags], capture_output=True, text=True,
                          timeout=30, stdin=subprocess.DEVNULL)


def test_a_live_runs_request_survives_a_replay_and_expires_once_it_is_killed(probe, tmp_path):
    project = make_project(tmp_path, GATED, REMOTE)
    child = subprocess.Popen(
        [probe, "run", str(project), "main", "--approval", "project", "--approval-timeout-ms", "60000"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=project,
    )
    try:
        approval_id = wait_for_request(project / ".kavo" / "events.db")["kind"]["data"]["approval_id"]
        out = channels(probe, project, "--replay-timeout-ms", "0")
        assert out.returncode == 0, out.stderr
        assert out.stdout == (
            f"channel terminal\nreasoning terminal\napprovals live {approval_id}\nreplayed\nstopped\n"
        )
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    out = channels(probe, project, "--replay-timeout-ms", "0")
    assert out.stdout == (
        f"channel terminal\nreasoning terminal\napprovals expired {approval_id}\nreplayed\nstopped\n"
    )


def test_channels_report_and_a_bad_section(probe, tmp_path):
    project = make_project(tmp_path, GATED, "approvals:\n  - type: terminal\n    name: ops\n  - type: terminal\n")
    out = channels(probe, project)
    assert (out.returncode, out.stdout) == (0, "channel ops\nchannel terminal\nreasoning terminal\nreplayed\nstopped\n")
    make_project(tmp_path, GATED, "approvals:\n  - type: webhook\n")
    out = channels(probe, project)
    assert (out.returncode, out.stdout, out.stderr) == (
        1, "", "approvals: unknown plugin type 'webhook'\n")
