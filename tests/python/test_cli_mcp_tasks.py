"""MCP tasks, cancellation and resume tokens through `kavo mcp serve` and the probe."""
import json
import os
import re
import subprocess
import time

import pytest

from conftest import BUILD_DIR
from test_cli_mcp_serve import KAVO, make_project, serve
from test_cli_serve_requests import Server

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"


class Driver:
    """Writes request lines and reads the server's lines one by one."""

    def __init__(self, project):
        self.proc = serve(project)

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj).encode() + b"\n")
        self.proc.stdin.flush()

    def line(self):
        return self.proc.stdout.readline()

    def call(self, id, method, params=None):
        self.send({"jsonrpc": "2.0", "id": id, "method": method, **({"params": params} if params is not None else {})})
        return json.loads(self.line())

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def task_call(id, name, task_id):
    return {"name": name, "arguments": {"msg": "hi"},
            "_meta": {"modelcontextprotocol.io/task": {"taskId": task_id}}}


def wait_status(driver, task_id, status, id=900):
    for _ in range(200):
        got = driver.call(id, "tasks/get", {"taskId": task_id})["result"]
        if got["status"] == status:
            return got
        time.sleep(0.05)
    raise AssertionError(f"task {task_id} never reached {status}")


def sleep_running(seconds):
    """Whether a live process runs `sleep SECONDS`."""
    wanted = f"sleep\0{seconds}\0".encode()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read() == wanted:
                    return True
        except OSError:
            pass
    return False


def poll(predicate, limit=20.0):
    """Polls until `predicate` holds; False when it still fails after `limit` seconds."""
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def test_creation_writes_the_notification_first_then_the_task(tmp_path):
    d = Driver(make_project(tmp_path / "p"))
    d.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": task_call(1, "echo", "t1")})
    assert d.line() == (b'{"jsonrpc":"2.0","method":"notifications/tasks/created","params":'
                        b'{"_meta":{"io.modelcontextprotocol/related-task":{"taskId":"t1"}}}}\n')
    created = d.line().decode()
    assert re.fullmatch(
        r'\{"jsonrpc":"2\.0","id":1,"result":\{"_meta":\{"io\.modelcontextprotocol/related-task":'
        r'\{"taskId":"t1"\}\},"task":\{"createdAt":"' + TIME + r'","lastUpdatedAt":"' + TIME +
        r'","pollInterval":1000,"status":"working","taskId":"t1","ttl":null\}\}\}\n', created), created
    done = wait_status(d, "t1", "completed")
    assert "statusMessage" not in done
    result = d.call(2, "tasks/result", {"taskId": "t1"})["result"]
    assert result == {"_meta": {"io.modelcontextprotocol/related-task": {"taskId": "t1"}},
                      "content": [{"type": "text", "text": "hi"}], "isError": False}
    again = d.call(3, "tools/call", task_call(3, "echo", "t1"))
    assert again["error"] == {"code": -32602, "message": "taskId `t1` is already in use"}
    bad = d.call(4, "tools/call", task_call(4, "echo", "a|b"))
    assert bad["error"]["message"] == ("invalid `taskId`: expected 1 to 128 printable ASCII "
                                       "characters without `|` or `:step:`")
    listed = d.call(5, "tasks/list")["result"]
    assert [t["taskId"] for t in listed["tasks"]] == ["t1"] and "_meta" not in listed
    assert d.close() == 0


def sleepy(seconds):
    return {"sleepy": "inputs: [{name: msg}]\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
                      f"    args: {{command: \"sleep {seconds}\"}}\nexpose: {{mcp: {{}}}}\n"}


@pytest.mark.parametrize("request_id, others", [
    pytest.param(7, ["7", 7.0, 8], id="small"),
    # Past 64 bits: a double holds both as the same number; the written digits differ.
    pytest.param(18446744073709551616, [18446744073709551617, 1.8446744073709552e19,
                                        "18446744073709551616"], id="past-64-bits"),
])
def test_cancelling_a_slow_task_by_its_request_id_closes_its_run_as_cancelled(tmp_path, request_id,
                                                                              others):
    seconds = f"3600.{os.getpid()}1"
    root = make_project(tmp_path / "p", sleepy(seconds))
    d = Driver(root)
    d.send({"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
            "params": task_call(request_id, "sleepy", "s1")})
    d.line(), d.line()
    assert poll(lambda: sleep_running(seconds))
    # Other ids do not name the creating request.
    for other in others:
        d.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": other}})
    assert d.call(10, "tasks/get", {"taskId": "s1"})["result"]["status"] == "working"
    d.send({"jsonrpc": "2.0", "method": "notifications/cancelled",
            "params": {"requestId": request_id}})
    got = wait_status(d, "s1", "cancelled")
    assert got["statusMessage"] == "cancelled by requestor"
    # The step's command ends with the task, while the server goes on.
    assert poll(lambda: not sleep_running(seconds))
    assert d.call(11, "tasks/cancel", {"taskId": "s1"})["result"] == {
        "_meta": {"io.modelcontextprotocol/related-task": {"taskId": "s1"}}}
    assert d.close() == 0
    # A later start finds the run closed already and adds nothing.
    kavo = str(BUILD_DIR / "kavo")
    assert subprocess.run([kavo, "run", "echo", "-d", str(root), "-i", "msg=x"],
                          capture_output=True, timeout=60).returncode == 0
    events = subprocess.run([kavo, "events", "-d", str(root), "-s", "mcp-task-s1", "--raw"],
                            capture_output=True, text=True, timeout=60)
    records = [json.loads(line) for line in events.stdout.splitlines()]
    kinds = [r["kind"]["type"] for r in records]
    assert kinds[0] == "PipelineRequested" and kinds.count("PipelineCompleted") == 1
    # The shell the cancelled run's command ran in has its end on record.
    closed = [r["kind"]["data"]["reason"] for r in records if r["kind"]["type"] == "ShellSessionClosed"]
    assert kinds.count("ShellSessionStarted") == 1 and closed == ["workflow_stopped"]
    runs = subprocess.run([kavo, "runs", "--raw", "-d", str(root)], capture_output=True, text=True,
                          timeout=60)
    (run,) = [r for r in map(json.loads, runs.stdout.splitlines()) if r["stream_id"] == "mcp-task-s1"]
    assert (run["status"], run["error"]) == ("FAIL", "cancelled by requestor")


def test_end_of_input_lets_a_task_finish_and_cancels_one_that_waits_for_the_client(tmp_path):
    think = {"think": "inputs: [{name: msg}]\nsteps:\n  - id: q\n    ask: \"why?\"\n"
                      "output: {step: q}\nexpose: {mcp: {}}\n"}
    root = make_project(tmp_path / "p", think)
    d = Driver(root)
    d.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": task_call(1, "think", "t")})
    d.line(), d.line()
    wait_status(d, "t", "input_required")
    d.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": task_call(2, "slow_tool", "s")})
    d.line(), d.line()
    # The answer to a tasks/result sent last comes once the task has ended.
    d.send({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
            "params": {"name": "slow_tool", "arguments": {"msg": "m"}, "task": {}}})
    d.line()
    created = json.loads(d.line())["result"]["task"]["taskId"]
    d.send({"jsonrpc": "2.0", "id": 4, "method": "tasks/result", "params": {"taskId": created}})
    assert d.close() == 0
    answers = [json.loads(line) for line in d.proc.stdout.read().splitlines()]
    assert answers == [{"jsonrpc": "2.0", "id": 4, "result": {
        "content": [{"type": "text", "text": "done"}], "isError": False,
        "_meta": {"io.modelcontextprotocol/related-task": {"taskId": created}}}}]

    def completions(stream):
        out = subprocess.run([str(BUILD_DIR / "kavo"), "events", "-d", str(root), "-s", stream,
                              "--raw"], capture_output=True, text=True, timeout=30)
        return [json.loads(line)["kind"]["data"] for line in out.stdout.splitlines()
                if json.loads(line)["kind"]["type"] == "PipelineCompleted"]

    assert [(c["success"], c["final_output"]) for c in completions("mcp-task-s")] == [
        (True, "done")]
    assert not any(c["success"] for c in completions("mcp-task-t"))


def test_tasks_beside_a_serve_of_every_pipeline_are_run_by_the_tasks_alone(tmp_path):
    """A task's request is claimed as it is written: `serve --all` on the same project never
    takes one, so no task fails for another run having its request."""
    root = make_project(tmp_path / "p")
    server = Server(root, "--all", "--poll-interval-ms", "1")
    d = Driver(root)
    count = 40
    try:
        for n in range(count):
            d.send({"jsonrpc": "2.0", "id": n, "method": "tools/call",
                    "params": task_call(n, "echo", f"t{n}")})
        for _ in range(2 * count):
            d.line()
        for n in range(count):
            wait_status(d, f"t{n}", "completed")
        results = [d.call(1000 + n, "tasks/result", {"taskId": f"t{n}"})["result"]
                   for n in range(count)]
        assert d.close() == 0
    finally:
        _, out, _ = server.stop()
    assert [(r["isError"], r["content"]) for r in results] == \
        [(False, [{"type": "text", "text": "hi"}])] * count
    assert "received PipelineRequested" not in out
    for n in range(count):
        events = subprocess.run([KAVO, "events", "-d", str(root), "-s", f"mcp-task-t{n}", "--raw"],
                                capture_output=True, text=True, timeout=60)
        kinds = [(e["kind"]["type"], e["source"]) for e in map(json.loads, events.stdout.splitlines())]
        assert kinds.count(("WorkflowStarted", "engine")) == 1
        assert [k for k in kinds if k[0] == "PipelineCompleted"] == [("PipelineCompleted", "mcp")]


def test_probe_resume_token_vector_and_expiry(probe):
    key = "07" * 32
    sign = subprocess.run([probe, "resume-token", "sign", key, "r", "mcp-task-t1",
                           "00000000-0000-4000-8000-000000000000", "1000.4"],
                          capture_output=True, text=True)
    token = sign.stdout.strip()
    assert token.startswith("727c6d63702d7461736b2d74317c")

    def check(tok, now):
        done = subprocess.run([probe, "resume-token", "check", key, tok, now],
                              capture_output=True, text=True)
        assert done.returncode == 0
        return done.stdout.strip()

    assert check(token, "1300.9") == "ok r|mcp-task-t1|00000000-0000-4000-8000-000000000000|1300"
    assert check(token, "1301.0") == "error resume_token expired"
    assert check(token[:-1] + ("0" if token[-1] != "0" else "1"), "1000") == \
        "error resume_token signature mismatch"
    assert check(token.replace(".", ""), "1000") == "error malformed resume_token"
    bad = subprocess.run([probe, "resume-token", "check", "abc", token, "1"], capture_output=True)
    assert bad.returncode == 2
