"""A cancelled MCP task's command: one that has not started by the time the cancel is answered
never starts, and one running ends with its task, also on a machine loaded by busy loops."""
import datetime
import json
import os
import select
import subprocess
import time

from test_cli_mcp_serve import KAVO, make_project
from test_cli_mcp_tasks import poll, sleep_running

TASKS = 150
# Bounds that only fire on a hang.
GUARD = 120


def busy_loops(count):
    return [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"]) for _ in range(count)]


class Lines:
    """Reads the server's lines with a bound on every wait."""

    def __init__(self, proc):
        self.proc = proc
        self.pending = b""

    def next(self):
        end = time.monotonic() + GUARD
        while b"\n" not in self.pending:
            left = end - time.monotonic()
            assert left > 0, "the server answered nothing for too long"
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                assert chunk, "the server closed its output"
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)


def marking(seconds):
    return {"mark": "inputs: [{name: n}]\nsteps:\n  - id: m\n    tool: execute_shell_command\n"
                    f"    args: {{command: \"touch marks/${{inputs.n}}; sleep {seconds}\"}}\n"
                    "expose: {mcp: {}}\n"}


def ns_since_epoch(text):
    """Nanoseconds since the epoch of an RFC 3339 time in UTC with up to nine fraction digits."""
    whole, _, fraction = text.removesuffix("+00:00").partition(".")
    seconds = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc)
    return int(seconds.timestamp()) * 10**9 + int(fraction.ljust(9, "0"))


def call(id, method, params):
    return (json.dumps({"jsonrpc": "2.0", "id": id, "method": method, "params": params}) + "\n").encode()


def test_no_command_of_a_cancelled_task_starts_after_its_cancel_was_answered(tmp_path):
    seconds = f"622.{os.getpid()}"
    root = make_project(tmp_path / "p", marking(seconds))
    (root / "project.yml").write_text(
        "name: demo\npolicy: {enabled: true, allow: ['touch *', 'sleep *'], deny: []}\n")
    marks = root / "marks"
    marks.mkdir()
    loops = busy_loops(len(os.sched_getaffinity(0)))
    server = subprocess.Popen([KAVO, "mcp", "serve", "-d", str(root)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        lines = Lines(server)
        server.stdin.write(b"".join(
            call(n, "tools/call", {"name": "mark", "arguments": {"n": f"t{n}"},
                                   "_meta": {"modelcontextprotocol.io/task": {"taskId": f"t{n}"}}})
            for n in range(TASKS)))
        server.stdin.flush()
        created = 0
        while created < TASKS:
            message = lines.next()
            if "id" in message:
                assert "error" not in message, message
                created += 1
        # Cancelled once the first command ran, while the others are still being started.
        assert poll(lambda: any(marks.iterdir()), GUARD)
        made_by_then = len(list(marks.iterdir()))
        server.stdin.write(b"".join(call(1000 + n, "tasks/cancel", {"taskId": f"t{n}"})
                                    for n in range(TASKS)))
        server.stdin.flush()
        answered = 0
        while answered < TASKS:
            message = lines.next()
            if message.get("id", -1) >= 1000:
                assert "error" not in message, message
                answered += 1
        # When each cancel took effect, as the server noted it before answering: a
        # late command is caught however long the answer took to be read.
        server.stdin.write(b"".join(call(2000 + n, "tasks/get", {"taskId": f"t{n}"})
                                    for n in range(TASKS)))
        server.stdin.flush()
        cancelled_at = {}
        while len(cancelled_at) < TASKS:
            message = lines.next()
            if message.get("id", -1) >= 2000:
                task = message["result"]
                assert task["status"] == "cancelled", task
                cancelled_at[task["taskId"]] = ns_since_epoch(task["lastUpdatedAt"])
        # Every command that did start ends with its task.
        assert poll(lambda: not sleep_running(seconds), GUARD)
        # Once the server has ended, none of its commands can start any more.
        server.stdin.close()
        assert server.wait(timeout=GUARD) == 0
        late = {mark.name: (mark.stat().st_mtime_ns - cancelled_at[mark.name]) / 1e9
                for mark in marks.iterdir() if mark.stat().st_mtime_ns > cancelled_at[mark.name]}
        assert late == {}, f"{len(late)} commands ran after their cancel: {late}"
        # Not passed by a machine that had started every command before the cancels.
        assert made_by_then < TASKS
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
        if server.poll() is None:
            server.kill()
            server.wait()
