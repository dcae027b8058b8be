"""Interactive shell sessions (`runtime.shell.interactive: true`) through
`kavo-probe shell`: a command's output is only what it wrote, whatever the user's
start-up files set, and a shell error ends the command at once and keeps the
session."""
import json
import os
import subprocess

import pytest

SHELLS = {"bash": "/bin/bash", "dash": "/bin/dash", "zsh": "/usr/bin/zsh"}


def project(tmp_path, shell):
    (tmp_path / "project.yml").write_text(
        f"name: interactive\nruntime:\n  shell:\n    interactive: true\n"
        f"    shell_path: {SHELLS[shell]}\n")
    return tmp_path


def startup_env(tmp_path, text):
    """The user's start-up file of each shell holds `text`: bash reads ~/.bashrc,
    dash the file $ENV names, zsh $ZDOTDIR/.zshrc."""
    home = tmp_path / "home"
    home.mkdir()
    for name in (".bashrc", ".envrc", ".zshrc"):
        (home / name).write_text(text)
    env = dict(os.environ, HOME=str(home), ENV=str(home / ".envrc"), ZDOTDIR=str(home))
    env.pop("BASH_ENV", None)
    return env


def run_items(probe, root, env, *items, limit=20, wait=300):
    out = subprocess.run([probe, "shell", str(root), "--timeout-secs", str(limit), *items],
                         capture_output=True, text=True, env=env, timeout=wait)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


# What each shell's start-up file sets: prompts of every kind, a hook that prints
# on both streams, records each run and sets up the environment, and lines printed
# while the file is read.
STARTUP = {
    "bash": ("PS1='\\u@\\h:\\w\\$ '; PS2='more> '; PS0='ps0> '\n"
             "PROMPT_COMMAND='echo PC-RAN; echo PC-ERR >&2; echo ran >> \"$HOME/hooks\"; "
             "export HOOKED=yes; sleep 0.2'\n"),
    "dash": "PS1='dash$ '; PS2='more> '\n",
    "zsh": ("PS1='%n@%m%# '; PS2='%_> '; RPS1=right\n"
            "precmd() { echo PRECMD; echo PRE-ERR >&2; echo ran >> \"$HOME/hooks\"; "
            "export HOOKED=yes }\n"
            "late() { echo ran-late >> \"$HOME/hooks\" }\nprecmd_functions+=(late)\n"),
}
PRINTS = "echo rc-line; echo rc-err >&2\n"


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("startup", ["hooks", "prints", "both"])
def test_a_command_prints_only_what_it_wrote(probe, tmp_path, shell, startup):
    text = {"hooks": STARTUP[shell], "prints": PRINTS, "both": STARTUP[shell] + PRINTS}[startup]
    root = project(tmp_path, shell)
    env = startup_env(tmp_path, text)
    answers = run_items(probe, root, env, "echo hi", "echo hi", "echo out; echo err >&2",
                        "cat <<EOF\nline one\nline two\nEOF", "printf no-newline",
                        "echo ${HOOKED:-unset}")
    assert [(a["stdout"], a["stderr"], a["exit_code"], a["timed_out"]) for a in answers[:5]] == [
        ("hi", "", 0, False), ("hi", "", 0, False), ("out", "err", 0, False),
        ("line one\nline two", "", 0, False), ("no-newline", "", 0, False)]
    hooks = tmp_path / "home" / "hooks"
    if startup != "prints" and shell != "dash":
        # Once before the first prompt and once after each command, as at a
        # terminal (the probe may end the shell before the last run); what they
        # set up is there for the next command.
        runs = hooks.read_text().splitlines()
        expected = {len(answers), len(answers) + 1}
        assert runs.count("ran") in expected, runs
        assert answers[-1]["stdout"] == "yes"
        if shell == "zsh":
            assert runs.count("ran-late") in expected, runs
    else:
        assert answers[-1]["stdout"] == "unset"


@pytest.mark.parametrize("shell", SHELLS)
def test_a_first_command_the_shell_cannot_parse_fails_with_its_message_alone(probe, tmp_path,
                                                                             shell):
    root = project(tmp_path, shell)
    env = startup_env(tmp_path, STARTUP[shell] + PRINTS)
    refused, after = run_items(probe, root, env, "echo x; fi", "echo hi")
    assert refused["exit_code"] != 0 and refused["stdout"] == ""
    assert "fi" in refused["stderr"]
    assert not [word for word in ("rc-", "PC-", "PRE") if word in refused["stderr"]], refused
    assert (after["stdout"], after["stderr"]) == ("hi", "")


# dash's own errors: each abandons what dash had read, the markers with it.
DASH_ERRORS = [
    ("shift x", "shift: Illegal number: x"),
    ("echo x >&out", "Bad fd number"),
    ("set -u; echo $nope", "nope: parameter not set"),
    (": < missing.txt", "cannot open missing.txt"),
    ("echo $((1/0))", "division by zero"),
    (". ./missing.sh", "cannot open ./missing.sh"),
]


@pytest.mark.parametrize("shell", SHELLS)
def test_a_shell_error_ends_the_command_and_keeps_the_session(probe, tmp_path, shell):
    root = project(tmp_path, shell)
    (root / "sub").mkdir()
    env = startup_env(tmp_path, "")
    items = ["cd sub && kept=yes"]
    for command, _ in DASH_ERRORS:
        items += [command, "pwd; echo $kept"]
    answers = run_items(probe, root, env, *items)
    assert answers[0]["exit_code"] == 0
    for k, (command, message) in enumerate(DASH_ERRORS):
        failed, after = answers[1 + 2 * k], answers[2 + 2 * k]
        assert not failed["timed_out"], (command, failed)
        if shell == "dash":
            assert failed["exit_code"] == 2 and message in failed["stderr"], (command, failed)
            assert failed["stdout"] == ""
        assert (after["stdout"], after["exit_code"]) == (f"{root}/sub\nyes", 0), command
    assert not [a for a in answers if "__KAVO_" in a["stdout"] + a["stderr"]]


# A command that sets the prompt, then meets a shell error that abandons the rest
# of it: the shell, back at its prompt, prints the prompt the command set.
PROMPT_THEN_ERROR = [
    ("dash", "PS1='x> '; shift x", "shift: Illegal number: x", 2),
    # As a virtual environment's activate script does.
    ("dash", "PS1=\"(venv) ${PS1-}\"; : < missing.txt",
     "cannot open missing.txt: No such file", 2),
    # dash prints a prompt of its own without one.
    ("dash", "unset PS1; shift x", "shift: Illegal number: x", 2),
    ("bash", "PS1='x> '; echo ${nope?}", "nope: parameter not set", 1),
    ("zsh", "PS1='x> '; echo ${nope?}", "nope: parameter not set", 1),
]


@pytest.mark.parametrize("shell,command,message,status", PROMPT_THEN_ERROR)
def test_a_command_that_sets_the_prompt_then_errs_ends_at_once(probe, tmp_path, shell, command,
                                                               message, status):
    root = project(tmp_path, shell)
    (root / "sub").mkdir()
    env = startup_env(tmp_path, "")
    # A limit a failure reaches soon; the answers come in a fraction of it.
    answers = run_items(probe, root, env, "cd sub && kept=yes", command, "pwd; echo $kept",
                        "echo out; echo err >&2", limit=10, wait=120)
    failed = answers[1]
    assert not failed["timed_out"], failed
    assert (failed["stdout"], failed["exit_code"]) == ("", status), failed
    # The shell's message is the end of it: the prompt it printed after is not.
    assert failed["stderr"].endswith(message), failed
    assert [(a["stdout"], a["stderr"], a["exit_code"]) for a in answers[2:]] == [
        (f"{root}/sub\nyes", "", 0), ("out", "err", 0)]


# A command the shell abandons without a message, after a last line of standard
# error left without its end: the line is the command's, also when it is longer
# than any marker's line.
SILENT_ENDS = [
    ("zsh", "printf partial >&2; return 4", "partial", 4),
    ("zsh", "printf partial >&2; kill -INT $$", "partial", 130),
    pytest.param("zsh", "printf %05000d 0 >&2; return 4", "0" * 5000, 4, id="zsh-long-line"),
    ("bash", "printf partial >&2; kill -INT $$", "partial", 130),
]


@pytest.mark.parametrize("shell,command,stderr,status", SILENT_ENDS)
def test_a_command_abandoned_without_a_message_keeps_its_last_line(probe, tmp_path, shell,
                                                                   command, stderr, status):
    root = project(tmp_path, shell)
    (root / "sub").mkdir()
    env = startup_env(tmp_path, "")
    answers = run_items(probe, root, env, "cd sub && kept=yes", command, "pwd; echo $kept",
                        limit=10, wait=120)
    assert [(a.get("stdout"), a.get("stderr"), a.get("exit_code")) for a in answers[1:]] == [
        ("", stderr, status), (f"{root}/sub\nyes", "", 0)], answers[1]


def test_zshs_spelling_query_stays_in_the_commands_output(probe, tmp_path):
    # zsh asks whether to correct a misspelt name while it reads the command,
    # before any of it runs, on the line the command's own stderr then starts;
    # no terminal answers, and the command runs as written.
    root = project(tmp_path, "zsh")
    (root / "sub").mkdir()
    env = startup_env(tmp_path, "setopt correct\n")
    answers = run_items(probe, root, env, "cd sub && kept=yes", "ehco hi", "ehco ${nope?}",
                        "pwd; echo $kept", limit=10, wait=120)
    query = "zsh: correct 'ehco' to 'echo' [nyae]? "
    assert [(a.get("stdout"), a.get("stderr"), a.get("exit_code")) for a in answers[1:]] == [
        ("", query + "zsh: command not found: ehco", 127),
        ("", query + "zsh: nope: parameter not set", 1), (f"{root}/sub\nyes", "", 0)], answers


def test_a_command_that_prints_the_started_line_loses_nothing(probe, tmp_path):
    # The line the shell prints when it starts a command's group, printed by
    # the command itself: one more follow-up is written, which prints nothing,
    # and ends no later command.
    root = project(tmp_path, "dash")
    env = startup_env(tmp_path, "")
    answers = run_items(probe, root, env, "printf '\\n__KAVO_RUN_%s__\\n' $$ >&2; echo done",
                        "echo next", "false", "echo last")
    assert [(a["stdout"], a["stderr"], a["exit_code"]) for a in answers] == [
        ("done", "", 0), ("next", "", 0), ("", "", 1), ("last", "", 0)]


# The user's history as each shell keeps it: written by a hook after every
# command, shared or appended as each line is read, and when the shell exits.
HISTORY = [
    ("bash", "PROMPT_COMMAND='history -a'\n"),
    ("bash", "shopt -s histappend\nPROMPT_COMMAND='history -a; history -c; history -r'\n"),
    ("bash", "PROMPT_COMMAND='history -w'\n"),
    ("bash", "HISTCONTROL=ignoreboth\nPROMPT_COMMAND='history -a; history -w'\n"),
    # Before every command, the first line's own included.
    ("bash", "trap 'history -a' DEBUG\n"),
    ("bash", ""),
    ("zsh", "SAVEHIST=1000\nsetopt share_history\n"),
    ("zsh", "SAVEHIST=1000\nsetopt inc_append_history extended_history\n"),
    ("zsh", "SAVEHIST=1000\nsetopt append_history\nprecmd() { fc -AI }\n"),
    ("zsh", "SAVEHIST=1000\n"),
    # Lines that begin with a space recorded too: written at exit, or as they are read.
    ("zsh", "SAVEHIST=1000\nsetopt append_history\nunsetopt hist_ignore_space\n"),
    ("zsh", "SAVEHIST=1000\nunsetopt hist_ignore_space\nsetopt share_history\n"),
    ("zsh", "SAVEHIST=1000\nunsetopt hist_ignore_space\nsetopt inc_append_history\n"),
]


HISTORY_BEFORE = "echo from the user\ncd /tmp\n"


def history_session(probe, tmp_path, shell, keeps, *last):
    """A session of the shell whose start-up file keeps a history file as `keeps` says,
    holding the user's own lines first: four commands, then `last`. Their answers and
    the history file."""
    root = project(tmp_path, shell)
    (root / "sub").mkdir()
    env = startup_env(tmp_path, "HISTFILE=$HOME/history\nHISTSIZE=1000\n" + keeps)
    history = tmp_path / "home" / "history"
    history.write_text(HISTORY_BEFORE)
    answers = run_items(probe, root, env, "echo one", "cd sub && x=1", "echo $x",
                        "cat <<EOF\nhere\nEOF", *last)
    assert [a.get("stdout") for a in answers[:4]] == ["one", "", "1", "here"]
    return answers, history


@pytest.mark.parametrize("shell,keeps", HISTORY)
def test_a_session_leaves_the_users_history_alone(probe, tmp_path, shell, keeps):
    answers, history = history_session(probe, tmp_path, shell, keeps,
                                       "cat \"$HOME/history\"", "exit")
    # While the session runs, and once its shell has ended on its own.
    assert answers[4]["stdout"] + "\n" == HISTORY_BEFORE
    assert len(answers) == 6
    assert history.read_text() == HISTORY_BEFORE


# Start-up files that get kavo's first line into the history file: a DEBUG trap
# that writes it before the line can turn history off, both of zsh's options
# that keep it out turned off, or a hook that adds each line itself.
ZSH_ADDS_EACH_LINE = "zshaddhistory() { print -sr -- \"${1%%$'\\n'}\"; return 1 }\n"
HISTORY_FIRST_LINE = [
    ("bash", "set -o history\ntrap 'history -a' DEBUG\n"),
    ("zsh", "SAVEHIST=1000\nemulate -R zsh\nsetopt share_history\n"),
    ("zsh", "SAVEHIST=1000\nemulate -R zsh\nsetopt inc_append_history\n"),
    ("zsh", "SAVEHIST=1000\nsetopt share_history\n" + ZSH_ADDS_EACH_LINE),
    ("zsh", "SAVEHIST=1000\nsetopt inc_append_history\n" + ZSH_ADDS_EACH_LINE),
]
FIRST_LINE_START = {"bash": " if [[ -o history ]]; then set +o history;",
                    "zsh": " () { :; }; setopt hist_ignore_space;"}


@pytest.mark.parametrize("shell,keeps", HISTORY_FIRST_LINE)
def test_a_start_up_file_that_lets_kavos_first_line_through_gets_no_more(probe, tmp_path,
                                                                          shell, keeps):
    answers, history = history_session(probe, tmp_path, shell, keeps, "exit")
    assert len(answers) == 5
    text = history.read_text()
    assert text.startswith(HISTORY_BEFORE), text
    # zsh's `share_history` writes each line after a time stamp.
    added = [line.split(";", 1)[1] if line.startswith(": ") else line
             for line in text[len(HISTORY_BEFORE):].splitlines()]
    kavos = [line for line in added if line.startswith(FIRST_LINE_START[shell])]
    assert len(kavos) == 1, added
    # Besides it, at most the start-up file's own lines: none of the session's.
    own = keeps.splitlines()
    assert [line for line in added if line not in kavos and line not in own] == [], added


# Prompt hooks that fail where a terminal's would: a test for something absent
# (no virtual environment active), and a plain failure.
FAILING_HOOKS = [
    ("bash", "PROMPT_COMMAND='[ -n \"$VIRTUAL_ENV\" ] && echo venv'\n"),
    ("bash", "PROMPT_COMMAND=false\n"),
    ("zsh", "precmd() { [[ -n $VIRTUAL_ENV ]] && echo venv }\n"),
    ("zsh", "check() { false }\nprecmd_functions+=(check)\n"),
    ("dash", ""),
]


@pytest.mark.parametrize("shell,hooks", FAILING_HOOKS)
def test_set_e_in_a_command_ends_no_session_through_the_frame(probe, tmp_path, shell, hooks):
    root = project(tmp_path, shell)
    (root / "sub").mkdir()
    env = startup_env(tmp_path, hooks)
    env.pop("VIRTUAL_ENV", None)
    answers = run_items(probe, root, env, "cd sub && kept=yes && set -e; echo one",
                        "pwd; echo $kept", "echo x; fi", "pwd; echo $kept")
    assert [(a.get("stdout"), a.get("exit_code")) for a in answers[:2]] == [
        ("one", 0), (f"{root}/sub\nyes", 0)]
    # A command the shell cannot parse is refused, not run: nothing of it fails
    # under `set -e`, and the session goes on.
    assert answers[2]["exit_code"] != 0 and "fi" in answers[2]["stderr"], answers[2]
    assert (answers[3]["stdout"], answers[3]["exit_code"]) == (f"{root}/sub\nyes", 0)


# Start-up files that keep the frame from emptying a prompt or setting a hook aside.
READONLY = [
    ("bash", "readonly PS1='ro$ '\n", ["PS1"]),
    ("bash", "readonly PROMPT_COMMAND='echo PC-RAN; echo PC-ERR >&2'\n", ["PROMPT_COMMAND"]),
    ("bash", "PS1='$ '; readonly PS1 PS2 PS0\n", ["PS1", "PS2", "PS0"]),
    ("dash", "readonly PS1='ro$ '\n", ["PS1"]),
    ("dash", "readonly PS2\n", ["PS2"]),
    ("zsh", "readonly PS1='ro%% '\n", ["PS1"]),
    ("zsh", "readonly RPS1=right\n", ["RPS1"]),
    ("zsh", "precmd_functions=(true); readonly precmd_functions\n", ["precmd_functions"]),
]


@pytest.mark.parametrize("shell,startup,names", READONLY)
def test_a_read_only_prompt_fails_every_command_at_once(probe, tmp_path, shell, startup,
                                                        names):
    root = project(tmp_path, shell)
    env = startup_env(tmp_path, startup)
    # A limit no answer may reach: the run ends well before it, or fails.
    answers = run_items(probe, root, env, "echo hi", "echo again", limit=3600, wait=120)
    assert len(answers) == 2
    for answer in answers:
        assert "stdout" not in answer, answer
        message = answer["error"]
        assert SHELLS[shell] in message and "read-only" in message, message
        assert [n for n in ("PS1", "PS2", "PS0", "RPS1", "PROMPT_COMMAND", "precmd_functions")
                if f"`{n}`" in message] == names, message
