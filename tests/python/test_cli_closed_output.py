"""Standard output that closes under a command. A command that does work (`run`, `resume`,
`serve`) does not pass for a success nobody saw: it stops its run, records it stopped and ends
as a writer into a closed pipe does (SIGPIPE, which a shell reports as 141). Started with
descriptor 1 closed, every command says so and fails."""
import json
import os
import signal
import sqlite3
import subprocess

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")
GUARD = 60  # seconds: a hang guard, never a timing expectation

# The first step waits for a file the test creates once it has closed the reader, so the
# lines after it are written into a closed pipe.
SIX = """name: six
steps:
  - id: s1
    tool: execute_shell_command
    args: {command: "sh wait-for-go.sh"}
""" + "".join(f"""  - id: s{n}
    tool: execute_shell_command
    depends_on: [s{n - 1}]
    args: {{command: "echo {n}"}}
""" for n in range(2, 7))


def env():
    return {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "p"
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text(
        "name: demo\npolicy: {enabled: true, allow: ['sh wait-for-go.sh', 'echo *']}\n")
    (root / "wait-for-go.sh").write_text("until test -e go; do sleep 0.05; done; echo one\n")
    (root / "pipelines" / "six.yml").write_text(SIX)
    return root


def completions(root):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        rows = conn.execute("SELECT data FROM events WHERE kind_tag = 'pipeline_completed'")
        return [json.loads(data)["kind"]["data"] for (data,) in rows]


def first_run(root):
    """A whole run of `six`, for `resume` to fork from; its stream id."""
    (root / "go").touch()
    done = subprocess.run([KAVO, "run", "six", "-d", str(root)], cwd=root, capture_output=True,
                          text=True, env=env(), timeout=GUARD)
    assert done.returncode == 0, done.stderr
    (root / "go").unlink()
    return done.stderr.split("kavo run: stream ")[1].split()[0]


STOPPED = (False, "run stopped before it finished")


# `run` prints a line per step, so the first one after the reader left stops the run;
# `resume` prints nothing while it runs, so only its report finds the reader gone.
@pytest.mark.parametrize("command, outcome", [("run", STOPPED), ("resume", (True, None))])
def test_a_run_whose_reader_went_away_ends_by_sigpipe(project, command, outcome):
    args = ["run", "six"] if command == "run" else ["resume", first_run(project), "--from-step",
                                                    "s1"]
    before = len(completions(project)) if command == "resume" else 0
    run = subprocess.Popen([KAVO, *args, "-d", str(project)], cwd=project,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env())
    try:
        assert run.stdout.readline()
        run.stdout.close()
        (project / "go").touch()
        run.wait(timeout=GUARD)
    finally:
        if run.poll() is None:
            run.kill()
    assert run.returncode == -signal.SIGPIPE
    done = completions(project)[before:]
    assert [(d["success"], d["error"]) for d in done] == [outcome]


def test_a_run_into_a_pipe_closed_before_it_starts_runs_nothing(project):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = subprocess.run([KAVO, "run", "six", "-d", str(project)], cwd=project,
                             stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
                             env=env(), timeout=GUARD)
    finally:
        os.close(write_end)
    assert (run.returncode, run.stderr) == (-signal.SIGPIPE, b"")
    assert not (project / ".kavo").exists()


def test_serve_whose_reader_went_away_stops_as_on_sigterm(project):
    server = subprocess.Popen([KAVO, "serve", "six", "--poll-interval-ms", "20", "-d",
                               str(project)], cwd=project, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
    try:
        while not server.stdout.readline().startswith(b"  press Ctrl+C"):
            assert server.poll() is None
        server.stdout.close()
        from kavo import Event, EventStore
        EventStore(str(project / ".kavo" / "events.db")).append(Event(
            "outside", {"type": "PipelineRequested", "data": {"pipeline": "six", "inputs": {}}},
            "test"))
        server.wait(timeout=GUARD)
    finally:
        if server.poll() is None:
            server.kill()
    assert server.returncode == -signal.SIGPIPE
    (done,) = completions(project)
    assert (done["success"], done["error"]) == (False, "serve stopped before the run finished")


@pytest.mark.parametrize("command", [["runs"], ["serve", "six"], ["mcp", "serve"], ["--version"]])
def test_a_closed_descriptor_1_is_an_error_not_a_traceback(project, command):
    words = " ".join(f"'{word}'" for word in command)
    out = subprocess.run(f"'{KAVO}' {words} -d '{project}' >&-" if command[0] != "--version"
                         else f"'{KAVO}' {words} >&-", shell=True, executable="/bin/bash",
                         capture_output=True, text=True, env=env(), timeout=GUARD)
    assert (out.returncode, out.stderr) == (
        1, "error: cannot write to standard output: Bad file descriptor\n")
