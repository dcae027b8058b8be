"""`kavo resume` as a user runs it: a recorded run of a three-step pipeline forked from one
of its steps, and the dry run that only shows the plan."""
import json
import os
import sqlite3
import subprocess

import pytest

from conftest import BUILD_DIR, run_on_terminal

KAVO = str(BUILD_DIR / "kavo")
BOLD, DIM, RESET, YELLOW, GREEN = "\x1b[1m", "\x1b[2m", "\x1b[0m", "\x1b[33m", "\x1b[32m"

SAY = """name: say
description: print a line
parameters: {type: object, properties: {text: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'echo ${args.text}'}
"""
PIPELINE = """name: p
inputs: [{name: topic}]
steps:
  - id: a
    tool: say
    args: {text: "a-${inputs.topic}"}
  - id: b
    tool: say
    depends_on: [a]
    args: {text: "b-${steps.a.output}"}
  - id: c
    tool: say
    depends_on: [b]
    args: {text: "c-${steps.b.output}"}
output: {step: c}
"""


def kavo(*args):
    """On a terminal, where the plan and the report carry their styles."""
    env = {k: v for k, v in os.environ.items() if k not in ("KAVO_VENV_REEXEC", "NO_COLOR", "TERM")}
    return run_on_terminal([KAVO, *map(str, args)], env=env)


@pytest.fixture
def recorded(tmp_path):
    """A project with one finished run of `p`; yields (root, run stream id)."""
    root = tmp_path / "proj"
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text("name: demo\npolicy:\n  enabled: true\n  allow: ['echo *']\n")
    (root / "tools" / "say.yml").write_text(SAY)
    (root / "pipelines" / "p.yml").write_text(PIPELINE)
    out = kavo("run", "p", "-d", root, "-i", "topic=x")
    assert out.returncode == 0, out.stderr
    return root, streams(root)[0]


def streams(root):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        return [s for (s,) in conn.execute(
            "SELECT DISTINCT stream_id FROM events WHERE kind_tag = 'pipeline_requested' ORDER BY id")]


def row_count(root):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        return conn.execute("SELECT COUNT(*) FROM events").fetchone()[0]


def plan_lines(run, fork, frozen, again):
    lines = [f"  pipeline: p    fork at: {YELLOW}{fork}{RESET}", f"  parent:   {DIM}{run}{RESET}"]
    if frozen:
        lines += [f"  {DIM}frozen ({len(frozen)}):{RESET}    {', '.join(frozen)}",
                  f"  {DIM}\u21b3 events copied verbatim from parent; current configs NOT applied{RESET}"]
    else:
        lines += [f"  {DIM}frozen:{RESET}        (none \u2014 fork step is the first step)"]
    lines += [f"  {YELLOW}re-execute ({len(again)}):{RESET} {', '.join(again)}"]
    return lines


@pytest.mark.parametrize("fork, frozen, again", [
    ("b", ["a"], ["b", "c"]),
    ("a", [], ["a", "b", "c"]),
])
def test_dry_run_prints_the_plan_and_writes_nothing(recorded, fork, frozen, again):
    root, run = recorded
    before = row_count(root)
    out = kavo("resume", run, "--from-step", fork, "--dry-run", "-d", root)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.splitlines() == [f"{BOLD}Resume plan{RESET} {DIM}(dry-run){RESET}",
                                       *plan_lines(run, fork, frozen, again)]
    assert row_count(root) == before


def test_resume_prints_plan_then_report_and_records_the_fork(recorded):
    root, run = recorded
    out = kavo("resume", run, "--from-step", "b", "-d", root)
    new = [s for s in streams(root) if s != run]
    assert len(new) == 1
    # Standard error names the new stream as `kavo run` names its own, under its own name.
    assert (out.returncode, out.stderr) == (0, f"kavo resume: stream {new[0]}\n")
    assert out.stdout.splitlines() == [
        f"{BOLD}Resume plan{RESET}", *plan_lines(run, "b", ["a"], ["b", "c"]), "",
        "---", f"New stream: {new[0]}", f"{GREEN}Pipeline completed successfully.{RESET}", "",
        "Final output:", "c-b-a-x"]
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        (data,), = conn.execute("SELECT data FROM events WHERE stream_id = ? AND "
                                "kind_tag = 'resume_forked'", (new[0],)).fetchall()
    forked = json.loads(data)["kind"]["data"]
    assert (forked["parent_stream_id"], forked["fork_at_step"]) == (run, "b")


@pytest.mark.parametrize("dry", [True, False])
def test_unknown_fork_step_is_the_planners_error(recorded, dry):
    root, run = recorded
    before = row_count(root)
    out = kavo("resume", run, "--from-step", "zz", *(["--dry-run"] if dry else []), "-d", root)
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == "error: fork step 'zz' not found in pipeline 'p'. Available: [a, b, c]\n"
    assert row_count(root) == before


def test_dry_run_needs_a_project_then_a_store(tmp_path):
    out = kavo("resume", "s", "--from-step", "a", "--dry-run", "-d", tmp_path)
    assert out.stderr == f"error: no project.yml found in {tmp_path}. Run `kavo init` first.\n"
    (tmp_path / "project.yml").write_text("name: demo\n")
    out = kavo("resume", "s", "--from-step", "a", "--dry-run", "-d", tmp_path)
    assert out.stderr == (f"error: no event store found at {tmp_path}/.kavo/events.db. "
                          "Cannot dry-run resume.\n")
    assert not (tmp_path / ".kavo").exists()


ASK = """name: deploy
steps:
  - id: confirm
    ask: "Deploy now?"
{channel}output: {{step: confirm}}
"""
NO_CHANNEL = ("[ask failed] step 'confirm' has no reasoning channel to answer it; set `channel:` "
              "on the step, configure a reasoning channel, or run under `kavo mcp serve` (ADR-0042)")


@pytest.mark.parametrize("channel, status, final, asked", [
    # `run` asks on the terminal by default; `resume` names no default channel.
    ("", 1, NO_CHANNEL, 0),
    ("    channel: terminal\n", 0, "sure", 1),
])
def test_resume_asks_only_a_step_that_names_the_terminal(tmp_path, channel, status, final, asked):
    root = tmp_path / "proj"
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text("name: demo\n")
    (root / "pipelines" / "deploy.yml").write_text(ASK.format(channel=channel))
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    ran = subprocess.run([KAVO, "run", "deploy", "-d", root], input="yes\n", capture_output=True,
                         text=True, env=env, timeout=120)
    assert ran.returncode == 0, ran.stderr
    run = streams(root)[0]
    out = subprocess.run([KAVO, "resume", run, "--from-step", "confirm", "-d", root],
                         input="sure\n", capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == status, out.stderr
    assert out.stdout.endswith(f"\nFinal output:\n{final}\n")
    new = [s for s in streams(root) if s != run]
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        (requests,), = conn.execute("SELECT COUNT(*) FROM events WHERE stream_id = ? AND "
                                    "kind_tag = 'reasoning_requested'", (new[0],)).fetchall()
    # Without a channel nobody is asked, not even in the log.
    assert requests == asked
