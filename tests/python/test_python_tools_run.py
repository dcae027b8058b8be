"""Python tools of tools/*.py run by the engine: through `kavo run` and through
`Runtime.run_pipeline`, with every failure turned into its text, steps that
call Python at once, the catalogue's collision rule, and the folder a tool runs in."""
import json
import os
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SOURCE_DIR
from kavo import Runtime

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402

KAVO = str(BUILD_DIR / "kavo")
GUARD = 120  # seconds: hang guards only

# A plain function returning a coroutine hands back the coroutine unrun.
pytestmark = pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")

CALC = '''\
import asyncio, pathlib, threading
from kavo import tool

pathlib.Path(__file__).parent.parent.joinpath("imports.log").open("a").write("import\\n")

class Unprintable:
    def __str__(self):
        raise ValueError("no text")

@tool
def add(a: int, b: int = 2):
    return a + b

@tool
def module_name():
    return __name__

@tool
def nothing():
    return None

@tool
def raises():
    raise ValueError("bad")

@tool
def unprintable():
    return Unprintable()

@tool
async def shout(text: str):
    await asyncio.sleep(0)
    return text.upper()

@tool
async def async_raises():
    raise ValueError("bad")

@tool
async def claims_no_loop():
    raise RuntimeError("no running event loop here")

async def _never():
    return "ran"

@tool
def returns_coroutine():
    return _never()

_meeting = threading.Barrier(2)

@tool
def meet():
    # Both parallel steps must be inside Python at once, or this breaks.
    _meeting.wait(timeout=30)
    return "met"
'''

SHADOWS = {
    "json.py": "import json as std\nfrom kavo import tool\n@tool\ndef from_json():\n    return std.dumps({'k': 1})\n",
    "kavo.py": "import kavo\nfrom kavo import tool\n@tool\ndef from_kavo():\n    return type(kavo.ToolRegistry()).__name__\n",
}


def make_project(root, pipelines, tools=None, llm=None):
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "agents").mkdir()
    text = "name: demo\n"
    if llm:
        text += f"llm: {{provider: openai, model: m, base_url: '{llm}'}}\n"
    (root / "project.yml").write_text(text)
    for name, source in (tools or {"calc.py": CALC, **SHADOWS}).items():
        (root / "tools" / name).write_text(source)
    for name, body in pipelines.items():
        (root / "pipelines" / f"{name}.yml").write_text(f"name: {name}\n{body}")
    return root


def tool_pipeline(tool, args="{}"):
    given = "" if args is None else f"    args: {args}\n"
    return f"steps:\n  - id: s\n    tool: {tool}\n{given}output: {{step: s}}\n"


ROWS = [
    ("add", "{a: 40}", "42"),
    ("module_name", "{}", "_kavo_tools.calc"),
    ("nothing", "{}", "None"),
    ("shout", "{text: hi}", "HI"),
    ("from_json", "{}", '{"k": 1}'),
    ("from_kavo", "{}", "ToolRegistry"),
    ("add", "null", "python tool 'add' raised: TypeError: "),
    ("nothing", None, "None"),
    ("add", "[1]", "python tool 'add' arg conversion: TypeError: Expected dict: "),
    ("add", "{a: 1, c: 2}", "python tool 'add' raised: TypeError: "),
    ("raises", "{}", "python tool 'raises' raised: ValueError: bad"),
    ("async_raises", "{}", "python tool 'async_raises' coroutine: ValueError: bad"),
    ("claims_no_loop", "{}", "python tool 'claims_no_loop' coroutine: RuntimeError: no running event loop here"),
    ("unprintable", "{}", "python tool 'unprintable' str(): ValueError: no text"),
    ("returns_coroutine", "{}", "<coroutine object _never at 0x"),
]


@pytest.fixture(scope="module")
def runtime(tmp_path_factory):
    root = make_project(tmp_path_factory.mktemp("run") / "p",
                        {f"row{i}": tool_pipeline(tool, args) for i, (tool, args, _) in enumerate(ROWS)})
    return Runtime.for_project(str(root), "none")


@pytest.mark.parametrize("index", range(len(ROWS)))
def test_outcomes_of_python_tool_steps(runtime, index):
    tool, args, expected = ROWS[index]
    if expected.startswith("python tool"):
        with pytest.raises(RuntimeError) as raised:
            runtime.run_pipeline(f"row{index}")
        prefix = "pipeline run failed: deterministic tool step 's' failed: [tool error] "
        assert str(raised.value).startswith(prefix + expected)
    else:
        result = runtime.run_pipeline(f"row{index}")
        assert result.success and result.final_output.startswith(expected)


def import_count(root):
    return len((root / "imports.log").read_text().splitlines())


def parallel_pipeline():
    return ("steps:\n  - id: left\n    tool: meet\n    args: {}\n"
            "  - id: right\n    tool: meet\n    args: {}\n")


def kavo(*args, cwd=None):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, cwd=cwd, env=env,
                          timeout=GUARD)


def test_kavo_run_calls_python_tools_in_parallel_steps_and_imports_each_file_twice(tmp_path):
    root = make_project(tmp_path / "p", {"both": parallel_pipeline(), "name": tool_pipeline("module_name")})
    result = kavo("run", "both", "--dir", root, "--no-venv")
    assert result.returncode == 0, result.stderr
    assert "[left] done" in result.stdout and "[right] done" in result.stdout
    # Once while the project loads, once while the runtime is built.
    assert import_count(root) == 2
    result = kavo("run", "name", "--dir", root, "--no-venv")
    assert result.returncode == 0, result.stderr
    assert "_kavo_tools.calc" in result.stdout


def test_runtime_runs_parallel_python_steps_while_other_threads_run(tmp_path):
    root = make_project(tmp_path / "p", {"both": parallel_pipeline()})
    rt = Runtime.for_project(str(root), "none")
    assert import_count(root) == 2
    state = {"count": 0, "stop": False}

    def count():
        while not state["stop"]:
            state["count"] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        results = []
        runs = [threading.Thread(target=lambda: results.append(rt.run_pipeline("both"))) for _ in range(2)]
        before = state["count"]
        for run in runs:
            run.start()
        for run in runs:
            run.join(GUARD)
        counted = state["count"] - before
    finally:
        state["stop"] = True
        counter.join(GUARD)
    assert [r.success for r in results] == [True, True]
    assert counted > 1000


@pytest.mark.parametrize("tools, message", [
    ({"twice.py": "from kavo import tool\n@tool\ndef once():\n    return 1\nagain = once\n"},
     "python tool 'once' (from {root}/tools/twice.py) collides with an existing tool"),
    ({"shell.py": "from kavo import tool\n@tool(name='execute_shell_command')\ndef mine():\n    return 1\n"},
     "python tool 'execute_shell_command' (from {root}/tools/shell.py) collides with an existing tool"),
    ({"a.py": "from kavo import tool\n@tool\ndef shared():\n    return 1\n",
      "b.py": "from _kavo_tools.a import shared\n"},
     "python tool 'shared' (from {root}/tools/b.py) collides with an existing tool"),
])
def test_a_name_taken_twice_fails_the_build(tmp_path, tools, message):
    root = make_project(tmp_path / "p", {"x": "steps:\n  - id: s\n    tool: read_file\n    args: {}\n"}, tools)
    expected = "python catalog error: " + message.format(root=root)
    with pytest.raises(RuntimeError) as raised:
        Runtime.for_project(str(root), "none")
    assert str(raised.value) == "failed to build runtime: " + expected
    result = kavo("run", "x", "--dir", root, "--no-venv")
    assert result.returncode == 1 and expected in result.stderr


def test_an_agent_sees_python_tools_and_their_outcomes(tmp_path):
    with FakeLlmServer(tmp_path / "fake") as server:
        tools = {"calc.py": CALC, "described.py":
                 "from kavo import tool\n@tool(description='')\ndef described(q: str):\n"
                 "    '''Docstring that loses.'''\n    return q\n"}
        root = make_project(tmp_path / "p", {"ask": "steps:\n  - id: s\n    agent: a\n    task: go\n"},
                            tools, llm=server.base_url)
        (root / "agents" / "a.yml").write_text("name: a\ntools: [add, nothing, described]\n")
        server.script({"reply": {"tool_calls": [
            {"id": "c1", "name": "nothing", "arguments": "  "},
            {"id": "c2", "name": "add", "arguments": "{not json"},
            {"id": "c3", "name": "add", "arguments": {"a": 1}},
        ]}})
        server.script({"reply": {"text": "finished"}})
        rt = Runtime.for_project(str(root), "none")
        result = rt.run_pipeline("ask")
        assert result.success and result.final_output == "finished"
        first, second = [json.loads(r["body"]) for r in server.requests()]
    offered = {t["function"]["name"]: t["function"] for t in first["tools"]}
    assert offered["described"]["description"] == ""
    assert offered["add"]["parameters"] == {"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                                            "required": ["a"], "type": "object"}
    results = {m["tool_call_id"]: m["content"] for m in second["messages"] if m["role"] == "tool"}
    assert results["c1"] == "None"
    assert "python tool 'add' invalid arguments json: " in results["c2"]
    assert results["c3"] == "3"


def test_a_python_tool_runs_in_the_working_folder_and_the_other_tools_in_the_project(tmp_path):
    where = "import os\nfrom kavo import tool\n\n@tool\ndef where():\n    return os.getcwd()\n"
    steps = ("steps:\n  - id: py\n    tool: where\n    args: {}\n"
             "  - id: sh\n    tool: execute_shell_command\n    args: {command: pwd}\n"
             "  - id: rf\n    tool: read_file\n    args: {path: note.txt}\n")
    root = make_project(tmp_path / "p", {"w": steps}, {"where.py": where})
    (root / "project.yml").write_text("name: demo\npolicy: {enabled: true, allow: [pwd]}\n")
    (root / "note.txt").write_text("in the project")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    result = kavo("run", "w", "--dir", root, "--no-venv", cwd=elsewhere)
    assert result.returncode == 0, result.stderr
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        rows = conn.execute("SELECT stream_id, data FROM events "
                            "WHERE kind_tag = 'tool_call_completed'").fetchall()
    results = {stream.rsplit(":", 1)[1]: json.loads(data)["kind"]["data"]["result"]
               for stream, data in rows}
    assert results == {"py": str(elsewhere), "sh": str(root), "rf": "in the project"}
