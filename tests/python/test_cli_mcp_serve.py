"""`kavo mcp serve` as an MCP client runs it: the SDK's own client, and a line
driver for what the SDK never sends."""
import json
import os
import shutil
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

KAVO = str(BUILD_DIR / "kavo")
PEERS = SOURCE_DIR / "tests" / "mcp"
NODE = shutil.which("node")
LIMIT = 16777216
PING = b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n'


def make_project(root, extra_pipelines=()):
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text(
        "name: demo\npolicy: {enabled: true, allow: ['echo *', 'sleep *'], deny: []}\n")
    pipelines = {
        "echo": "description: Say it back\ninputs:\n  - {name: msg, type: string}\n"
                "steps:\n  - id: say\n    tool: execute_shell_command\n"
                "    args: {command: \"echo ${inputs.msg}\"}\noutput: {step: say}\nexpose: {mcp: {}}\n",
        "slow": "inputs: [{name: msg}, {name: n}]\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
                "    args: {command: \"sleep 1 && echo done\"}\noutput: {step: nap}\n"
                "expose: {mcp: {name: slow_tool}}\n",
        "five": "inputs: [{name: msg}, {name: n}]\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
                "    args: {command: \"sleep 5\"}\nexpose: {mcp: {}}\n",
    }
    pipelines.update(dict(extra_pipelines))
    for name, body in pipelines.items():
        (root / "pipelines" / f"{name}.yml").write_text(f"name: {name}\n{body}")
    return root


@pytest.fixture
def project(tmp_path):
    return make_project(tmp_path / "proj")


def serve(project, *extra, **kwargs):
    return subprocess.Popen([KAVO, "mcp", "serve", "-d", str(project), *extra],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kwargs)


def sdk(mode, tool, count, project):
    done = subprocess.run([NODE, str(PEERS / "sdk_session.mjs"), str(PEERS), mode, tool,
                           str(count), "--", KAVO, "mcp", "serve", "-d", str(project)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


@pytest.mark.skipif(NODE is None, reason="node is not installed")
def test_the_sdk_client_lists_calls_and_pings(project):
    seen, stderr = sdk("session", "echo", 0, project)
    assert seen["server"] == {"name": "kavo", "version": "0.9.0"}
    assert [t["name"] for t in seen["tools"]] == ["echo", "five", "slow_tool"]
    assert seen["tools"][0]["description"] == "Say it back"
    assert seen["ping"] == {}
    assert seen["call"] == {"content": [{"type": "text", "text": "hi"}], "isError": False}
    # The run's own lines went to standard error, after the ready line.
    assert "kavo mcp serve: ready (stdio, pipelines filtered by expose.mcp)\n" in stderr
    assert stderr.index("ready (stdio") < stderr.index("Execution plan: 1 steps")


@pytest.mark.skipif(NODE is None, reason="node is not installed")
def test_twenty_slow_calls_run_at_once_and_all_answer(project):
    seen, _ = sdk("parallel", "slow_tool", 20, project)
    assert [c["content"][0]["text"] for c in seen["calls"]] == ["done"] * 20


def test_standard_output_carries_only_the_wire(project):
    proc = serve(project)
    proc.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"tools/call",'
                     b'"params":{"name":"echo","arguments":{"msg":"x"}}}\n')
    proc.stdin.flush()
    line = proc.stdout.readline()
    assert json.loads(line) == {"jsonrpc": "2.0", "id": 1, "result": {
        "content": [{"text": "x", "type": "text"}], "isError": False}}
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0 and out == b""
    assert b"Level 1: say" in err


@pytest.mark.parametrize("tool, text", [("echo", "x"), ("slow_tool", "done")])
def test_a_piped_call_runs_to_its_end_after_the_input_ended(project, tool, text):
    # As `printf '…' | kavo mcp serve` gives it: the input ends right after the call.
    call = ('{"jsonrpc":"2.0","id":1,"method":"tools/call",'
            '"params":{"name":"%s","arguments":{"msg":"x"}}}\n' % tool).encode()
    done = subprocess.run([KAVO, "mcp", "serve", "-d", str(project)], input=call,
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"jsonrpc": "2.0", "id": 1, "result": {
        "content": [{"type": "text", "text": text}], "isError": False}}


def test_a_call_waiting_on_the_client_is_refused_once_the_input_ended(tmp_path):
    # The gated step asks the client through an elicitation; nobody is left to answer it.
    project = make_project(tmp_path / "p", {
        "gate": "steps:\n  - id: g\n    tool: execute_shell_command\n"
                "    args: {command: \"touch approved.txt\"}\nexpose: {mcp: {}}\n"})
    (project / "project.yml").write_text(
        "name: demo\npolicy: {enabled: true, allow: ['touch *'], require_approval: ['touch *']}\n")
    proc = serve(project)
    proc.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":'
                     b'"2025-06-18","capabilities":{"elicitation":{}},'
                     b'"clientInfo":{"name":"t","version":"1"}}}\n')
    proc.stdin.flush()
    assert json.loads(proc.stdout.readline())["id"] == 1
    proc.stdin.write(b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"gate"}}\n')
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    answers = {m["id"]: m for m in map(json.loads, out.splitlines()) if "method" not in m}
    assert answers[2]["result"]["isError"] is True
    assert not (project / "approved.txt").exists()
    denied = subprocess.run([KAVO, "events", "--raw", "-d", str(project)], capture_output=True,
                            text=True, timeout=60)
    kinds = [json.loads(line)["kind"]["type"] for line in denied.stdout.splitlines()]
    assert "ApprovalDenied" in kinds and "ApprovalGranted" not in kinds


def test_every_request_of_a_file_is_answered_before_the_end(project, tmp_path):
    requests = tmp_path / "requests.jsonl"
    requests.write_bytes(
        b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
        b'"capabilities":{},"clientInfo":{"name":"t","version":"1"}}}\n'
        b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n' + PING % 3)

    def answered_ids(_):
        with open(requests, "rb") as stdin:
            done = subprocess.run([KAVO, "mcp", "serve", "-d", str(project)], stdin=stdin,
                                  capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return sorted(json.loads(line)["id"] for line in done.stdout.splitlines())

    # Losing an answer depended on timing: many runs, a few at a time.
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(answered_ids, range(200))) == [[1, 2, 3]] * 200


def test_ids_come_back_as_the_client_wrote_them(project):
    ids = [b"18446744073709551616", b"-0", b"1e2", b'"x"', b"-1.50E+3"]
    lines = b"".join(b'{"jsonrpc":"2.0","id":' + i + b',"method":"ping"}\n' for i in ids)
    done = subprocess.run([KAVO, "mcp", "serve", "-d", str(project)], input=lines,
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.splitlines()) == sorted(
        b'{"jsonrpc":"2.0","id":' + i + b',"result":{}}' for i in ids)


def test_a_tool_module_printing_at_import_stays_off_the_wire(project):
    (project / "tools").mkdir()
    (project / "tools" / "noisy.py").write_text(
        "import sys\nprint('hello from import')\nsys.stdout.flush()\nprint('and once more')\n\n"
        "def shout(text: str) -> str:\n    \"\"\"Shout.\"\"\"\n    return text.upper()\n")
    done = subprocess.run([KAVO, "mcp", "serve", "-d", str(project)], input=PING % 1,
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b'{"jsonrpc":"2.0","id":1,"result":{}}\n'
    assert b"hello from import" in done.stderr and b"and once more" in done.stderr


def test_a_line_over_the_limit_is_answered_and_reading_goes_on(project):
    proc = serve(project)

    def feed():
        at_limit = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
        proc.stdin.write(at_limit + b" " * (LIMIT - len(at_limit)) + b"\n")
        proc.stdin.write(b"x" * (LIMIT + 1) + b"\n")
        proc.stdin.write(PING % 2)
        proc.stdin.flush()

    writer = threading.Thread(target=feed)
    writer.start()
    lines = [proc.stdout.readline() for _ in range(3)]
    writer.join()
    proc.stdin.close()
    assert proc.wait(timeout=30) == 0
    assert sorted(lines) == sorted([
        b'{"jsonrpc":"2.0","id":1,"result":{}}\n',
        b'{"jsonrpc":"2.0","id":null,"error":{"code":-32700,'
        b'"message":"invalid json: line exceeds 16777216 bytes"}}\n',
        b'{"jsonrpc":"2.0","id":2,"result":{}}\n',
    ])


@pytest.mark.parametrize("stdin, args, message", [
    (b'\xff\n', [], "mcp serve: read error: stream did not contain valid UTF-8"),
    (b'', [b"--include", b"ok", b"--exclude", b"bad\xff"], None),
])
def test_failures_end_with_status_one(project, stdin, args, message):
    done = subprocess.run([KAVO.encode(), b"mcp", b"serve", b"-d", bytes(project), *args], input=stdin,
                          capture_output=True, timeout=30)
    assert done.returncode == 1
    assert done.stdout == b""
    err = done.stderr.decode("utf-8", "replace")
    assert err.startswith("kavo mcp serve: ready (stdio, pipelines filtered by expose.mcp)\n")
    last = err.splitlines()[-1]
    if message:
        assert last == "error: " + message
    else:
        assert last.startswith("error: invalid pattern `bad")


def test_no_project_is_an_error(tmp_path):
    done = subprocess.run([KAVO, "mcp", "serve", "-d", str(tmp_path)], input="",
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert done.stderr == f"error: no project.yml found in {tmp_path}. Run `kavo init` first.\n"


def test_a_closed_standard_output_ends_the_writer_not_the_process(project):
    # The host restored SIGPIPE's default action; the command ignores it again.
    code = ("import signal; signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
            "from kavo import _kavo_core\n"
            f"_kavo_core.cli_main(['kavo', 'mcp', 'serve', '-d', {str(project)!r}])\n")
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                            stdout=write_end, stderr=subprocess.PIPE,
                            env={**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")})
    os.close(write_end)
    while b"ready" not in proc.stderr.readline():
        pass
    for i in range(3):
        proc.stdin.write(PING % i)
        proc.stdin.flush()
    proc.stdin.close()
    # Not ended by the signal: the answers it could not write make it fail.
    assert proc.wait(timeout=30) == 1
    assert proc.stderr.read().decode().splitlines()[-1] == \
        "error: mcp serve: write error: Broken pipe"


def test_standard_input_may_be_a_regular_file(project, tmp_path):
    requests = tmp_path / "requests.jsonl"
    requests.write_bytes(PING % 1 + b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n')
    with open(requests, "rb") as stdin:
        done = subprocess.run([KAVO, "mcp", "serve", "-d", str(project)], stdin=stdin,
                              capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert sorted(json.loads(line)["id"] for line in done.stdout.splitlines()) == [1, 2]


def test_probe_filter_matches_pipeline_names(probe):
    done = subprocess.run([probe, "mcp-filter", "--include", "a*", "--exclude", "ab",
                           "a", "ab", "abc", "b", "a.b"], capture_output=True, text=True)
    assert done.returncode == 0
    assert done.stdout == "a\ttrue\nab\tfalse\nabc\ttrue\nb\tfalse\na.b\ttrue\n"
    bad = subprocess.run([probe, "mcp-filter", "--include", b"x\xff", "x"], capture_output=True)
    assert bad.returncode == 1 and bad.stdout == b""
    assert bad.stderr.startswith(b"invalid pattern `x\xff`: ")


def test_stdin_connectors_are_left_out_because_the_wire_owns_standard_input(tmp_path):
    root = make_project(tmp_path / "proj")
    with open(root / "project.yml", "a") as f:
        f.write("connectors:\n  - {type: stdin, name: feed}\n  - {type: stdin}\n")
    proc = serve(root)
    proc.stdin.write(PING % 1)
    proc.stdin.flush()
    assert proc.stdout.readline() == b'{"jsonrpc":"2.0","id":1,"result":{}}\n'
    proc.stdin.close()
    assert proc.wait(timeout=30) == 0
    why = b"not started: stdin connector is not available under mcp serve " \
          b"(standard input carries the MCP wire)\n"
    err = proc.stderr.read()
    assert b"kavo: connector 'feed' (stdin) " + why in err
    assert b"kavo: connector 'stdin' (stdin) " + why in err
    assert err.index(b"'feed'") < err.index(b"ready (stdio")
