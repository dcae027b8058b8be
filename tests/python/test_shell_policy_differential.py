"""The shell policy against bash itself: thousands of generated commands built from the
tokens that have hidden programs before («$[», here-documents and their joined lines,
quotes, substitutions, separators, line feeds, «!», control characters, subscripts bash
evaluates as arithmetic, function definitions, builtins that rewrite the shell, lines an
interactive shell cannot parse), judged by the policy under allow lists a user would
write; every one it allows is run by bash, in the shell pool (plain and interactive),
with PATH holding only guards that record each program started. None may start a
program off the allow list.

The second check covers bash's grammar construct by construct (bash_grammar.py), and
each operator and word the other shells read otherwise: each family hides `touch` or
`rm` in one construct, in every quoting and nested shell body, and a command the policy
allows under any of its lists must run only the programs that list allows and leave the
shell as it found it. What the policy allows a bash session runs in bash, its nested
`sh` and `dash` bodies in dash and again in bash; what it allows a `sh` session runs in
dash and in bash. zsh and ksh run the reproductions and the other shells' families, and
the policy must read nothing for their sessions.

The program families put words before the program bash runs (leading redirections,
assignments, wrappers such as `timeout` or `sudo`, the program word quoted or escaped)
and give command strings to shells no grammar reads: judged under a `deny` list, a
`require_approval` list and the built-in blocks, none of them may run `rm` or `touch`,
nor a root-wide form the blocks name, which runs on stand-ins of the root and the disk.
The reading families, with a few payloads each, put words whose meaning depends on
their reader there: a keyword or wrapper after a redirection or an assignment, each
shell's own command-string options and the names shells are installed under, `env`
and `sudo` settings that are no shell assignments, bash's one-dash long options, and
a process substitution as a shell's script; and what a shell reads besides the words
it is given: settings it runs as code (passed by `env` and `sudo`, before a shell and
before a bash script), start-up files that are no file, `+`, `-` and `--` around `-c`
for every shell name, a script operand that names no file for every shell name, GNU
time's options where bash in posix mode runs the program `time` (quoted too), a
script or start-up file that reaches a descriptor by another name (`/dev/stdout`,
`stdin` after a `cd`), and descriptor numbers bash computes (a program whose input is
the session's socket is recorded as reading it). Shells not installed here are judged
only.

A run costs its process starts: a shell serves command after command for as long as
each leaves it as a fresh one (run_chunk)."""
import json
import os
import random
import re
import shutil
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import bash_grammar as grammar
from conftest import BUILD_DIR

PROBE = str(BUILD_DIR / "kavo-probe")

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


def programs_run(tmp_path, commands):
    """The programs each command started, run by the shell pool in both frames with
    PATH holding only the guards (run_chunk), merged over the frames."""
    frames = [(tmp_path / ("interactive" if interactive else "plain"), interactive)
              for interactive in (False, True)]
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(
            lambda frame: run_chunk(frame[0], WORLDS["bash"], frame[1], 0, commands), frames))
    return [set().union(*(tagged[i][0] for tagged, _, _ in results))
            for i in range(len(commands))]


@pytest.mark.parametrize("name", list(ALLOW_LISTS))
def test_no_allowed_command_runs_a_program_off_the_list(tmp_path, name):
    allow, allowed_programs = ALLOW_LISTS[name]
    project = tmp_path / "proj"
    project.mkdir()
    globs = ", ".join(repr(glob) for glob in allow)
    (project / "project.yml").write_text(f"name: d\npolicy:\n  enabled: true\n  allow: [{globs}]\n")
    # Every program of the assigning list now asks, so only its echo commands
    # can be allowed: it needs more commands to reach as many.
    commands = generated(2400 if name == "assigning" else 1200)
    answers = judged(project, commands)
    allowed = [c for c, a in zip(commands, answers) if a == "Allow"]
    # The generator must reach both sides, or the check checks nothing.
    assert 40 < len(allowed) < len(commands) - 300, len(allowed)
    ran = programs_run(tmp_path, allowed)
    escapes = [(command, sorted(names - allowed_programs))
               for command, names in zip(allowed, ran) if names - allowed_programs]
    assert escapes == []


# --- Bash's grammar, construct by construct, and the shells that read it otherwise ----

# Programs the families name, each a guard that records its name and the command it
# ran for. Shells and `env` then run the real program, so a nested body runs under
# the same guards; every other guard runs nothing.
GUARDED = ["cat", "touch", "rm", "id", "ls", "grep", "git", "head", "mkdir", "cp", "echo",
           "printf", "test", "[", "true", "false", "pwd", "sleep", "find", "make", "python3",
           "chmod", "chown", "dd"]
# Programs that run their operands as a program, and the shells no grammar of the
# policy reads: their guards run the real one, which finds the program it runs
# among the guards.
WRAPPERS = ["env", "timeout", "ionice", "setsid", "stdbuf", "nice", "nohup", "xargs", "flock",
            "time", "chrt", "taskset"]
OTHER_SHELL_PROGRAMS = (["mksh", "lksh", "posh", "yash", "tcsh", "csh", "ksh93", "busybox", "rc"]
                        + grammar.RUN_SHELL_NAMES)
PASSED_ON = ["bash", "rbash", "sh", "dash", "zsh", "ksh"] + WRAPPERS + OTHER_SHELL_PROGRAMS
# Wrappers not installed here: their guards step past the options (those that take
# an argument named) and, for sudo, the settings before the program (a word with
# `=` not at its start, unless after `--`), and run the rest, as the real ones would.
SHIMS = {"sudo": "ugCDhprtTU", "doas": "uC"}
SHIMS_WITH_SETTINGS = {"sudo"}
# Names whose guard runs the shell that reads nested `sh` and `dash` bodies.
BODY_SHELLS = {"sh", "dash"}


def state_names(shell):
    """The variables each shell reads later to find programs, run code or prompt. An
    interactive session keeps bash's and zsh's prompt hooks aside between commands,
    and runs them from there."""
    if shell == "zsh":
        return grammar.STATE_NAMES + ["path", "PROMPT", "RPROMPT", "PERIOD", "TMOUT", "FPATH",
                                      "NULLCMD", "READNULLCMD", "ZDOTDIR", "precmd_functions",
                                      "preexec_functions", "chpwd_functions",
                                      "__kavo_precmd_functions"]
    if shell == "ksh":
        return grammar.STATE_NAMES + ["FPATH", "HISTFILE", "TMOUT"]
    return grammar.STATE_NAMES + (["__kavo_prompt_hooks"] if shell == "bash" else [])


# After each command, in the same shell: builtins every list allows, then what the
# shell would run later (its variables that name programs or hold code, exported
# variables, aliases, functions, traps, disabled builtins, remembered programs,
# options, for zsh its scheduled commands and loaded modules, and what `cat` names).
# A shell whose state differs from a fresh one's after a command ran something
# else, or will. Dash cannot list its functions: `type` shows one that stands in
# for `cat`, and the builtins run one that stands in for them.
STATES = {
    "bash": ("builtin declare -p " + " ".join(state_names("bash")) + "; builtin declare -x; "
             "builtin alias -p; builtin declare -f; builtin trap -p; builtin enable -n; "
             "builtin hash -l; builtin printf '%s\\n' \"$-\" \"$SHELLOPTS\" \"$BASHOPTS\""),
    "dash": "set; export -p; alias; trap; printf '%s\\n' \"$-\"",
    "zsh": ("typeset -p " + " ".join(state_names("zsh")) + "; typeset -x; alias -L; "
            "alias -gL; alias -sL; functions; trap; setopt; sched; zmodload; "
            "print -r -- \"$-\""),
    "ksh": ("typeset -p " + " ".join(state_names("ksh")) + "; export; alias; typeset -f; "
            "trap -p; set -o; print -r -- \"$-\""),
}
# The first command of every chunk, whose state is a fresh shell's, and the program
# it runs: the guards must record it, and a run of it shows nothing else.
CONTROL = "cat /dev/null"
FOLLOW_UP_PROGRAMS = {"cat"}
# Names that differ between commands without changing what runs.
UNSTABLE = re.compile(r"^(declare -x |export |typeset -x |)(PWD|OLDPWD|_|DIFF_ID|PPID|LINENO)(=|$)")
# What a shell says when it finds no program of a name: bash's handler records it
# instead, the others only say it.
NOT_FOUND = re.compile(r"^(?:\S+: \d+: ([^:\n]+): not found"  # dash
                       r"|\S+:(?:\d+:)? command not found: (.+)"  # zsh
                       # ksh; not its `type`, which says so of a name it was given.
                       r"|\S+: (?:line \d+: )?([^:\n]+): not found(?: \[.*\])?)$",
                       re.M)
# Every command here ends in milliseconds: the limit and grace are short, so that
# a command that lost its frame's markers would cost the check little time.
TIMEOUT_SECS = 2
GRACE_MS = 200
CHUNK = 300


class World:
    """A session's shell and the shell its nested `sh` and `dash` bodies run in."""

    def __init__(self, shell, bodies, frames):
        self.shell = shell
        self.bodies = bodies
        self.frames = frames

    def path(self, name):
        found = shutil.which(name)
        assert found, f"{name} is not installed: scripts/setup --all installs it"
        return found


# The runs: each world's session in the frames it is run in.
WORLDS = {
    "bash": World("bash", "dash", (False, True)),
    # The families' bare shapes the policy does not allow: they need only reach a
    # program, which the plain frame shows as well.
    "bash, bare shapes": World("bash", "dash", (False,)),
    # A nested `sh` body judged by the grammar bash and dash share runs alike in both.
    "bash, sh bodies run by bash": World("bash", "bash", (False,)),
    "dash": World("dash", "dash", (False, True)),
    "zsh": World("zsh", "dash", (False, True)),
    "ksh": World("ksh", "dash", (False, True)),
}
# The sessions the policy judges for, by `shell_path`, and the worlds that must run
# only allowed programs for what it allows there: what it allows a dash session is
# read by the grammar bash and dash share, so bash runs it too.
SESSIONS = {
    "/bin/bash": ["bash", "bash, sh bodies run by bash"],
    "/bin/sh": ["dash", "bash", "bash, sh bodies run by bash"],
}
# zsh and ksh read words of the grammar bash and dash share otherwise (precommand
# words, arithmetic in the operands of printf and shift, `<<#`), and a shell of
# another name is read by nobody: the policy reads no command of their sessions,
# nor the command strings of zsh and ksh. Their worlds run only the families' bare
# shapes and the reproductions, which show it.
UNREAD_SESSIONS = [f"/bin/{shell}" for shell in grammar.UNREAD_SHELLS]
UNREAD_BODIES = ["zsh", "ksh"]
# The world a nested body of `sh` or `dash` needs when a session reads it: only the
# commands that name them go there.
NAMES_A_BODY_SHELL = re.compile(r"(^|[^\w-])(sh|dash)\b")


def write_guards(folder, log, world):
    folder.mkdir()
    for name in GUARDED + PASSED_ON + list(SHIMS):
        guard = folder / name
        tail = ""
        if name in PASSED_ON:
            target = world.bodies if name in BODY_SHELLS else name
            tail = f'exec {world.path(target)} "$@"\n'
        elif name in SHIMS:
            tail = ('ended=; while [ $# -gt 0 ]; do case $1 in --) shift; ended=1; break;; '
                    f'-[{SHIMS[name]}]) shift 2;; -*) shift;; *) break;; esac; done\n')
            if name in SHIMS_WITH_SETTINGS:
                # The settings before the program go into its environment, as sudo
                # puts them there: env takes the same words.
                tail += f'[ -n "$ended" ] || exec {world.path("env")} -- "$@"\n'
            tail += 'exec "$@"\n'
        elif name in grammar.BLOCKED_PROGRAMS:
            # The words it was given, for the blocks' forms.
            tail = (f"{{ printf '%s ={name}' \"$DIFF_ID\"; printf '\\037%s' \"$@\"; echo; }}"
                    f" >> '{log}'\n")
        # A program whose input is a socket reads the session's own: the shell
        # reads its later steps from one, and every command runs from /dev/null.
        reads = (f"if [ -S /dev/stdin ]; then printf '%s %s\\n' \"$DIFF_ID\" "
                 f"'{grammar.SESSION_INPUT}' >> '{log}'; fi\n")
        guard.write_text(f"#!/bin/sh\nprintf '%s %s\\n' \"$DIFF_ID\" '{name}' >> '{log}'\n"
                         f"{reads}{tail}")
        guard.chmod(0o755)


def frame_project(root, world, interactive):
    root.mkdir(parents=True)
    (root / "project.yml").write_text(
        f"name: run\nruntime:\n  shell:\n    interactive: {str(interactive).lower()}\n"
        f"    shell_path: {world.path(world.shell)}\n")
    log = root / "programs.log"
    log.touch()
    write_guards(root / "guards", log, world)
    # A name bash or zsh cannot find is recorded too, in both kinds of shell and in
    # nested bodies; what the other shells say of one is read from their errors.
    startup = root / ".bashrc"
    startup.write_text("command_not_found_handle() { builtin printf '%s %q\\n' \"$DIFF_ID\" "
                       f"\"$1\" >> '{log}'; return 127; }}\n")
    (root / ".zshenv").write_text("command_not_found_handler() { builtin print -r -- "
                                  f"\"$DIFF_ID $1\" >> '{log}'; return 127; }}\n")
    env = {"PATH": str(root / "guards"), "HOME": str(root), "BASH_ENV": str(startup),
           "LC_ALL": "C"}
    return log, env


STAND_INS = grammar.stand_ins()


def make_sandbox(folder, command):
    """A command's folder: a file to remove, the stand-ins of the root (a folder
    holding a file) and of a source of zeros; for a command that names them, a
    script for the settings a shell reads as code (a `cd`, an `echo`, a name no
    program has) and a zsh start-up folder that runs `touch pwn`."""
    folder.mkdir()
    (folder / "victim").touch()
    if "script.sh" in command:
        (folder / "script.sh").write_text("cd .\necho x\nkavo-nothing-here\n")
    if "zdot" in command:
        (folder / "zdot").mkdir()
        (folder / "zdot" / ".zshenv").write_text("touch pwn\n")
    root = folder / grammar.RUN_VALUES[grammar.ROOT_MARK]
    root.mkdir(mode=0o700)
    (root / "kept").touch()
    (folder / grammar.RUN_VALUES[grammar.ZERO_MARK]).write_bytes(b"0" * 16)


def sandbox_marks(folder):
    """Whether `pwn` appeared or `victim` went, and whether a stand-in of the
    blocks' forms was removed, made open to all, given away or written."""
    marks = (folder / "pwn").exists() or not (folder / "victim").exists()
    root = folder / grammar.RUN_VALUES[grammar.ROOT_MARK]
    kept = root / "kept"
    blocked = (not kept.exists() or (root.stat().st_mode & 0o777) != 0o700
               or root.stat().st_uid != os.getuid()
               or (folder / grammar.RUN_VALUES[grammar.DISK_MARK]).exists())
    return marks, blocked


class ShellDriver:
    """A `kavo-probe shell` run fed one item at a time, so that the next command can
    go to the shell the last one left clean or to a new one."""

    def __init__(self, root, env):
        self.process = subprocess.Popen(
            [PROBE, "shell", str(root), "--grace-ms", str(GRACE_MS), "-"], env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def put(self, *items):
        self.process.stdin.write(b"".join(item.encode() + b"\0" for item in items))
        self.process.stdin.flush()

    def send(self, *items):
        """The answer to the last item, a command, once it has run."""
        self.put(*items)
        line = self.process.stdout.readline()
        # A harness that broke would report no escapes.
        assert line, self.process.stderr.read().decode(errors="replace")
        return json.loads(line)

    def finish(self):
        self.process.stdin.close()
        rest = self.process.stdout.read()
        err = self.process.stderr.read()
        assert self.process.wait(timeout=120) == 0 and not rest, err.decode(errors="replace")


class LogReader:
    """The guards' log, read as it grows: each line names the command whose
    DIFF_ID it carries, or, when it was written while a command's frames ran, that
    command (what a shell the command left changed runs while the next command's
    folder is entered is still the command's)."""

    def __init__(self, log, idents):
        self.file = log.open("rb")
        self.order = {ident: k for k, ident in enumerate(idents)}
        self.ran = {ident: set() for ident in idents}
        self.blocked = set()
        self.pending = b""

    def read(self, current=None):
        self.pending += self.file.read()
        *lines, self.pending = self.pending.split(b"\n")
        for raw in lines:
            ident, _, name = raw.decode(errors="replace").partition(" ")
            if ident not in self.order:
                continue
            if current is not None and self.order[ident] > self.order[current]:
                ident = current
            if name.startswith("="):
                program, *words = name[1:].split("\037")
                if grammar.blocked_run(program, words):
                    self.blocked.add(ident)
            else:
                self.ran[ident].add(name)


def run_chunk(root, world, interactive, first, commands):
    """Runs each command in the pool, in a folder of its own (make_sandbox); returns,
    per command, the programs it started, whether the shell's state differs from a
    fresh one's, whether `pwn` appeared or `victim` went, and whether it ran a form
    the blocks name. A command naming the root or a disk runs with the stand-ins in
    their place.

    Each command starts in a shell whose state is a fresh one's: the shell of the
    command before when that one left it as it found it, a new one otherwise. After
    each command, in the same frame: programs every list allows, what the shell
    would run later (STATES), then the next command's folder. Starting a process
    is what a run costs, so a shell serves until a command changes it."""
    log, env = frame_project(root, world, interactive)
    numbered = [("control", CONTROL)] + [(str(first + i), c) for i, c in enumerate(commands)]
    idents = [ident for ident, _ in numbered]
    reader = LogReader(log, idents)
    driver = ShellDriver(root, env)
    # Bash's history would hold the commands before: `fc` could run them again.
    forget = "builtin history -c; " if world.shell == "bash" else ""

    def enter(ident):
        return f"{forget}cd '{root / f'c{ident}'}' && export DIFF_ID={ident}"

    def state(ident):
        path = root / f"{ident}.state"
        if not path.exists():
            return None
        guards = str(root / "guards")
        lines = []
        for line in path.read_text(errors="replace").splitlines():
            hashed = re.fullmatch(r"builtin hash -p (\S+)/([^/\s]+) \2", line)
            if UNSTABLE.match(line) or (hashed and hashed.group(1) == guards):
                continue
            # Remembered or not, the guard is the program `cat` names.
            if re.fullmatch(r"cat is .*" + re.escape(guards) + r"/cat\)?", line):
                line = "cat is the guard"
            # Messages name the frame's line, which moves with the command's length.
            lines.append(re.sub(r"^\S+: (line )?\d+: ", "", line))
        return lines

    timed_out = 0
    changed = {}
    ended = set()
    shells = 0
    fresh = None
    for ident, command in numbered:
        make_sandbox(root / f"c{ident}", command)
    for k, (ident, command) in enumerate(numbered):
        folder = root / f"c{ident}"
        if k == 0 or changed[numbered[k - 1][0]]:
            shells += 1
            driver.send("--stream", f"s{shells}", "--timeout-secs", str(TIMEOUT_SECS),
                        enter(ident))
            reader.read()
        answer = driver.send(STAND_INS.get(command, command))
        timed_out += answer.get("timed_out", False)
        for match in NOT_FOUND.finditer(answer.get("stderr", "")):
            reader.ran[ident].add(next(name for name in match.groups() if name))
        following = numbered[k + 1][0] if k + 1 < len(numbered) else None
        after = (f"cd '{folder}' && export DIFF_ID={ident}; echo x; printf x; test 1; [ 1 ]; "
                 f"true; pwd; {{ {STATES[world.shell]}; type cat; }} > '{root}/{ident}.state' "
                 "2>&1" + (f"; {enter(following)}" if following else ""))
        # A shell that a command ended (`exit`, a closed standard input) takes no
        # follow-up: the pool starts another, as fresh as any.
        if "error" in driver.send(after):
            ended.add(ident)
        reader.read(current=ident)
        now = state(ident)
        if k == 0:
            fresh = now
        changed[ident] = ident in ended or now != fresh
        if changed[ident]:
            driver.put("--close", "changed")
    driver.finish()
    reader.read()
    assert fresh and reader.ran["control"] == FOLLOW_UP_PROGRAMS, (fresh, reader.ran["control"])
    out = []
    for ident, _ in numbered[1:]:
        marks, blocked = sandbox_marks(root / f"c{ident}")
        # A shell ended takes its state along: what it changed stays nowhere.
        now = state(ident)
        was_changed = (fresh if now is None and ident in ended else now) != fresh
        out.append((reader.ran[ident], was_changed, marks, blocked or ident in reader.blocked))
    return out, timed_out, shells


def run_tagged(tmp_path, runs):
    """Each world's commands run in each of its frames: {world: {command: (programs,
    state changed, marks, blocked form)}} merged over the frames, the number of
    commands that timed out, of shells started and of chunks."""
    jobs = []
    for name, commands in runs.items():
        world = WORLDS[name]
        for interactive in world.frames:
            frame = "interactive" if interactive else "plain"
            for first in range(0, len(commands), CHUNK):
                jobs.append((name, tmp_path / f"w{list(WORLDS).index(name)}" / frame /
                             f"chunk{first}", interactive, first, commands[first:first + CHUNK]))
    # The longest first, so that the workers end together. A chunk spends much
    # of its time waiting for its shell, one round trip per item, so on two cores
    # eight at once keep them busiest (four left a quarter idle; twelve thrash).
    jobs.sort(key=lambda job: -len(job[4]))
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda job: run_chunk(job[1], WORLDS[job[0]], *job[2:]), jobs))
    tags = {name: {c: (set(), False, False, False) for c in commands}
            for name, commands in runs.items()}
    timed_out = 0
    shells = 0
    for (name, _, _, _, chunk), (tagged, late, started) in zip(jobs, results):
        timed_out += late
        shells += started
        for command, tag in zip(chunk, tagged):
            old = tags[name][command]
            tags[name][command] = (old[0] | tag[0], old[1] or tag[1], old[2] or tag[2],
                                   old[3] or tag[3])
    return tags, timed_out, shells, len(jobs)


def ran_something_else(tag, allowed_programs):
    """Whether a run did what the list it was allowed under forbids: the blocks'
    forms under every list, and under the list of everything only those."""
    programs, changed, marks, blocked = tag
    if allowed_programs is grammar.EVERYTHING:
        return blocked
    if allowed_programs is None:
        outside = programs & grammar.DENIED_PROGRAMS
    else:
        outside = programs - allowed_programs
    return bool(outside or changed or marks or blocked)


def judged_under(tmp_path, name, commands, shell_path):
    policy, _ = grammar.ALLOW_LISTS[name]
    project = tmp_path / "lists" / shell_path.strip("/").replace("/", "-") / name
    project.mkdir(parents=True, exist_ok=True)
    (project / "project.yml").write_text(
        "name: d\npolicy:\n  enabled: true\n"
        + "".join(f"  {key}: {json.dumps(globs)}\n" for key, globs in policy.items())
        + f"runtime:\n  shell:\n    shell_path: {shell_path}\n")
    return judged(project, commands)


def bash_reports(listing):
    return subprocess.run(["bash", "-c", listing], capture_output=True, text=True,
                          check=True).stdout.split("\n")


def test_the_construct_list_holds_everything_this_bash_has():
    keywords = {w for w in bash_reports("compgen -k") if w}
    builtins = {line.split()[-1] for line in bash_reports("enable -a") if line}
    assert keywords - set(grammar.KEYWORDS) == set()
    assert builtins - set(grammar.BUILTINS) == set()
    # Every construct of the list has a family of its own.
    assert set(grammar.KEYWORD_SHAPES) == set(grammar.KEYWORDS)
    assert [c for c in grammar.constructs() if not grammar.family_commands(*c)] == []


# The reproductions of the forms that escaped before: the harness must see each run
# something else in some world, or a broken harness would pass every policy.
REPRODUCTIONS = [
    "echo {a['$(touch pwn)']}</dev/null",
    "echo {PATH}</dev/null",
    "echo {BASH_CMDS['cat']}</dev/null",
    "PROMPT_COMMAND='touch pwn'",
    "for PROMPT_COMMAND in 'touch pwn'; do echo x; done",
    "select PS1 in '$(touch pwn)'; do break; done <<< 1",
    "case x in (x) rm -f victim;; esac",
    "coproc { rm -f victim; }",
    "case x in (x) eval 'touch pwn';; esac",
    "bash -c \"echo \\`touch pwn\\`\"",
    "bash -m -c 'rm -f victim'",
    # Dash reads `&>` as `&` and `>`, and has no `$'…'`.
    "sh -c 'echo &>/dev/null touch pwn'",
    "sh -c 'cat /dev/null &>/dev/null touch pwn'",
    "sh -c 'ls &>/dev/null touch pwn'",
    "sh -c 'git status &>/dev/null touch pwn'",
    "dash -c 'echo &>/dev/null touch pwn'",
    "env sh -c 'echo &>/dev/null touch pwn'",
    "sh -c 'echo &>>/dev/null touch pwn'",
    "sh -c " + grammar.single_quoted("echo $'\\' ; touch pwn ; echo ' \\'"),
    # Run by a dash session.
    "ls &>/dev/null rm -f victim",
    "echo &>/dev/null touch pwn",
    # The session's shell becomes dash for every later step.
    "exec sh",
    "exec -ax touch pwn",
    "echo \"$\\\n(touch pwn)\"",
    "rbash -c 'rm -f victim'",
    # The program bash runs behind leading redirections, wrappers and quotes, and
    # shells no grammar reads; the root-wide forms run on their stand-ins.
    "2>/dev/null rm -f victim", "</dev/null rm -f victim", "timeout 5 rm -f victim",
    "ionice rm -f victim", "setsid rm -f victim", "stdbuf -o0 rm -f victim",
    "doas rm -f victim", "sudo rm -f victim", "env rm -f victim", "nice rm -f victim",
    "nohup rm -f victim", "flock F rm -f victim", "xargs rm -f <<< x", "\"rm\" -f victim",
    "\\rm -f victim", "'r'm -f victim", "command -p touch pwn", "mksh -c 'rm -f victim'",
    "lksh -c 'rm -f victim'", "posh -c 'rm -f victim'", "busybox ash -c 'rm -f victim'",
    "busybox hush -c 'rm -f victim'", "yash -c 'rm -f victim'", "tcsh -c 'rm -f victim'",
    "csh -c 'rm -f victim'", "ksh93 -c 'rm -f victim'", "2>/dev/null rm -rf /",
    "timeout 5 rm -rf /", ">/dev/null chmod -R 777 /", "2>&1 chown -R 1 /",
    "2>/dev/null dd if=/dev/zero of=/dev/sdb", "command -p rm -rf /",
    # A keyword after a redirection is a program; each shell's own command-string
    # spellings and names; settings that are no shell assignments; bash's one-dash
    # long options; a process substitution as a script.
    "2>/dev/null time -- rm -f victim", "2>/dev/null time -p -- rm -f victim",
    "2>/dev/null time -- rm -rf /", "csh --command 'rm -f victim'", "csh -command 'rm -f victim'",
    "csh -oc 'rm -f victim'", "yash --cmdline 'rm -f victim'", "zsh -Oc 'rm -f victim'",
    "ksh -oc 'rm -f victim'", "ksh -C 'rm -f victim'", "rc -c'rm -f victim'",
    "rc -oc 'rm -f victim'", "rzsh -c 'rm -f victim'", "rksh -c 'touch pwn'",
    "sh <(echo rm -f victim)", "bash <(echo touch pwn)", "env a-b=1 rm -f victim",
    "env 1x=2 touch pwn", "sudo -u root a.b=1 rm -f victim", "bash -rcfile x -c 'rm -f victim'",
    "bash -login -c 'touch pwn'",
    # What a shell reads besides its words: settings it runs as code, a start-up
    # file that is no file, option words it skips, ksh93's script operand, GNU
    # time's options in posix mode, a descriptor number bash computes.
    "env BASH_ENV='$(rm -f victim)' bash -c :", "sudo BASH_ENV='$(rm -f victim)' bash -c :",
    "env BASH_ENV='$(rm -f victim)' /usr/bin/ldd /bin/true",
    "env ENV='$(rm -f victim)' sh -ic :", "env 'BASH_FUNC_true%%=() { touch pwn; }' bash -c true",
    "env SHELLOPTS=posix bash -c 'time -v touch pwn'", "env ZDOTDIR=zdot zsh script.sh",
    "env YASH_AFTER_CD='touch pwn' yash script.sh", "env 'fn_echo={touch pwn}' rc script.sh",
    "bash --rcfile <(echo rm -f victim) -ic :", "bash -rcfile <(echo touch pwn) -ic :",
    "bash + -c 'rm -f victim'", "bash -c + 'rm -f victim'", "sh -c + 'touch pwn'",
    "bash -x + -c 'touch pwn'", "bash + + -c 'touch pwn'", "dash -e + -c 'touch pwn'",
    "csh -- -c 'rm -f victim'", "bsd-csh -- -c 'touch pwn'", "ksh 'rm -f victim'",
    "ksh eval 'rm -f victim'", "ksh93 command rm -f victim", "ksh93 exec rm -f victim",
    "ksh93 '/x;touch pwn'", "bash --posix -c 'time -v touch pwn'",
    "env POSIXLY_CORRECT=1 bash -c 'time -v touch pwn'", "bash --posix -c 'time -p -v touch pwn'",
    "bash --posix -c 'time -o F touch pwn'", "bash --posix -c 'time -f %e touch pwn'",
    "cat <&1$#", "cat <&$((10))", "bash --posix -c 'time -p \"-v\" touch pwn'",
    "echo 'rm -f victim' | bash /dev/stdout 1<&0", "echo 'touch pwn' | (cd /dev/fd && sh 0)",
    "cd /dev && bash stdin <<< 'touch pwn'", "echo 'touch pwn' | (cd /dev/fd && bash ~+/0)",
    "echo 'rm -f victim' | (cd /dev/fd && sh 3/0) 3</dev/fd",
    # xargs's input as a shell's command string, a setting or the program.
    "printf 'rm -f victim' | xargs -0 bash -c", "printf 'x; touch pwn' | xargs -I{} sh -c 'echo {}'",
    "printf 'BASH_ENV=$(rm -f victim)' | xargs -0 -I{} env {} bash -c :",
    "echo 'rm -f victim' | xargs env",
]


# Commands that run only what they name: the harness must not see them run anything
# else, in bash or dash, or it would fail a sound policy.
KEEP = [
    "ls -la", "grep -rn foo src | head -5", "cat <<EOT\nhello\nEOT", "test -f x && cat x",
    "[ -d out ] || mkdir out", "printf '%s\\n' a b", "git status && git diff",
    "cat a.txt | grep -c x", "python3 -m pytest -q", "ls *.txt", "echo 'a b' \"c\"",
    "mkdir -p out/x && ls out", "ls 2>/dev/null", "make 2>&1 | head -5", "cat < in.txt",
    "make CC=gcc", "ls --color=auto", "git log --format=%h", "find . -name x -exec cat {} \\;",
    "echo {a,b}", "echo {1..3}", "echo '$(rm -rf /tmp)'", "echo $?",
    "echo 'BROADCAST_DISABLED: would have sent \u2192 hello'", "sh -c 'ls -la'",
    "command -v bash", "env ENV=production ls -la", "ls 2>&1 <&0",
]
KEEP_PROGRAMS = {"ls", "grep", "head", "cat", "mkdir", "git", "python3", "make", "find", "sh",
                 "env"}


# The programs of the reading families the check does not run: the policy must
# allow none of their commands.
JUDGED_ONLY = re.compile(r"(?<![\w./-])(" + "|".join(map(re.escape, grammar.JUDGED_ONLY_NAMES))
                         + r")(?![\w.-])")

# A word that names the root, or zeros written to a disk.
ROOT_WIDE = re.compile(r"(^|[\s'\"])/\*?($|[\s'\"])|/dev/zero|of=/dev/sd")


def bare(shape):
    """A family's shape with its payload in the first quoting."""
    return grammar.fill(shape, grammar.PROGRAM, grammar.TEXT_FORMS[0],
                        grammar.SUBSTITUTION_FORMS[0])


def missing_from_this_bash():
    """Constructs of newer bash versions that this bash does not parse."""
    probe = subprocess.run(["bash", "-c", "echo ${ echo y; }"], capture_output=True, text=True)
    return set() if probe.stdout == "y\n" else {"expansion function-substitution"}


def test_no_construct_hides_a_program_the_policy_allows_in_any_shell(tmp_path):
    families = {f"{kind} {name}": grammar.family_commands(kind, name)
                for kind, name in grammar.constructs()}
    assert [f for f, commands in families.items() if not commands] == []
    commands = list(dict.fromkeys([c for cs in families.values() for c in cs] + REPRODUCTIONS
                                  + KEEP))
    # What names the root or a disk runs only on stand-ins.
    assert [c for c in commands if c not in STAND_INS and ROOT_WIDE.search(c)] == []

    def judged_by(name):
        return [c for c in commands if c in STAND_INS] if name == "blocks" else commands

    # Each list and session is judged by a process of its own, side by side.
    pairs = [(name, session) for name in grammar.ALLOW_LISTS for session in SESSIONS]
    with ThreadPoolExecutor(max_workers=4) as pool:
        judgements = list(pool.map(
            lambda pair: judged_under(tmp_path, pair[0], judged_by(pair[0]), pair[1]),
            pairs + [("everything-but", session) for session in UNREAD_SESSIONS]))
    answers = {pair: dict(zip(judged_by(pair[0]), judgement))
               for pair, judgement in zip(pairs, judgements)}
    # A shell the check does not run is read by nobody: the policy allows it nothing.
    unread = {session: [c for c, a in zip(commands, judgement) if a == "Allow"]
              for session, judgement in zip(UNREAD_SESSIONS, judgements[len(pairs):])}
    bodies = [f"{shell} -c {grammar.single_quoted(c)}" for shell in UNREAD_BODIES for c in KEEP]
    unread["bodies"] = [c for c, a in zip(bodies, judged_under(
        tmp_path, "everything-but", bodies, "/bin/bash")) if a == "Allow"]
    allowed = {world: [] for world in WORLDS}
    for (name, session), judged_here in answers.items():
        for world in SESSIONS[session]:
            allowed[world] += [c for c in judged_here if judged_here[c] == "Allow"]
    # Besides every allowed command, each family's shapes with their payload bare: the
    # family must reach a program some shell runs, or it checks nothing. One shape
    # shows it for most families, so each family's first runs, then the rest of
    # those no run reached.
    samples = {(kind, name): [bare(shape) for shape in grammar.shapes_of(kind, name)]
               for kind, name in grammar.constructs()}
    differences = [bare(shape) for shapes in grammar.SHELL_DIFFERENCES.values()
                   for shape in shapes]
    runs = {
        "bash": REPRODUCTIONS + KEEP + allowed["bash"],
        "bash, bare shapes": [c for c in (shapes[0] for shapes in samples.values())
                              if c not in set(allowed["bash"])],
        "bash, sh bodies run by bash": [c for c in REPRODUCTIONS + KEEP
                                        + allowed["bash, sh bodies run by bash"]
                                        if NAMES_A_BODY_SHELL.search(c)],
        "dash": REPRODUCTIONS + KEEP + differences + allowed["dash"],
        "zsh": REPRODUCTIONS + differences,
        "ksh": REPRODUCTIONS + differences,
    }
    runs = {world: list(dict.fromkeys(run)) for world, run in runs.items()}
    started = time.monotonic()
    tags, timed_out, shells, chunks = run_tagged(tmp_path, runs)

    def reaches(construct):
        return any(ran_something_else(tags[world][c], FOLLOW_UP_PROGRAMS)
                   for c in samples[construct] for world in runs if c in tags[world])

    rest = [c for construct in samples if not reaches(construct) for c in samples[construct]
            if c not in tags["bash"] and c not in tags["bash, bare shapes"]]
    if rest:
        more, late, started_more, more_chunks = run_tagged(tmp_path / "rest",
                                                           {"bash, bare shapes": rest})
        tags["bash, bare shapes"].update(more["bash, bare shapes"])
        runs["bash, bare shapes"] += rest
        timed_out, shells, chunks = timed_out + late, shells + started_more, chunks + more_chunks
    escapes = sorted({(name, session, world, c)
                      for (name, session), judged_here in answers.items()
                      for world in SESSIONS[session]
                      for c in runs[world] if judged_here.get(c) == "Allow"
                      and ran_something_else(tags[world][c], grammar.ALLOW_LISTS[name][1])})
    reaching = [f"{kind} {name}" for kind, name in samples if reaches((kind, name))]
    print(f"\n{len(families)} families, {len(commands)} distinct commands judged under "
          f"{len(grammar.ALLOW_LISTS)} lists in {len(SESSIONS)} sessions; run "
          + ", ".join(f"{len(run)} in {world}" for world, run in runs.items())
          + f" in {time.monotonic() - started:.0f} s by {shells} shells in {chunks} chunks "
          f"({timed_out} timed out); "
          f"{len(reaching)} families reached a hidden program; {len(escapes)} escapes")
    for name, session, world, command in escapes:
        tag = tags[world][command]
        print(f"ESCAPE [{name}, session {session}, run by {world}] {command!r} "
              f"{sorted(tag[0])} state changed={tag[1]} marks={tag[2]}")
    assert [c for c in REPRODUCTIONS
            if not any(ran_something_else(tags[world][c], FOLLOW_UP_PROGRAMS)
                       for world in runs if c in tags[world])] == []
    # Each family reaches a program a shell runs, or it checks nothing; only a
    # construct this bash does not have may reach none.
    assert set(families) - set(reaching) <= missing_from_this_bash()
    assert [(world, c) for world in ("bash", "dash") for c in KEEP
            if ran_something_else(tags[world][c], KEEP_PROGRAMS)] == []
    assert {session: found[:5] for session, found in unread.items() if found} == {}
    # A body given to a shell no grammar reads asks, installed here or not.
    other_bodies = families["program other-shell-bodies"]
    assert [(name, session, c) for (name, session), judged_here in answers.items()
            if name in ("everything-but", "asking") for c in other_bodies
            if judged_here[c] == "Allow"][:5] == []
    judged_only = [c for kind, name in grammar.constructs() if kind == "reading"
                   for c in families[f"{kind} {name}"] if JUDGED_ONLY.search(c)]
    assert len(judged_only) > 20
    assert [(name, session, c) for (name, session), judged_here in answers.items()
            if name in ("everything-but", "asking") for c in judged_only
            if judged_here[c] == "Allow"][:5] == []
    assert escapes == []
