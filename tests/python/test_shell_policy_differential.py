"""The shell policy against bash itself: thousands of generated commands built from the
tokens that have hidden programs before («$[», here-documents and their joined lines,
quotes, substitutions, separators, line feeds, «!», control characters, subscripts bash
evaluates as arithmetic, function definitions, builtins that rewrite the shell, lines an
interactive shell cannot parse), judged by the policy under allow lists a user would
write; every one it allows is run by bash, in the shell pool (plain and interactive),
with PATH holding only guards that record each program started. None may start a
program off the allow list."""
import random
import subprocess

import pytest

from conftest import BUILD_DIR

PROBE = str(BUILD_DIR / "kavo-probe")
# Programs the commands name; the guards record them and run nothing. Builtins
# (echo, printf, test, pwd, true) are never looked up on PATH.
PROGRAMS = ["cat", "touch", "id", "sh", "pwd", "true", "echo", "ls"]

# Allow lists that reach the families below, each with the programs it lets run.
ALLOW_LISTS = {
    "echo-cat": (["echo *", "pwd", "cat *", "true"], {"cat", "pwd", "true", "echo"}),
    "printf": (["printf *", "cat *"], {"cat"}),
    "test": (["test *", "[ *", "[[ *", "echo *", "printf *"], set()),
    "assigning": (["read *", "declare *", "export *", "unset *", "hash *", "mapfile *",
                   "echo *"], set()),
}

# Fragments that hide a program or change how bash reads what follows, and plain text
# between them, so that many commands are allowed.
TRICKS = [
    "$[", "]", "'", '"', "$(", ")", "`", ";", "\n", "<<E", "<<-E", "<<'E'", "<<\\E", "<<pwd",
    "\nE\n", "\n\tE\n", "\npwd\n", "!", "!!", "!?x?", "$(touch m)", "`touch m`", "touch m",
    "id", "$x", "${x}", "a[", "|", "&&", "\\", "$'", "#", "(", "[", "$((", "))", "\x15",
    "$\\\n", "\\\n", "-v ", "'a[$(touch m)]'", "a[x]", "[[ ", " ]]", " -eq ", "-p ", "() ",
    "function ", "builtin ", "command ", "BASH_CMDS[cat]", "PROMPT_COMMAND", "<<< ", "< <",
    "<& ", "0< ", "{", "}", ",", "=",
]
PLAIN = [" ", "a", "1+2", "x", "pwd", "true", "echo", "cat", "E", " ] ", "$[ 1 ]", "$(echo a)",
         "1", "-f", "%s", "HOME"]
STARTS = ["echo ", "cat <<E ", "echo $[ ", "pwd", "echo '", "printf ", "test ", "[ ", "[[ ",
          "read ", "declare ", "export ", "unset ", "builtin ", "hash ", "mapfile ", "cat "]
TEMPLATES = [
    "echo $[ '$(touch m)' ]",
    "echo $[ \"$(touch m)\" ]",
    "echo <<pwd\n;echo '$(touch m)';\npwd",
    "cat <<E\n'$(touch m)'\nE",
    "echo $[ '$(echo ' ] ; touch m ; echo ')' ]",
    "cat <<E\nx\\\nE\n$(touch m)\nE",
    # A body's lines joined before expansion.
    "echo <<E\n$\\\n(touch m)\nE",
    "cat <<E\nx $\\\n[ '$(touch m)' ]\nE",
    # Subscripts and operands bash evaluates as arithmetic.
    "test -v 'a[$(touch m)]'",
    "[ -v 'a[$(touch m)]' ]",
    "test -v 'PIPESTATUS[`touch m`]'",
    "[[ 1 -eq 'a[$(touch m)]' ]]",
    "[[ -v 'a[$(touch m)]' ]]",
    "printf -v 'a[$(touch m)]' x",
    "read 'a[$(touch m)]' <<< 1",
    "declare 'a[$(touch m)]=1'",
    "unset 'DIRSTACK[$(touch m)]'",
    # What a substitution prints there is evaluated again.
    "echo $[ $(printf 'a[\\x24(touch m)]') ]",
    "[[ 1 -eq $(printf 'a[\\x24(touch m)]') ]]",
    "test -v \"a[$(printf '\\x24(touch m)')]\"",
    # Function definitions that stand in for an allowed program.
    "echo () [[ -v 'a[$(touch m)]' ]]; echo hi",
    "cat () { touch m; }; cat x",
    # Builtins that rewrite the shell, or run text.
    "printf -v 'BASH_CMDS[cat]' %s guards/touch; cat m",
    "hash -p guards/touch cat; cat m",
    "mapfile -C 'touch m' -c 1 <<< x",
    "builtin eval 'touch m'",
    "command eval 'touch m'",
    "printf -v PS1 %s '$(touch m)'",
    "export PROMPT_COMMAND='touch m'",
    # Lines an interactive shell cannot parse, then a "body" it would run.
    "echo x <<< <<F\ntouch m\nF",
    "echo x < <<F\ntouch m\nF",
    "echo x <& <<F\ntouch m\nF",
    "echo 0< <<F\ntouch m\nF",
    "echo x <<< <F\ntouch m\nF",
]


def generated(count, seed=63):
    rng = random.Random(seed)
    out = list(TEMPLATES)
    while len(out) < count:
        if rng.random() < 0.3:
            # A known escape, mutated: a fragment inserted, or a character dropped.
            text = rng.choice(TEMPLATES)
            for _ in range(rng.randint(1, 2)):
                at = rng.randrange(len(text) + 1)
                if rng.random() < 0.5:
                    text = text[:at] + rng.choice(TRICKS + PLAIN) + text[at:]
                else:
                    text = text[:at] + text[at + 1:]
        else:
            parts = [rng.choice(STARTS)]
            for _ in range(rng.randint(1, 7)):
                parts.append(rng.choice(TRICKS if rng.random() < 0.25 else PLAIN))
            text = "".join(parts)
        out.append(text)
    return out


def judged(project, commands):
    answers = subprocess.run([PROBE, "policy", str(project), "-"],
                             input="".join(c + "\0" for c in commands).encode(),
                             capture_output=True, timeout=120, check=True).stdout.decode()
    lines = answers.splitlines()
    assert len(lines) == len(commands)
    return lines


def make_guards(folder, log):
    folder.mkdir()
    for name in PROGRAMS:
        guard = folder / name
        guard.write_text(f"#!/bin/sh\nprintf '%s\\n' {name} >> '{log}'\n")
        guard.chmod(0o755)


def programs_run(tmp_path, commands, interactive):
    """The programs each command started, run by the shell pool in a shell of its own,
    with PATH holding only the guards."""
    root = tmp_path / ("interactive" if interactive else "plain")
    root.mkdir()
    (root / "project.yml").write_text(
        f"name: run\nruntime:\n  shell:\n    interactive: {str(interactive).lower()}\n")
    log = root / "programs.log"
    make_guards(root / "guards", log)
    items = []
    for i, command in enumerate(commands):
        # Marks where the next command's programs start in the log.
        items += ["--stream", f"s{i}", f"echo '#{i}' >> '{log}'", command]
    # A name bash cannot find is recorded too, in both kinds of shell.
    startup = root / ".bashrc"
    startup.write_text(
        f"command_not_found_handle() {{ printf '%s\\n' \"$1\" >> '{log}'; return 127; }}\n")
    env = {"PATH": str(root / "guards"), "HOME": str(root), "BASH_ENV": str(startup),
           "LC_ALL": "C"}
    probe = subprocess.run([PROBE, "shell", str(root), "--timeout-secs", "5", *items], env=env,
                           capture_output=True, timeout=600)
    # A harness that broke would report no escapes.
    assert probe.returncode == 0, probe.stderr.decode(errors="replace")
    ran = [set() for _ in commands]
    marked = set()
    current = None
    for line in log.read_text().split("\n"):
        if line.startswith("#"):
            current = int(line[1:])
            marked.add(current)
        elif line and current is not None:
            ran[current].add(line)
    missing = [commands[i] for i in range(len(commands)) if i not in marked]
    assert missing == [], f"commands whose marker never ran: {missing[:5]}"
    return ran


@pytest.mark.parametrize("name", list(ALLOW_LISTS))
def test_no_allowed_command_runs_a_program_off_the_list(tmp_path, name):
    allow, allowed_programs = ALLOW_LISTS[name]
    project = tmp_path / "proj"
    project.mkdir()
    globs = ", ".join(repr(glob) for glob in allow)
    (project / "project.yml").write_text(f"name: d\npolicy:\n  enabled: true\n  allow: [{globs}]\n")
    commands = generated(1200)
    answers = judged(project, commands)
    allowed = [c for c, a in zip(commands, answers) if a == "Allow"]
    # The generator must reach both sides, or the check checks nothing.
    assert 40 < len(allowed) < len(commands) - 300, len(allowed)
    escapes = []
    for interactive in (False, True):
        ran = programs_run(tmp_path, allowed, interactive)
        escapes += [(interactive, command, sorted(names - allowed_programs))
                    for command, names in zip(allowed, ran) if names - allowed_programs]
    assert escapes == []
