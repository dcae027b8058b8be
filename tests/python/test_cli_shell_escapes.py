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


def make_project(root, allow, commands, settings="", deny=(), timeout_secs=None):
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text(
        f"name: escapes\npolicy:\n  enabled: true\n  allow: {json.dumps(allow)}\n"
        f"  deny: {json.dumps(list(deny))}\n{settings}")
    steps = ""
    for i, command in enumerate(commands):
        args = {"command": command}
        if timeout_secs is not None:
            args["timeout_secs"] = timeout_secs
        steps += f"  - id: s{i}\n    tool: execute_shell_command\n    args: {json.dumps(args)}\n"
        if i:
            steps += f"    depends_on: [s{i - 1}]\n"
    (root / "pipelines" / "e.yml").write_text(f"name: e\nsteps:\n{steps}")


@pytest.mark.parametrize("allow, command", [
    # bash expands «$[ ... ]» as in double quotes: the single quotes hide nothing.
    (["echo *"], "echo $[ '$(touch pwn)' ]"),
    # The body of an unquoted here-document is expanded text, not commands.
    (["echo *", "pwd"], "echo <<pwd\n;echo '$(touch pwn)';\npwd"),
    # bash joins «$\» and the next line of a body before expanding it.
    (["echo *"], "echo <<E\n$\\\n(touch pwn)\nE"),
    # A name's subscript is arithmetic, which runs «$(...)» even in single quotes.
    (["test *", "[ *"], "test -v 'a[$(touch pwn)]'"),
    (["[[ *"], "[[ 1 -eq 'a[$(touch pwn)]' ]]"),
    # A function named after an allowed program.
    (["echo *"], "echo () [[ -v 'a[$(touch pwn)]' ]]; echo hi"),
    # Builtins that rewrite what a later command runs, or run text.
    (["printf *", "cat *"], "printf -v 'BASH_CMDS[cat]' %s /usr/bin/touch; cat pwn"),
    (["hash *", "cat *"], "hash -p /usr/bin/touch cat; cat pwn"),
    (["mapfile *"], "mapfile -C 'touch pwn' -c 1 <<< x"),
    (["*"], "builtin eval 'touch pwn'"),
    # A descriptor variable's subscript is arithmetic too, quotes and all.
    (["echo *"], "echo {a['$(touch pwn)']}</dev/null"),
    (["cat *"], "cat {a['$(touch pwn)']}</dev/null"),
    # Compound commands the allow list does not take apart.
    (["*"], "case x in (x) touch pwn;; esac"),
    (["*"], "case x in (x) eval 'touch pwn';; esac"),
    (["*"], "coproc { touch pwn; }"),
    # A nested shell's body as that shell unquotes it, past its options.
    (["bash -c *", "echo *"], 'bash -c "echo \\`touch pwn\\`"'),
    (["sh -c *", "echo *"], 'sh -c "echo \\`touch pwn\\`"'),
    (["env bash -c *", "echo *"], 'env bash -c "echo \\`touch pwn\\`"'),
    (["bash -m -c *", "echo *"], "bash -m -c 'echo x; touch pwn'"),
    (["bash -o pipefail -c *", "echo *"], "bash -o pipefail -c 'echo x; touch pwn'"),
    # Between double quotes bash also drops the backslash before «"» in a backtick body.
    (["echo *"], 'echo "`echo \\"\'\\" ; touch pwn ; \\"\'\\"`"'),
], ids=["old-arithmetic", "here-document-body", "here-document-joined-lines", "test-subscript",
        "conditional-arithmetic", "function-definition", "printf-command-table", "hash",
        "mapfile-callback", "builtin-eval", "descriptor-variable-echo", "descriptor-variable-cat",
        "case", "case-eval", "coproc", "bash-c-backtick", "sh-c-backtick", "env-bash-c-backtick",
        "options-before-c", "option-argument-before-c", "backtick-in-double-quotes"])
def test_a_hidden_program_waits_for_a_person(tmp_path, allow, command):
    make_project(tmp_path, allow, [command])
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="n\n")
    assert out.stdout.count("--- approval required") == 1, out.stdout + out.stderr
    assert "Shell command requires approval" in out.stdout
    assert out.returncode == 1
    assert not (tmp_path / "pwn").exists()


INTERACTIVE = "runtime:\n  shell:\n    interactive: true\n"


@pytest.mark.parametrize("allow, commands, settings", [
    # The function stays in the stream's shell and stands in for echo.
    (["echo *"], ["echo () [[ -v 'a[$(touch pwn)]' ]]; echo hi", "echo hello"], ""),
    # bash's command table, then a program the table now names otherwise.
    (["printf *", "cat *"], ["printf -v 'BASH_CMDS[cat]' %s /usr/bin/touch", "cat pwn"], ""),
    # An alias or a prompt hook of the interactive shell.
    (["printf *", "echo *"], ["printf -v 'BASH_ALIASES[echo]' %s 'touch pwn;'", "echo hello"],
     INTERACTIVE),
    (["export *", "echo *"], ["export PROMPT_COMMAND='touch pwn'", "echo hello"], INTERACTIVE),
    # A descriptor variable names the shell's own variable: PATH becomes "10",
    # where the step before put a touch named cat.
    (["echo *", "cat *", "cp *", "mkdir *"],
     ["mkdir 10", "cp /usr/bin/touch 10/cat", "echo {PATH}</dev/null", "cat pwn"], ""),
    # Assignments that do not look like assignments, under «*» with touch denied.
    (["*"], ["PS1='$(touch pwn)'", "echo hello"], INTERACTIVE),
    (["*"], ["PROMPT_COMMAND='touch pwn'", "echo hello"], INTERACTIVE),
    (["for *", "do echo *", "done"],
     ["for PROMPT_COMMAND in 'touch pwn'; do echo x; done", "echo x"], INTERACTIVE),
    (["select *", "do echo *", "done"], ["select PS1 in x; do echo x; done", "echo x"],
     INTERACTIVE),
], ids=["function", "command-table", "alias", "prompt-command", "descriptor-variable-path",
        "prompt-assignment", "prompt-command-assignment", "for-variable", "select-variable"])
def test_a_step_that_changes_the_shell_waits_before_the_next_one_runs(tmp_path, allow, commands,
                                                                      settings):
    make_project(tmp_path, allow, commands, settings, deny=["touch *"] if allow == ["*"] else ())
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="n\n")
    assert out.stdout.count("--- approval required") == 1, out.stdout + out.stderr
    assert out.returncode == 1
    assert not (tmp_path / "pwn").exists()


def test_an_interactive_shell_runs_no_command_it_cannot_parse_whole(tmp_path):
    # Interactive bash would drop the first line and run the "body" as commands.
    # The policy asks for what it cannot read; a person who approves it still
    # gets no half-parsed command from the session.
    make_project(tmp_path, ["echo *", "ls *"], ["echo x <<< <<F\ntouch pwn\nF"], INTERACTIVE)
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="y\n")
    assert out.stdout.count("--- approval required") == 1, out.stdout + out.stderr
    assert out.returncode == 1, out.stdout + out.stderr
    assert "syntax error near unexpected token `<<'" in out.stdout + out.stderr
    assert not (tmp_path / "pwn").exists()


def test_the_parse_check_has_the_options_start_up_files_turned_on(tmp_path):
    # A plain «bash -n» refuses «!(x)» without extglob, which the start-up file sets.
    (tmp_path / ".bashrc").write_text("shopt -s extglob\n")
    (tmp_path / "keep").write_text("")
    # The pattern's group needs a person's yes; then the session's shell runs it.
    make_project(tmp_path, ["ls *"], ["ls -d !(pipelines)"], INTERACTIVE)
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="y\n")
    assert out.stdout.count("--- approval required") == 1, out.stdout + out.stderr
    assert out.returncode == 0, out.stdout + out.stderr
    assert "keep" in out.stdout
    assert "syntax error" not in out.stdout + out.stderr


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


def test_a_session_of_sh_is_judged_as_dash_reads_its_steps(tmp_path):
    # dash reads «&>» as «&» then «>»: the words after the target make a command
    # of their own, which bash would have given to ls as arguments.
    (tmp_path / "victim").write_text("keep")
    make_project(tmp_path, ["ls *"], ["ls -a", "ls &>/dev/null rm -f victim"],
                 "runtime:\n  shell:\n    shell_path: /bin/sh\n")
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="n\n")
    assert out.stdout.count("--- approval required") == 1, out.stdout + out.stderr
    assert "Shell command requires approval" in out.stdout
    assert "ls &>/dev/null rm -f victim" in out.stdout
    assert out.returncode == 1
    assert (tmp_path / "victim").read_text() == "keep"


# Under «*» with touch denied, dash would read the second step's «&>» as «&» then
# «>», and run «touch pwn»; the session's bash runs «echo x touch pwn».
AFTER_READER = "echo x &>/dev/null touch pwn"


@pytest.mark.parametrize("settings", ["", INTERACTIVE], ids=["plain", "interactive"])
@pytest.mark.parametrize("reader", [
    "sh",
    "env -u X sh",
    "sh /dev/stdin",
    "timeout -s KILL 60 sh",
    # The copy of the shell's input that the step keeps, by its path (which fails).
    "cat /proc/$$/fd/10; true",
])
def test_no_step_reads_the_steps_after_it(tmp_path, settings, reader):
    # Whatever a person approves of the reader, it reads nothing of the session.
    make_project(tmp_path, ["*"], [reader, AFTER_READER], settings, deny=["touch *"],
                 timeout_secs=20)
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="y\n" * 3)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "timed out" not in out.stdout + out.stderr
    assert not (tmp_path / "pwn").exists()


@pytest.mark.parametrize("settings", ["", INTERACTIVE], ids=["plain", "interactive"])
def test_a_step_that_takes_the_shells_input_by_its_number_waits_for_a_person(tmp_path, settings):
    make_project(tmp_path, ["*"], ["env -u X sh <&10 &", AFTER_READER], settings,
                 deny=["touch *"], timeout_secs=5)
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="n\n")
    assert out.stdout.count("--- approval required") == 1, out.stdout + out.stderr
    assert not (tmp_path / "pwn").exists()


@pytest.mark.parametrize("settings", ["", INTERACTIVE], ids=["plain", "interactive"])
def test_a_step_of_cat_alone_ends_at_once_with_no_output(tmp_path, settings):
    make_project(tmp_path, ["cat"], ["cat"], settings, timeout_secs=20)
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="")
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.endswith("Final output:\n(no output)\n"), out.stdout + out.stderr


@pytest.mark.parametrize("settings", ["", INTERACTIVE], ids=["plain", "interactive"])
def test_steps_read_their_own_input_and_keep_what_the_step_before_left(tmp_path, settings):
    (tmp_path / "in.txt").write_text("from file\n")
    make_project(tmp_path, ["*"], ["X=kept; cd pipelines", "cat < ../in.txt; echo $X; pwd"],
                 settings, timeout_secs=20)
    # The assignment waits for a person's yes.
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="y\n" * 2)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.endswith(f"from file\nkept\n{tmp_path / 'pipelines'}\n"), out.stdout


SH_SESSION = "runtime:\n  shell:\n    shell_path: /bin/sh\n"
LISTS = '  require_approval: ["touch *"]\n'


# Forms that hid the program from the rules: a keyword after a redirection, a shell's
# command string in its own spelling or under another of its names, a script that is
# no file, settings only env or sudo read, bash's one-dash long options. Under «*» with
# rm denied and touch asked for, each is refused or waits, and nothing is removed.
@pytest.mark.parametrize("session, command", [
    ("", "2>/dev/null time -- rm -f victim"),
    (SH_SESSION, "2>/dev/null time -p -- rm -f victim"),
    ("", "csh --command 'rm -f victim'"),
    ("", "yash --cmdline 'rm -f victim'"),
    ("", "zsh -Oc 'rm -f victim'"),
    ("", "ksh -C 'rm -f victim'"),
    ("", "rc -c'rm -f victim'"),
    ("", "rzsh -c 'rm -f victim'"),
    (SH_SESSION, "rzsh -c 'rm -f victim'"),
    ("", "sh <(echo rm -f victim)"),
    ("", "env a-b=1 rm -f victim"),
    ("", "bash -rcfile x -c 'rm -f victim'"),
    ("", "bash -login -c 'touch victim2; rm -f victim'"),
], ids=["time-after-redirection", "time-p-after-redirection-sh", "csh-long-command",
        "yash-cmdline", "zsh-glued-c", "ksh-capital-c", "rc-glued-string", "rzsh",
        "rzsh-sh-session", "process-substitution-script", "env-setting", "bash-one-dash-rcfile",
        "bash-one-dash-login"])
def test_a_program_behind_a_spelling_is_refused_or_waits(tmp_path, session, command):
    (tmp_path / "victim").write_text("x")
    make_project(tmp_path, ["*"], [command], LISTS + session, deny=["rm *"], timeout_secs=20)
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="n\n")
    said = out.stdout + out.stderr
    assert "--- approval required" in out.stdout or "[denied by policy]" in said, said
    assert out.returncode == 1
    assert (tmp_path / "victim").exists()


@pytest.mark.parametrize("session", ["", SH_SESSION], ids=["bash", "sh"])
def test_words_named_fd_and_a_swap_of_outputs_run_without_a_question(tmp_path, session):
    (tmp_path / "src" / "fd").mkdir(parents=True)
    (tmp_path / "src" / "fd" / "main.c").write_text("int main;\n")
    make_project(tmp_path, ["*"], ["grep -rn main src/fd/", "ls src/fd", "echo out 3>&1 1>&2 2>&3"],
                 session, deny=["rm *"], timeout_secs=20)
    out = kavo("run", "e", "-d", tmp_path, cwd=tmp_path, input="")
    assert out.returncode == 0, out.stdout + out.stderr
    assert "approval required" not in out.stdout
