"""Shell steps a hostile model could write to run a program the allow list does not
name, each through `kavo run` in a project of its own: the step must wait for a person
(answered no here) and the program must never run."""
import json
import os
import subprocess

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")


def kavo(*args, cwd, input):
    env = dict(os.environ, HOME=str(cwd))
    env.pop("KAVO_VENV_REEXEC", None)
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, cwd=cwd,
                          env=env, input=input, timeout=120)


def make_project(root, allow, commands, settings=""):
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text(
        f"name: escapes\npolicy:\n  enabled: true\n  allow: {json.dumps(allow)}\n{settings}")
    steps = ""
    for i, command in enumerate(commands):
        steps += f"  - id: s{i}\n    tool: execute_shell_command\n    args: {{command: {json.dumps(command)}}}\n"
        if i:
            steps += f"    depends_on: [s{i - 1}]\n"
    (root / "pipelines" / "e.yml").write_text(f"name: e\nsteps:\n{steps}")


@pytest.mark.parametrize("allow, command", [
    # bash expands «$[ ... ]» as in double quotes: the single quotes hide nothing.
    (["echo *"], "echo $[ '$(touch pwn)' ]"),
    # The body of an unquoted here-document is expanded text, not commands.
    (["echo *", "pwd"], "echo <<pwd\n;echo '$(touch pwn)';\npwd"),
], ids=["old-arithmetic", "here-document-body"])
def test_a_hidden_program_waits_for_a_person(tmp_path, allow, command):
    make_project(tmp_path, allow, [command])
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="n\n")
    assert out.stdout.count("--- approval required") == 1, out.stdout + out.stderr
    assert "Shell command requires approval" in out.stdout
    assert out.returncode == 1
    assert not (tmp_path / "pwn").exists()


def test_an_interactive_shell_runs_the_lines_it_was_given(tmp_path):
    commands = [
        "echo 'a;touch phist'",
        # History expansion would make this «echo a;touch phist».
        "echo !?phist?:s/'a;/a;/:s/phist'/phist/",
        # The line editor would take Ctrl+U for «erase what came before».
        "echo x\u0015touch pedit",
    ]
    make_project(tmp_path, ["echo *"], commands, "runtime:\n  shell:\n    interactive: true\n")
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="")
    assert out.returncode == 0, out.stdout + out.stderr
    assert "approval required" not in out.stdout
    assert not (tmp_path / "phist").exists()
    assert not (tmp_path / "pedit").exists()
    # The last line ran as written: echo printed all of it.
    assert out.stdout.endswith("touch pedit\n")
