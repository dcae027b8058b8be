"""MCP tasks and elicitation approvals of `kavo mcp serve` through the SDK's own
client (tests/mcp/sdk_tasks.mjs)."""
import json
import os
import subprocess

import pytest

from test_cli_mcp_serve import KAVO, NODE, PEERS

pytestmark = pytest.mark.skipif(NODE is None, reason="node is not installed")

PIPELINES = {
    "echo": "inputs:\n  - {name: msg, type: string}\nsteps:\n  - id: say\n    tool: execute_shell_command\n"
            "    args: {command: \"echo ${inputs.msg}\"}\noutput: {step: say}\n",
    "nap": "inputs:\n  - {name: secs, type: string}\nsteps:\n  - id: nap\n"
           "    tool: execute_shell_command\n    args: {command: \"sleep ${inputs.secs}\"}\n",
    "gate": "inputs:\n  - {name: name, type: string}\nsteps:\n  - id: gate\n"
            "    tool: execute_shell_command\n    args: {command: \"touch ${inputs.name}\"}\n",
    "think": "inputs:\n  - {name: n, type: string}\nsteps:\n  - id: q\n    ask: \"why?\"\n"
             "output: {step: q}\n",
}


def make_project(root):
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *', 'sleep *']\n"
        "  require_approval: ['touch *']\n")
    for name, body in PIPELINES.items():
        (root / "pipelines" / f"{name}.yml").write_text(f"name: {name}\n{body}expose: {{mcp: {{}}}}\n")
    return root


def session(project, mode, arg):
    done = subprocess.run([NODE, str(PEERS / "sdk_tasks.mjs"), str(PEERS), mode, str(arg), "--",
                           KAVO, "mcp", "serve", "-d", str(project)],
                          capture_output=True, text=True, timeout=240, cwd=project)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_task_calls_results_lists_and_a_cancel_that_ends_the_command(tmp_path):
    seconds = f"3600.{os.getpid()}7"
    seen = session(make_project(tmp_path / "p"), "tasks", seconds)
    # Created with the client's ttl, polled to completion, then the result.
    assert seen["echo"][0] == {"type": "taskCreated", "status": "working", "ttl": 60000}
    assert seen["echo"][-2] == {"type": "taskStatus", "status": "completed"}
    hi = {"content": [{"type": "text", "text": "hi"}], "isError": False}
    assert seen["echo"][-1] == {"type": "result", "result": {**seen["echo"][-1]["result"], **hi}}
    assert seen["echoIdLength"] == 36
    assert {k: v for k, v in seen["echoResult"].items() if k != "_meta"} == hi
    # The cancelled task's command was running and is gone; it has no result.
    assert seen["napRunning"] is True
    assert seen["cancelStatus"] == ["cancelled", "cancelled by requestor"]
    assert seen["napGone"] is True
    assert "is not completed (status: cancelled)" in seen["napResultError"]
    assert seen["list"] == [["echo", "completed"], ["nap", "cancelled"]]


def test_gated_steps_are_approved_and_declined_through_elicitation(tmp_path):
    project = make_project(tmp_path / "p")
    seen = session(project, "gated", "-")
    assert [a["message"] for a in seen["asked"]] == [
        "Shell command requires approval: touch yes.txt",
        "Shell command requires approval: touch no.txt"]
    assert seen["asked"][0]["requestedSchema"]["properties"]["decision"]["enum"] == ["approve", "deny"]
    assert seen["approved"]["type"] == "result"
    assert seen["approved"]["result"]["isError"] is False
    assert seen["declined"]["isError"] is True
    assert "[rejected by human]" in seen["declined"]["content"][0]["text"]
    assert (project / "yes.txt").exists() and not (project / "no.txt").exists()


def test_a_hundred_ask_tasks_wait_for_input_and_each_takes_its_own_answer(tmp_path):
    seen = session(make_project(tmp_path / "p"), "asks", 100)
    assert seen["waiting"] == [["input_required", "why?", "needs_reasoning"]] * 100
    assert seen["resumed"] == [True] * 100
    assert seen["requestIds"] == 100
    assert seen["answers"] == [f"a{i}" for i in range(100)]
