"""One agent step end to end through kavo-probe: the runtime build, the loop against the local
fake LLM endpoint, and the context rebuilt from the log."""

import json
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402


@pytest.fixture
def server(tmp_path):
    with FakeLlmServer(tmp_path / "fake") as fake:
        yield fake


def make_project(root, llm=None, agent_tools=("execute_shell_command", "write_memory"), extra=""):
    (root / "agents").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "tools").mkdir()
    text = "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *']\n" + extra
    if llm:
        text += f"llm: {{provider: openai, model: m, base_url: '{llm}'}}\n"
    (root / "project.yml").write_text(text)
    tools = "".join(f"  - {t}\n" for t in agent_tools)
    (root / "agents" / "a.yml").write_text(f"name: a\ntools:\n{tools}")
    (root / "pipelines" / "p.yml").write_text(
        "name: p\nsteps:\n  - id: s1\n    agent: a\n    task: do it\n")
    return root


def text_bytes(message):
    (kind, value), = message.items()
    if kind in ("System", "User"):
        return len(value.encode())
    if kind == "ToolResult":
        return len(value["content"].encode())
    return len((value.get("content") or "").encode())


def run(probe, *args):
    return subprocess.run([probe, *map(str, args)], capture_output=True, text=True, timeout=60)


def test_build_lists_store_provider_and_tools_by_map(probe, tmp_path):
    root = make_project(tmp_path / "proj", llm="http://127.0.0.1:9/v1")
    (root / "tools" / "greet.yml").write_text(
        "name: greet\ndescription: says hi\nparameters: {type: object}\n"
        "implementation: {kind: shell, command_template: 'echo hi ${args.who}'}\n")
    result = run(probe, "build", root)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f'store Sqlite {{ path: "{root}/.kavo/events.db" }}'
    assert lines[1].startswith('llm OpenAiProvider { client: ')
    assert 'base_url: "http://127.0.0.1:9/v1"' in lines[1]
    assert lines[2:] == [
        "tool builtin execute_shell_command",
        "tool builtin read_file",
        "tool builtin spawn_sub_agent",
        "tool builtin write_file",
        "tool builtin write_memory",
        "tool declarative greet",
    ]
    assert (root / ".kavo").stat().st_mode & 0o777 == 0o700


@pytest.mark.parametrize("setup, args, error", [
    ("no llm", ["build", "{root}"],
     "no 'llm' section in project.yml — a pipeline has an agent step; configure a provider to run it"),
    ("collision", ["build", "{root}"],
     "tool catalog error: declarative tool 'read_file' collides with built-in tool of the same name"),
    ("unknown agent", ["agent-step", "{root}", "b", "t"], "agent 'b' not found"),
    ("no llm, no pipeline", ["agent-step", "{root}", "a", "t"],
     "step 's1' runs agent 'a' but no LLM provider is configured; add an `llm:` section to "
     "project.yml"),
])
def test_errors_go_to_standard_error(probe, tmp_path, setup, args, error):
    root = make_project(tmp_path / "proj",
                        llm=None if setup.startswith("no llm") else "http://127.0.0.1:9/v1")
    if setup == "no llm, no pipeline":
        (root / "pipelines" / "p.yml").unlink()
    if setup == "collision":
        (root / "tools" / "read_file.yml").write_text(
            "name: read_file\ndescription: x\nparameters: {type: object}\n"
            "implementation: {kind: shell, command_template: 'cat x'}\n")
    result = run(probe, *[a.format(root=root) for a in args])
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.strip() == error


def test_context_of_an_empty_step_stream(probe, tmp_path):
    root = make_project(tmp_path / "proj", llm="http://127.0.0.1:9/v1")
    result = run(probe, "context", root, "run:step:s1", "--system", "S", "--user", "",
                 "--memory", "k=" + "é" * 150)
    assert result.returncode == 0, result.stderr
    built = json.loads(result.stdout)
    memory = "[memory]\nk: " + "é" * 100 + "\n"
    assert built["messages"] == [{"System": "S"}, {"System": memory}]
    assert built["size"] == sum(text_bytes(m) for m in built["messages"])


def test_agent_step_runs_tools_and_answers(probe, tmp_path, server):
    root = make_project(tmp_path / "proj", llm=server.base_url)
    server.script(
        {"reply": {"tool_calls": [
            {"id": "c1", "name": "execute_shell_command", "arguments": {"command": "echo hi-there"}},
            {"id": "c2", "name": "read_memory", "arguments": {"key": "k"}},
            {"id": "c3", "name": "write_memory", "arguments": {"key": "k", "content": "v"}},
        ]}},
        {"reply": {"text": "done"}},
    )
    deps = tmp_path / "deps.txt"
    deps.write_text("## Output from step 'a0':\nearlier\n\n")
    result = run(probe, "agent-step", root, "a", "list it", "--deps-file", deps)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "step_id": "s1", "agent_name": "a", "output": "done", "iterations": 2, "success": True}

    requests = [json.loads(r["body"]) for r in server.requests()]
    assert len(requests) == 2
    first = requests[0]["messages"]
    assert first[0] == {"role": "system", "content": "You are the 'a' agent."}
    assert first[1]["content"] == ("list it\n\n---\nContext from previous steps:\n"
                                   "## Output from step 'a0':\nearlier\n\n")
    assert [t["function"]["name"] for t in requests[0]["tools"]] == [
        "execute_shell_command", "write_memory"]
    results = {m["tool_call_id"]: m["content"] for m in requests[1]["messages"] if m["role"] == "tool"}
    assert "hi-there" in results["c1"]
    assert results["c2"] == "[tool error] tool 'read_memory' is not available to agent 'a'"
    # The memory written by the step is in the second context.
    assert {"role": "system", "content": "[memory]\nk: v\n"} in requests[1]["messages"]

    context = run(probe, "context", root, "probe-run:step:s1", "--system", "S", "--user", "U",
                  "--memory", "x=1")
    assert context.returncode == 0, context.stderr
    built = json.loads(context.stdout)
    assert built["messages"][:3] == [{"System": "S"}, {"User": "U"}, {"System": "[memory]\nx: 1\n"}]
    assert built["messages"][-1] == {"Assistant": {"content": "done", "tool_calls": []}}
    assert built["size"] == sum(text_bytes(m) for m in built["messages"])


def test_llm_failure_ends_the_step_with_its_text(probe, tmp_path, server):
    root = make_project(tmp_path / "proj", llm=server.base_url)
    server.script({"status": 500, "body": "overloaded"})
    result = run(probe, "agent-step", root, "a", "t", "--step", "x")
    assert result.returncode == 1
    assert result.stderr.strip() == "[x] LLM call failed: API error (status 500): overloaded"
