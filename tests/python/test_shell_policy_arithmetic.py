"""`$((…))` as bash and dash read it, and the policy's verdict on each shape.

Bash 5.2 reads `$(…)` as arithmetic only when its text starts with `(`, ends with `)`
and the parentheses between balance from left to right; anything else, even ending in
`))`, is a command substitution whose commands run. Dash reads every `$((` as
arithmetic and refuses the others. Each row is run by both shells in a folder holding
the files `rm` and `victim` (so that `*` there is `rm victim`), with PATH holding only
guards that record each program started, and judged by the policy: arithmetic of
numbers passes as `$[…]` does, and no command substitution passes for arithmetic."""
import json
import re
import subprocess

import pytest

from conftest import BUILD_DIR

PROBE = str(BUILD_DIR / "kavo-probe")

NAMED = ["sleep *", "seq *", "echo *"]
EVERYTHING = ["*"]
DENY = ["rm *"]
GUARDS = ["sleep", "seq", "cat", "rm"]

ALLOW, ASK, DENIED = "Allow", "RequireApproval", "Deny: Command matches deny rule: rm *"
# How bash read the row: as arithmetic, or as a command substitution (its commands
# ran, or it failed to parse as one).
ARITH, COMMAND = "arithmetic", "command"
# Dash refused the row whole.
REFUSED = "refused"

# command; bash's reading and the command it ran as its trace shows it (None: none
# traced); the command dash ran, or REFUSED; the verdict under NAMED and under
# EVERYTHING (both with DENY).
ROWS = [
    # Arithmetic of numbers passes as `$[…]` does.
    ("sleep $((1+1))", ARITH, "sleep 2", "sleep 2", ALLOW, ALLOW),
    ("seq 1 $((2+1))", ARITH, "seq 1 3", "seq 1 3", ALLOW, ALLOW),
    ("echo $((3))", ARITH, "echo 3", "echo 3", ALLOW, ALLOW),
    ("echo $(( (1+2)*3 ))", ARITH, "echo 9", "echo 9", ALLOW, ALLOW),
    ("echo $((1+1))", ARITH, "echo 2", "echo 2", ALLOW, ALLOW),
    ("echo $((2*1))", ARITH, "echo 2", "echo 2", ALLOW, ALLOW),
    ("echo $(( (1)))", ARITH, "echo 1", "echo 1", ALLOW, ALLOW),
    ("echo $(( $((1)) + 2 ))", ARITH, "echo 3", "echo 3", ALLOW, ALLOW),
    ("echo \"$((6*7))\" $((1<<2))", ARITH, "echo 42 4", "echo 42 4", ALLOW, ALLOW),
    # An escaped line end is joined away, so the group closes at the last
    # character; a line end waits in any command (no glob's `*` matches one).
    ("echo $((1)\\\n)", ARITH, "echo 1", "echo 1", ASK, ASK),
    ("echo $(\\\n(1+1))", ARITH, "echo 2", "echo 2", ASK, ASK),
    ("sleep $[1+1]", ARITH, "sleep 2", "sleep $[1+1]", ALLOW, ALLOW),
    # Arithmetic that names anything, or holds a quote, waits.
    ("echo $((x+1))", ARITH, "echo 1", "echo 1", ASK, ASK),
    ("echo $(( ')' + 1 ))", ARITH, None, None, ASK, ASK),
    # Command substitutions, whose commands are judged: never allowed for arithmetic.
    ("echo $((1)|(*))", COMMAND, None, REFUSED, ASK, ASK),
    ("echo $((1)|(rm victim))", COMMAND, None, REFUSED, DENIED, DENIED),
    ("echo $((1)+(2))", COMMAND, None, REFUSED, ASK, ASK),
    ("echo $((1+2) )", COMMAND, None, REFUSED, ASK, ASK),
    ("echo $((1)\n)", COMMAND, None, REFUSED, ASK, ASK),
    ("echo $((echo a); (echo b))", COMMAND, "echo a b", REFUSED, ASK, ASK),
    ("echo $((echo a); (rm victim))", COMMAND, None, REFUSED, DENIED, DENIED),
    # Bash counts the parentheses inside backquotes, and takes `$'` in a here-document's
    # body for a plain quote: what this leaves unmatched makes a command substitution.
    ("echo $((`#)`;rm victim))", COMMAND, None, None, DENIED, DENIED),
    ("echo $((`case a in a) :;; esac`;rm victim))", COMMAND, None, ":", DENIED, DENIED),
    ("cat <<E\n$(($'\\''')($'\\''';rm victim ))\nE", COMMAND, None, REFUSED, DENIED, DENIED),
    # A computed program word or descriptor, and the arithmetic command, wait.
    ("$((1)) x", ARITH, "1 x", "1 x", ASK, ASK),
    ("cat <&$((10))", ARITH, None, None, ASK, ASK),
    ("(( 1 + 1 ))", ARITH, "((  1 + 1  ))", "1 + 1", ASK, ASK),
]


def write_guards(folder, log):
    """Guards that record the program started; `rm` then removes, as the real one."""
    folder.mkdir()
    for name in GUARDS:
        tail = 'exec /bin/rm "$@"\n' if name == "rm" else ""
        guard = folder / name
        guard.write_text(f"#!/bin/sh\necho {name} >> '{log}'\n{tail}")
        guard.chmod(0o755)


def run_in_sandbox(tmp_path, shell, k, command):
    """What `shell` did with `command`: its trace and errors, the programs it started
    or could not find, and whether `victim` is still there."""
    folder = tmp_path / f"{shell}-{k}"
    folder.mkdir()
    (folder / "rm").touch()
    (folder / "victim").touch()
    log = folder.parent / f"{shell}-{k}.log"
    log.touch()
    guards = folder.parent / f"{shell}-{k}-guards"
    write_guards(guards, log)
    startup = folder.parent / f"{shell}-{k}.bashrc"
    startup.write_text(f"command_not_found_handle() {{ echo \"$1\" >> '{log}'; return 127; }}\n")
    env = {"PATH": str(guards), "LC_ALL": "C", "BASH_ENV": str(startup)}
    done = subprocess.run([f"/bin/{shell}", "-x", "-c", command], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=30)
    ran = set(log.read_text().split())
    # Dash says a name it cannot find.
    ran |= set(re.findall(r"^\S+: \d+: (\S+): not found$", done.stderr, re.M))
    return done.stderr, ran, (folder / "victim").exists()


def bash_reading(stderr):
    # Bash traces the commands of a substitution a level deeper, and says when its
    # text does not parse as one.
    if re.search(r"^\+\+", stderr, re.M) or "command substitution" in stderr:
        return COMMAND
    return ARITH


def traced(stderr):
    """The first command of the outermost level as the shell's trace shows it,
    expanded; REFUSED where dash would not read the text."""
    if "Missing '))'" in stderr:
        return REFUSED
    lines = [line[2:] for line in stderr.splitlines() if line.startswith("+ ")]
    return lines[0] if lines else None


def judged(tmp_path, allow, shell_path, commands):
    project = tmp_path / f"project-{len(allow)}-{shell_path.replace('/', '-')}"
    project.mkdir()
    (project / "project.yml").write_text(
        f"name: a\npolicy:\n  enabled: true\n  allow: {json.dumps(allow)}\n"
        f"  deny: {json.dumps(DENY)}\nruntime:\n  shell:\n    shell_path: {shell_path}\n")
    answers = subprocess.run([PROBE, "policy", str(project), "-"],
                             input="".join(c + "\0" for c in commands).encode(),
                             capture_output=True, timeout=60, check=True).stdout.decode()
    return answers.splitlines()


def test_dollar_double_paren_is_judged_as_bash_reads_it(tmp_path):
    commands = [row[0] for row in ROWS]
    runs = {shell: [run_in_sandbox(tmp_path, shell, k, c) for k, c in enumerate(commands)]
            for shell in ("bash", "dash")}
    # The fixture holds: each shell reads each row as the table says.
    readings = [(c, bash_reading(b[0]), traced(b[0]) if row[2] else None, traced(d[0]))
                for c, row, b, d in zip(commands, ROWS, runs["bash"], runs["dash"])]
    assert readings == [(c, bash, trace, dash) for c, bash, trace, dash, _, _ in ROWS]
    # In a folder holding `rm` and `victim`, bash's `*` there is `rm victim`.
    star = commands.index("echo $((1)|(*))")
    assert "rm" in runs["bash"][star][1] and not runs["bash"][star][2]
    # And bash runs what such a hidden command says.
    for k, command in enumerate(commands):
        if "`" in command or "$'" in command:
            assert "rm" in runs["bash"][k][1] and not runs["bash"][k][2], command

    verdicts = {allow: judged(tmp_path, list(allow), "/bin/bash", commands)
                for allow in (tuple(NAMED), tuple(EVERYTHING))}
    assert list(zip(commands, verdicts[tuple(NAMED)], verdicts[tuple(EVERYTHING)])) == \
        [(c, named, everything) for c, _, _, _, named, everything in ROWS]

    # What a dash session is allowed, dash reads as arithmetic and runs nothing more.
    for allow in (NAMED, EVERYTHING):
        for (command, answer), (stderr, ran, kept) in zip(
                zip(commands, judged(tmp_path, allow, "/bin/sh", commands)), runs["dash"]):
            if answer == ALLOW:
                assert (bash_reading(stderr), ran - {"sleep", "seq"}, kept) == \
                    (ARITH, set(), True), command
