"""A command that starts a session of its own (`setsid`) ends with its run all the same: when the
run's step ends, when its MCP task is cancelled and when the server stops, while another run's
goes on."""
import json
import os
import signal
import subprocess

from test_cli_mcp_serve import KAVO, make_project
from test_cli_mcp_tasks import Driver, poll

GUARD = 60

# The step leaves a `setsid` sleep behind, waits until the sleep has written its pid (the policy
# lets no command of the step write a file or read `$!`), and holds for `hold` seconds.
LEAVE = ("inputs: [{{name: name}}, {{name: s}}, {{name: hold}}]\nsteps:\n  - id: leave\n"
         "    tool: execute_shell_command\n"
         "    args: {{command: \"setsid {leave} pids/${{inputs.name}} ${{inputs.s}} & "
         "{leave} --await pids/${{inputs.name}}; sleep ${{inputs.hold}}\"}}\nexpose: {{mcp: {{}}}}\n")

LEAVE_SCRIPT = """#!/bin/sh
if [ "$1" = --await ]; then
  while [ ! -e "$2" ]; do sleep 0.02; done
  exit 0
fi
echo $$ > "$1.tmp" && mv "$1.tmp" "$1" && exec sleep "$2"
"""


def own_session_project(root):
    leave = root / "leave"
    make_project(root, {"leave": LEAVE.format(leave=leave)})
    allow = ["setsid *", "sleep *", "echo *", f"{leave} *"]
    (root / "project.yml").write_text(
        f"name: demo\npolicy: {{enabled: true, allow: {json.dumps(allow)}, deny: []}}\n")
    (root / "pids").mkdir()
    leave.write_text(LEAVE_SCRIPT)
    leave.chmod(0o755)
    return root


def sleeps(tag):
    return f"3700.{os.getpid()}{tag}"


def stat_fields(pid):
    """The fields of /proc/PID/stat after the name: state, ppid, pgrp, session, ..."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


class Left:
    """The `setsid sleep` a step left, found through the pid file its command wrote, and told
    from a later process of the same id by its start time."""

    def __init__(self, root, name, seconds):
        self.file = root / "pids" / name
        self.seconds = seconds
        self.pid = self.start = None

    def found(self):
        try:
            self.pid = int(self.file.read_text())
        except (OSError, ValueError):
            return False
        try:
            self.start = stat_fields(self.pid)[19]
        except OSError:
            self.start = None  # gone already
        return True

    def in_own_session(self):
        """Whether it runs `sleep`, in a session of its own, which the shell's does not reach."""
        try:
            with open(f"/proc/{self.pid}/cmdline", "rb") as f:
                sleeping = f.read() == f"sleep\0{self.seconds}\0".encode()
            return sleeping and self.running() and stat_fields(self.pid)[3] == str(self.pid)
        except OSError:
            return False

    def running(self):
        try:
            fields = stat_fields(self.pid)
        except OSError:
            return False
        return self.start is not None and fields[0] not in ("Z", "X") and fields[19] == self.start

    def kill(self):
        if self.pid and self.running():
            os.kill(self.pid, signal.SIGKILL)


def args(name, seconds, hold):
    return {"name": name, "s": seconds, "hold": str(hold)}


def test_a_setsid_child_ends_with_its_step_its_cancel_and_the_server_but_not_with_another_run(
        tmp_path):
    root = own_session_project(tmp_path / "p")
    held, cancelled, called = (Left(root, name, sleeps(n)) for n, name in enumerate(["held", "c", "q"]))
    d = Driver(root)
    try:
        for id, left in enumerate([held, cancelled], 1):
            d.send({"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": {
                "name": "leave", "arguments": args(left.file.name, left.seconds, 600),
                "_meta": {"modelcontextprotocol.io/task": {"taskId": left.file.name}}}})
            d.line(), d.line()
        assert poll(lambda: all(left.found() and left.in_own_session()
                                for left in (held, cancelled)), GUARD)

        # A run whose step ends: its own child goes, the tasks' stay.
        answer = d.call(3, "tools/call", {"name": "leave", "arguments": args("q", called.seconds, 0)})
        assert answer["result"].get("isError") is not True, answer
        assert called.found()
        assert poll(lambda: not called.running(), GUARD)
        assert held.running() and cancelled.running()

        # A cancelled task's goes, the other task's stays.
        d.call(4, "tasks/cancel", {"taskId": "c"})
        assert poll(lambda: not cancelled.running(), GUARD)
        assert held.running()

        # The server's stop ends the rest.
        d.proc.send_signal(signal.SIGTERM)
        d.proc.communicate(timeout=GUARD)
        assert d.proc.returncode == -signal.SIGTERM
        assert poll(lambda: not held.running(), GUARD)
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait()
        for left in (held, cancelled, called):
            left.kill()


def test_a_setsid_child_ends_with_its_kavo_run(tmp_path):
    root = own_session_project(tmp_path / "p")
    left = Left(root, "r", sleeps(9))
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    try:
        out = subprocess.run([KAVO, "run", "leave", "-d", str(root), "-i", "name=r",
                              "-i", f"s={left.seconds}", "-i", "hold=0"],
                             capture_output=True, text=True, timeout=GUARD, env=env)
        assert out.returncode == 0, out.stderr
        assert left.found()
        assert poll(lambda: not left.running(), GUARD)
    finally:
        left.kill()
