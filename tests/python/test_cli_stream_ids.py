"""From a run to its id without a JSON tool: `kavo run` names its stream on
standard error, and `events -s` and `resume` take any unique start of an id."""
import os
import signal
import subprocess

import pytest

from conftest import BUILD_DIR
from test_cli_mcp_tasks import poll, sleep_running

KAVO = str(BUILD_DIR / "kavo")

PIPELINE = """name: p
steps:
  - id: s1
    tool: execute_shell_command
    args: {command: "echo one"}
  - id: s2
    tool: execute_shell_command
    depends_on: [s1]
    args: {command: "echo two"}
output: {step: s2}
"""


def kavo(*args):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=120)


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text("name: demo\npolicy: {enabled: true, allow: ['echo *', 'sleep *']}\n")
    (root / "pipelines" / "p.yml").write_text(PIPELINE)
    return root


def run_id(project):
    out = kavo("run", "p", "-d", project)
    assert out.returncode == 0, out.stderr
    # Standard output keeps the report as it was; the id is the one line on standard error.
    assert out.stdout.endswith("Pipeline completed successfully.\n\nFinal output:\ntwo\n")
    prefix, stream = out.stderr.rstrip("\n").rsplit(" ", 1)
    assert (prefix, out.stderr.count("\n")) == ("kavo run: stream", 1)
    return stream


def test_the_id_line_of_run_feeds_events_and_resume_by_prefix(project):
    stream = run_id(project)
    assert stream.startswith("pipeline-p-")
    short = stream[:len("pipeline-p-") + 6]

    events = kavo("events", "-s", short, "--raw", "-d", project)
    assert events.returncode == 0, events.stderr
    assert {line.split('"stream_id":"')[1].split('"')[0]
            for line in events.stdout.splitlines()} == {stream}

    plan = kavo("resume", short, "--from-step", "s2", "--dry-run", "-d", project)
    assert plan.returncode == 0, plan.stderr
    assert f"  parent:   {stream}\n" in plan.stdout
    assert "re-execute (1): s2" in plan.stdout


def test_an_ambiguous_prefix_lists_the_runs_it_matches(project):
    first, second = sorted([run_id(project), run_id(project)])
    expected = ("error: stream id prefix 'pipeline-p-' is ambiguous; it matches: "
                f"{first}, {second}\n")
    for args in (["events", "-s", "pipeline-p-"],
                 ["resume", "pipeline-p-", "--from-step", "s2", "--dry-run"]):
        out = kavo(*args, "-d", project)
        assert (out.returncode, out.stderr) == (1, expected)


def test_a_whole_id_that_is_the_start_of_another_stream_is_taken_as_it_is(project):
    stream = run_id(project)
    # The run's step streams start with its id: the run itself is meant.
    out = kavo("events", "-s", stream, "--raw", "-d", project)
    assert out.returncode == 0, out.stderr
    assert all(f'"stream_id":"{stream}"' in line for line in out.stdout.splitlines())


def started_until_signalled(args, seconds, signum):
    """Runs `kavo ARGS` until `sleep SECONDS` runs in its step, then sends it
    `signum` as a terminal (SIGINT, SIGHUP) or a service manager (SIGTERM) would."""
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    child = subprocess.Popen([KAVO, *map(str, args)], start_new_session=True, env=env, text=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert poll(lambda: sleep_running(seconds))
        os.killpg(child.pid, signum)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == -signum
    return err


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_stopped_run_names_its_stream_before_it_ends(project, signum):
    seconds = f"3600.{os.getpid()}{signum}"
    (project / "pipelines" / "p.yml").write_text(PIPELINE.replace("echo two", f"sleep {seconds}"))
    err = started_until_signalled(["run", "p", "-d", project], seconds, signum)
    assert err.startswith("kavo run: stream pipeline-p-") and err.count("\n") == 1, err
    stream = err.split()[-1]
    events = kavo("events", "-s", stream, "--raw", "-d", project)
    assert '"type":"PipelineRequested"' in events.stdout


def test_a_stopped_resume_names_its_new_stream(project):
    parent = run_id(project)
    seconds = f"3600.{os.getpid()}7"
    # The fork step runs as the project's files are now.
    (project / "pipelines" / "p.yml").write_text(PIPELINE.replace("echo two", f"sleep {seconds}"))
    err = started_until_signalled(["resume", parent, "--from-step", "s2", "-d", project], seconds,
                                  signal.SIGTERM)
    assert err.startswith("kavo resume: stream pipeline-p-") and err.count("\n") == 1, err
    stream = err.split()[-1]
    assert stream != parent
    events = kavo("events", "-s", stream, "--raw", "-d", project)
    assert f'"parent_stream_id":"{parent}"' in events.stdout
