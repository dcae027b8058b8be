"""Colour and weight only where a person reads them: on a terminal, unless
NO_COLOR is set or TERM is dumb; never in a pipe or a file."""
import os
import subprocess

import pytest

from conftest import BUILD_DIR, run_on_terminal

KAVO = str(BUILD_DIR / "kavo")

PIPELINE = """name: p
description: two steps
inputs: [{name: topic}]
steps:
  - id: s1
    tool: execute_shell_command
    args: {command: "echo one ${inputs.topic}"}
  - id: s2
    tool: execute_shell_command
    depends_on: [s1]
    args: {command: "echo two"}
output: {step: s2}
"""
# Loads in a project; `pipelines` reads files alone and skips it with a line.
BROKEN = "name: ${project.name}-zz\nsteps: []\n"


def environment(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("KAVO_VENV_REEXEC", "NO_COLOR", "TERM")}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A project with one finished run (and one pipeline file that `pipelines`
    skips, for its skip line); yields (root, stream id)."""
    root = tmp_path_factory.mktemp("styles") / "proj"
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text("name: demo\npolicy: {enabled: true, allow: ['echo *']}\n")
    (root / "pipelines" / "p.yml").write_text(PIPELINE)
    out = subprocess.run([KAVO, "run", "p", "-i", "topic=x", "-d", str(root)],
                         capture_output=True, text=True, env=environment(), timeout=120)
    assert out.returncode == 0, out.stderr
    (root / "pipelines" / "zz.yml").write_text(BROKEN)
    return root, out.stderr.split()[-1]


COMMANDS = [
    ["runs"],
    ["events"],
    ["events", "-v"],
    ["events", "-s", "{stream}"],
    ["verify"],
    ["pipelines"],
    ["resume", "{stream}", "--from-step", "s2", "--dry-run"],
    ["run", "p", "-i", "topic=y"],
]


def command(recorded, args):
    root, stream = recorded
    return [KAVO, *(a.format(stream=stream) for a in args), "-d", str(root)]


@pytest.mark.parametrize("args", COMMANDS, ids=lambda a: " ".join(a[:2]))
@pytest.mark.parametrize("env", [{}, {"NO_COLOR": "1"}, {"TERM": "dumb"}],
                         ids=["plain", "NO_COLOR", "dumb"])
def test_no_escape_byte_into_a_pipe(recorded, args, env):
    out = subprocess.run(command(recorded, args), capture_output=True, env=environment(**env),
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert b"\x1b" not in out.stdout and b"\x1b" not in out.stderr


# (command, text that carries styles on a terminal)
ON_TERMINAL = [
    (["runs"], "\x1b[1mRuns\x1b[0m: "),
    (["events", "-s", "{stream}"], "\x1b[1mStream '{stream}'\x1b[0m"),
    (["pipelines"], "\x1b[1mPipelines\x1b[0m: 2 found"),
    (["resume", "{stream}", "--from-step", "s2", "--dry-run"], "\x1b[1mResume plan\x1b[0m"),
]


@pytest.mark.parametrize("args, styled", ON_TERMINAL, ids=lambda a: str(a)[:20])
@pytest.mark.parametrize("env, wanted", [({"TERM": "xterm"}, True), ({}, True),
                                         ({"NO_COLOR": "1"}, False),
                                         ({"TERM": "dumb"}, False)],
                         ids=["xterm", "no-TERM", "NO_COLOR", "dumb"])
def test_styles_on_a_terminal_unless_declined(recorded, args, styled, env, wanted):
    out = run_on_terminal(command(recorded, args), env=environment(**env))
    assert out.returncode == 0, out.stderr
    styled = styled.format(stream=recorded[1])
    if wanted:
        assert styled in out.stdout
    else:
        assert "\x1b" not in out.stdout
        assert styled.replace("\x1b[1m", "").replace("\x1b[0m", "") in out.stdout
