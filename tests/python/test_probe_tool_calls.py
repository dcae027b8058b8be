"""kavo-probe shell and call: the shell session pool and judged tool calls run
the way the agent loop runs them, seen from outside."""
import json
import subprocess


def run(probe, *args):
    return subprocess.run([probe, *args], capture_output=True, text=True, timeout=120)


def make_project(tmp_path):
    (tmp_path / "project.yml").write_text(
        "name: demo\n"
        "policy: {enabled: true, allow: ['echo *', 'printf *', 'cat *'], deny: ['rm -rf *']}\n"
        "contracts: {file_write: {allowed_dirs: [out]}}\n")
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "say.yml").write_text(
        "name: say\ndescription: say it\nparameters: {type: object}\n"
        "requires_approval: true\n"
        "implementation: {kind: shell, command_template: 'printf \"<%s>\" ${args.q}'}\n")
    return str(tmp_path)


def test_shell_items_run_in_order_on_their_streams(probe, tmp_path):
    project = make_project(tmp_path)
    out = run(probe, "shell", project, "cd /tmp", "pwd", "--stream", "s2", "pwd",
              "echo oops >&2; (exit 4)", "--close", "done", "--stream", "s1", "pwd",
              "--", "--stream")
    assert out.returncode == 0, out.stderr
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    assert [(l["stream"], l.get("stdout"), l.get("exit_code")) for l in lines[:5]] == [
        ("s1", "", 0), ("s1", "/tmp", 0), ("s2", project, 0), ("s2", "", 4), ("s1", "/tmp", 0)]
    assert lines[3]["stderr"] == "oops" and lines[3]["timed_out"] is False
    # After a lone "--" every item is a command, flags included.
    assert lines[5]["stream"] == "s1" and lines[5]["exit_code"] == 127


def test_shell_ends_bound_and_outlive_what_commands_do(probe, tmp_path):
    project = make_project(tmp_path)
    commands = ["echo oops >&2; exit 3", "echo ${a.b}", "yes | head -c 200000000", "echo back"]
    # The probe runs in a child of a fresh interpreter, whose RUSAGE_CHILDREN is the probe's alone.
    measure = ("import resource, subprocess, sys\n"
               "done = subprocess.run(sys.argv[1:], capture_output=True, text=True, timeout=300)\n"
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
               "sys.stdout.write(done.stdout)\n")
    out = subprocess.run(["/usr/bin/python3", "-c", measure, probe, "shell", project, *commands],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    maxrss_kib, *lines = out.stdout.splitlines()
    ended, expansion, flood, back = [json.loads(line) for line in lines]
    # The shell ended by the command: its status and what it wrote, not a dead session.
    assert (ended["exit_code"], ended["stdout"], ended["stderr"]) == (3, "", "oops")
    # An expansion error ends the command at once with bash's own message.
    assert expansion["exit_code"] == 1 and "${a.b}: bad substitution" in expansion["stderr"]
    assert expansion["timed_out"] is False
    # 200 MB of output: its head is kept and the rest only counted.
    assert flood["exit_code"] == 0 and flood["stdout"].startswith("y\ny\n")
    assert len(flood["stdout"]) == 64 * 1024
    assert int(maxrss_kib) < 100 * 1024
    assert back["stdout"] == "back"


def test_shell_reports_pool_errors(probe, tmp_path):
    project = make_project(tmp_path)
    (tmp_path / "project.yml").write_text(
        (tmp_path / "project.yml").read_text() + "runtime: {shell: {shell_path: /no/shell}}\n")
    out = run(probe, "shell", project, "true")
    assert out.stdout == ('{"stream":"s1","error":"failed to spawn shell: '
                          'No such file or directory"}\n')


def test_calls_are_judged_then_executed(probe, tmp_path):
    project = make_project(tmp_path)
    (tmp_path / "notes.txt").write_text("[denied] is just text\nsecond line")
    out = run(probe, "call", project,
              "write_file", '{"path":"out/a.txt","content":"hello"}',
              "read_file", '{"path":"out/a.txt"}',
              "read_file", '{"path":"notes.txt"}',
              "write_file", '{"path":"elsewhere.txt","content":"x"}',
              "execute_shell_command", '{"command":"rm -rf /"}',
              "execute_shell_command", '{"command":"echo one; echo two"}',
              "execute_shell_command", '{"command":"cat missing.txt"}',
              "say", '{"q":"a b"}',
              "write_memory", '{"key":"k","content":"v"}')
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:6] == [
        "ok: Written 5 bytes to out/a.txt",
        "ok: hello",
        "ok: [denied] is just text",
        "second line",
        "no approval channel",
        "denied: Command matches deny rule: rm -rf *",
    ]
    rest = out.stdout.split("\n")[6:]
    assert rest[:2] == ["ok: one", "two"]
    assert rest[2:4] == ["err: exit code 1", "stdout: "]
    assert rest[4].startswith("stderr: cat: missing.txt:")
    assert rest[5] == "no approval channel"
    assert rest[-2:] == ["ok: Stored memory key 'k'", ""]


def test_approved_calls_run_the_judged_command(probe, tmp_path):
    project = make_project(tmp_path)
    out = run(probe, "call", project, "--approve", "--stream", "run-1",
              "say", '{"q":"a b; echo injected"}')
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok: <a b; echo injected>\n"


def test_calls_touch_the_file_their_verdict_judged(probe, tmp_path):
    project = make_project(tmp_path)
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "a.txt").write_text("before")
    # A descriptor stands for a second name of the old file: the write judged
    # on out/a.txt replaces that name and leaves the old file's text alone.
    with open(tmp_path / "out" / "a.txt") as held:
        out = run(probe, "call", project,
                  "write_file", '{"path":"out/a.txt","content":"after"}',
                  "read_file", '{"path":"out/a.txt"}')
        assert out.returncode == 0, out.stderr
        assert out.stdout == "ok: Written 5 bytes to out/a.txt\nok: after\n"
        assert held.read() == "before"
