"""kavo-probe mcp-tools / mcp-call: a project's MCP servers started as the runtime
build starts them, against the SDK's example server and the scripted test server."""
import json
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR

PEERS = SOURCE_DIR / "tests" / "mcp"
NODE = shutil.which("node")
EVERYTHING = PEERS / "node_modules/@modelcontextprotocol/server-everything/dist/index.js"
TEST_SERVER = PEERS / "test_server.mjs"


# The servers' start and answer limits: a busy machine may take many seconds to
# start Node.js or to let it answer; only a hang waits this out.
HANG_LIMIT = 300


def project(tmp_path, servers):
    lines = ["name: demo", "mcp_servers:"]
    for server in servers:
        server = {"init_timeout_secs": HANG_LIMIT, "call_timeout_secs": HANG_LIMIT, **server}
        lines.append("  - " + json.dumps(server))
    (tmp_path / "project.yml").write_text("\n".join(lines) + "\n")
    return tmp_path


def lifecycle(probe, root):
    done = subprocess.run([probe, "read", str(root / ".kavo" / "events.db"), "system", "0"],
                          capture_output=True, text=True, check=True)
    out = []
    for line in done.stdout.splitlines():
        event = json.loads(line)
        assert event["source"] == "mcp" and event["correlation_id"] is None
        out.append((event["kind"]["type"], event["kind"]["data"]))
    return out


def run(probe, *args):
    return subprocess.run([probe, *args], capture_output=True, text=True, timeout=2 * HANG_LIMIT)


def test_tools_of_the_example_server_enter_the_catalogue(probe, tmp_path):
    root = project(tmp_path, [
        {"name": "ev", "command": [NODE, str(EVERYTHING), "stdio"], "allow": ["echo", "get-env"],
         "no_resume": ["echo"], "requires_approval": True},
        {"name": "missing", "command": ["/nonexistent/server"]},
        {"name": "quiet", "command": [NODE, str(TEST_SERVER)]},
    ])
    done = run(probe, "mcp-tools", str(root))
    assert done.returncode == 0, done.stderr
    entries = [json.loads(line) for line in done.stdout.splitlines()]
    assert [e["id"] for e in entries] == ["mcp__ev__echo", "mcp__ev__get-env"]
    echo = entries[0]
    assert list(echo) == ["id", "server", "tool", "description", "parameters",
                          "requires_approval", "no_resume"]
    assert (echo["server"], echo["tool"], echo["requires_approval"], echo["no_resume"]) == (
        "ev", "echo", True, True)
    assert echo["parameters"]["properties"]["message"]["type"] == "string"
    assert entries[1]["no_resume"] is False
    assert lifecycle(probe, root) == [
        ("McpServerDisconnected",
         {"server": "missing", "reason": "spawn_failed: No such file or directory (os error 2)"}),
        ("McpServerConnected", {"server": "ev", "tool_count": 2}),
        ("McpServerConnected", {"server": "quiet", "tool_count": 0}),
        ("McpServerDisconnected", {"server": "ev", "reason": "shutdown"}),
        ("McpServerDisconnected", {"server": "quiet", "reason": "shutdown"}),
    ]


@pytest.mark.parametrize("servers, error", [
    ([{"name": "a", "command": ["x"]}, {"name": "a", "command": ["y"]}],
     "duplicate mcp_servers entry 'a'"),
    ([{"name": "t", "command": [NODE, str(TEST_SERVER), "--extra-tool", "a__b"],
       "allow": ["a__b"]}],
     "mcp catalog error: mcp tool 'a__b': segment 'a__b' contains '__' (reserved separator)"),
])
def test_startup_and_catalogue_errors_end_the_probe(probe, tmp_path, servers, error):
    root = project(tmp_path, servers)
    done = run(probe, "mcp-tools", str(root))
    assert (done.returncode, done.stdout, done.stderr) == (1, "", error + "\n")
    if "catalog" in error:
        # What had started was stopped first.
        assert lifecycle(probe, root)[-1] == ("McpServerDisconnected", {"server": "t", "reason": "shutdown"})


def test_calls_in_order_and_in_parallel(probe, tmp_path):
    root = project(tmp_path, [
        {"name": "ev", "command": [NODE, str(EVERYTHING), "stdio"], "allow": ["get-env"]},
        {"name": "t", "command": [NODE, str(TEST_SERVER)], "deny": []},
    ])
    args_file = tmp_path / "args.json"
    args_file.write_text('{"text": "from a file"}')
    done = run(probe, "mcp-call", str(root),
               "mcp__ev__echo", '{"message":"hi"}',  # not in the catalogue, called all the same
               "mcp__t__echo", "@" + str(args_file),
               "mcp__t__fail", "",
               "mcp__t__rpc_error", "{}")
    assert done.returncode == 0, done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == [
        {"ok": True, "text": "Echo: hi"},
        {"ok": True, "text": "from a file"},
        {"ok": False, "text": "tool failed"},
        {"ok": False,
         "text": "mcp tool 'mcp__t__rpc_error' transport error: transport: rpc error -32000: tool refused"},
    ]
    done = run(probe, "mcp-call", str(root), "--parallel",
               "mcp__t__sleep", '{"ms": 300}', "mcp__t__echo", '{"text": "quick"}',
               "mcp__t__ping_client", "")
    assert done.returncode == 0, done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == [
        {"ok": True, "text": "slept 300"},
        {"ok": True, "text": "quick"},
        {"ok": True, "text": "pong"},
    ]


def test_a_crashed_server_is_restarted_for_the_next_call(probe, tmp_path):
    root = project(tmp_path, [
        {"name": "t", "command": [NODE, str(TEST_SERVER)], "deny": [],
         "restart": {"max_restarts": 1, "backoff_secs": [0]}},
    ])
    done = run(probe, "mcp-call", str(root), "mcp__t__crash", "{}", "mcp__t__echo", '{"text":"back"}',
               "mcp__t__crash", "{}")
    assert done.returncode == 0, done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == [
        {"ok": False, "text": "mcp tool 'mcp__t__crash' transport error: transport: transport closed"},
        {"ok": True, "text": "back"},
        {"ok": False, "text": "mcp tool 'mcp__t__crash' transport error: server config invalid: "
                              "mcp server 't' restart budget exhausted after 1 attempt(s)"},
    ]
    reasons = [data["reason"] for kind, data in lifecycle(probe, root) if kind == "McpServerDisconnected"]
    assert reasons == ["crash: transport closed", "restart_exhausted: transport closed", "shutdown"]
