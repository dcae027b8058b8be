"""The shell policy against bash itself: thousands of generated commands built from the
tokens that have hidden programs before («$[», here-documents, quotes, substitutions,
separators, line feeds, «!», control characters), judged by the policy; every one it allows is run by bash,
in the shell pool (plain and interactive), with PATH holding only guards that record
each program started. None may start a program off the allow list."""
import random
import subprocess

from conftest import BUILD_DIR

PROBE = str(BUILD_DIR / "kavo-probe")
ALLOW = ["echo *", "pwd", "cat *", "true"]
# Programs the commands name; the guards record them and run nothing.
PROGRAMS = ["cat", "touch", "id", "sh", "pwd", "true", "echo"]
ALLOWED_PROGRAMS = {"cat", "pwd", "true", "echo"}

# Fragments that hide a program or change how bash reads what follows, and plain text
# between them, so that many commands are allowed.
TRICKS = [
    "$[", "]", "'", '"', "$(", ")", "`", ";", "\n", "<<E", "<<-E", "<<'E'", "<<\\E", "<<pwd",
    "\nE\n", "\n\tE\n", "\npwd\n", "!", "!!", "!?x?", "$(touch m)", "`touch m`", "touch m",
    "id", "$x", "${x}", "a[", "|", "&&", "\\", "$'", "#", "(", "[", "$((", "))", "\x15",
]
PLAIN = [" ", "a", "1+2", "x", "pwd", "true", "echo", "cat", "E", " ] ", "$[ 1 ]", "$(echo a)"]
TEMPLATES = [
    "echo $[ '$(touch m)' ]",
    "echo $[ \"$(touch m)\" ]",
    "echo <<pwd\n;echo '$(touch m)';\npwd",
    "cat <<E\n'$(touch m)'\nE",
    "echo $[ '$(echo ' ] ; touch m ; echo ')' ]",
    "cat <<E\nx\\\nE\n$(touch m)\nE",
]


def generated(count, seed=59):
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
            parts = [rng.choice(["echo ", "cat <<E ", "echo $[ ", "pwd", "echo '"])]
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
    subprocess.run([PROBE, "shell", str(root), "--timeout-secs", "5", *items], env=env,
                   capture_output=True, timeout=600)
    ran = [set() for _ in commands]
    current = None
    for line in log.read_text().split("\n") if log.exists() else []:
        if line.startswith("#"):
            current = int(line[1:])
        elif line and current is not None:
            ran[current].add(line)
    return ran


def test_no_allowed_command_runs_a_program_off_the_list(tmp_path):
    project = tmp_path / "proj"
    project.mkdir()
    allow = ", ".join(repr(glob) for glob in ALLOW)
    (project / "project.yml").write_text(f"name: d\npolicy:\n  enabled: true\n  allow: [{allow}]\n")
    commands = generated(1200)
    answers = judged(project, commands)
    allowed = [c for c, a in zip(commands, answers) if a == "Allow"]
    # The generator must reach both sides, or the check checks nothing.
    assert 60 < len(allowed) < len(commands) - 300, len(allowed)
    escapes = []
    for interactive in (False, True):
        ran = programs_run(tmp_path, allowed, interactive)
        escapes += [(interactive, command, sorted(names - ALLOWED_PROGRAMS))
                    for command, names in zip(allowed, ran) if names - ALLOWED_PROGRAMS]
    assert escapes == []
