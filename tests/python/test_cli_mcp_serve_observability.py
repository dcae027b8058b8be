"""The run-observability tools of `kavo mcp serve --expose-observability`, as a
client on the wire sees them across two server processes on one project."""
import json
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import BUILD_DIR
from test_cli_mcp_serve import make_project

KAVO = str(BUILD_DIR / "kavo")
REFUSED = ("run `{}` is not visible in the current observability scope (this serve session "
           "did not start it; pass --observability-scope all to widen)")


class Session:
    """One `mcp serve` process driven one request at a time."""

    def __init__(self, project, *flags):
        self.proc = subprocess.Popen([KAVO, "mcp", "serve", "-d", str(project), *flags],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.next_id = 0

    def request(self, method, params):
        self.next_id += 1
        line = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.proc.stdin.write(json.dumps(line).encode() + b"\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert answer["id"] == self.next_id
        return answer

    def tool(self, name, **arguments):
        """The tool's value, or the JSON-RPC error."""
        answer = self.request("tools/call", {"name": name, "arguments": arguments})
        if "error" in answer:
            return answer["error"]
        text = answer["result"]["content"][0]["text"]
        return json.loads(text) if name.startswith("kavo.runs.") else text

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0
        return self.proc.stderr.read().decode()

    def stop(self):
        """Ends the server by SIGTERM: the end of input would wait for calls under way."""
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=30) == -signal.SIGTERM
        self.proc.stdin.close()
        return self.proc.stderr.read().decode()


def run_ids(session):
    return [run["run_id"] for run in session.tool("kavo.runs.list")["runs"]]


def test_a_session_sees_its_own_runs_and_all_widens(tmp_path):
    project = make_project(tmp_path / "proj")

    first = Session(project, "--expose-observability")
    assert first.tool("echo", msg="one") == "one"
    [earlier] = run_ids(first)
    first.close()

    second = Session(project, "--expose-observability")
    names = [t["name"] for t in second.request("tools/list", {})["result"]["tools"]]
    assert names[-4:] == ["kavo.runs.list", "kavo.runs.get", "kavo.runs.events",
                          "kavo.runs.step_io"]
    assert run_ids(second) == []
    assert second.tool("echo", msg="two") == "two"
    [own] = run_ids(second)
    assert own != earlier
    got = second.tool("kavo.runs.get", run_id=own)
    assert (got["pipeline"], got["status"], got["current_step"]) == ("echo", "ok", None)
    events = second.tool("kavo.runs.events", run_id=own, types=["tool_call_completed"])
    assert [(e["type"], e["step_id"]) for e in events["events"]] == [
        ("tool_call_completed", "say")]
    io = second.tool("kavo.runs.step_io", run_id=own, step_id="say")
    assert io["output"].strip() == "two"
    for name in ("kavo.runs.get", "kavo.runs.events", "kavo.runs.step_io"):
        assert second.tool(name, run_id=earlier, step_id="say") == {
            "code": -32602, "message": REFUSED.format(earlier)}
    second.close()

    widened = Session(project, "--expose-observability", "--observability-scope", "all")
    assert sorted(run_ids(widened)) == sorted([earlier, own])
    assert widened.tool("kavo.runs.get", run_id=earlier)["status"] == "ok"
    stderr = widened.close()
    assert "observability tools enabled (scope: All)\n" in stderr


def test_without_the_flag_the_tools_are_not_offered(tmp_path):
    session = Session(make_project(tmp_path / "proj"))
    names = [t["name"] for t in session.request("tools/list", {})["result"]["tools"]]
    assert not [n for n in names if n.startswith("kavo.runs.")]
    assert "error" in session.request("tools/call", {"name": "kavo.runs.list", "arguments": {}})
    session.close()


@pytest.mark.parametrize("settings, channel", [
    ("", "mcp_elicitation"),
    ("default_approval_channel: ops\n", "ops"),
    ("default_approval_channel: terminal\n", "mcp_elicitation"),
    ("default_approval_channel: desk\napprovals:\n  - {name: desk, type: terminal}\n",
     "mcp_elicitation"),
])
def test_the_approval_channel_named_in_requests(tmp_path, settings, channel):
    project = make_project(tmp_path / "proj")
    (project / "project.yml").write_text(
        "name: demo\npolicy: {enabled: true, allow: [], deny: [], "
        "require_approval: ['echo *']}\n" + settings)
    session = Session(project)
    session.proc.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"tools/call",'
                             b'"params":{"name":"echo","arguments":{"msg":"x"}}}\n')
    session.proc.stdin.flush()
    db = project / ".kavo" / "events.db"
    deadline = time.monotonic() + 30
    rows = []
    while not rows and time.monotonic() < deadline:
        time.sleep(0.05)
        try:
            with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as conn:
                rows = conn.execute("SELECT data FROM events WHERE kind_tag = "
                                    "'approval_requested'").fetchall()
        except sqlite3.OperationalError:  # the store is not created yet
            pass
    # The call still waits for its approval, which nobody gives here.
    stderr = session.stop()
    assert [json.loads(data)["kind"]["data"]["channel"] for (data,) in rows] == [channel]
    # A terminal entry cannot prompt where standard input carries the wire.
    skipped = ("approval channel 'desk' failed to start: terminal approvals are not available "
               "under mcp serve (standard input carries the MCP wire)\n")
    assert (skipped in stderr) == ("desk" in settings)
    if "desk" in settings:
        assert stderr.index(skipped) < stderr.index("kavo mcp serve: ready")


def test_requests_recorded_under_mcp_serve_are_listed_not_run(tmp_path):
    project = make_project(tmp_path / "proj")
    (project / "inbox.txt").write_text("ada\ngrace\n")
    with open(project / "project.yml", "a") as config:
        config.write("connectors:\n"
                     "  - {type: file_read, name: inbox, path: inbox.txt, pipeline: echo,"
                     " pipeline_input: msg}\n")
    session = Session(project, "--expose-observability", "--observability-scope", "all")
    try:
        deadline = time.monotonic() + 30
        while len(session.tool("kavo.runs.list")["runs"]) < 2:
            assert time.monotonic() < deadline, "the file's two requests were never listed"
            time.sleep(0.05)
        reason = ("recorded by a command that runs no router (`kavo run`, `kavo resume` or "
                  "`kavo mcp serve`); only `kavo serve` runs connector requests")
        listed = session.tool("kavo.runs.list", status="not_run")["runs"]
        assert sorted((r["run_id"], r["status"], r["error"]) for r in listed) == [
            ("inbox#1", "not_run", reason), ("inbox#2", "not_run", reason)]
        assert session.tool("kavo.runs.list", status="running")["runs"] == []
        assert session.tool("kavo.runs.list", status="done")["message"] == (
            "invalid status `done` (expected running|ok|failed|not_run)")
    finally:
        session.close()
