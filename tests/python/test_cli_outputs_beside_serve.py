"""Outputs that send something, with a `kavo serve` beside another kavo process on one
project: the serve sees the other's events too, yet each event is posted and appended once,
by whichever process takes it first, and recorded once per output. The serve's own `stdout`
output, listed last, tells when it has been handed an event: its other outputs have that
event queued by then, and stopping the serve handles what is queued."""
import http.client
import http.server
import json
import os
import subprocess
import sys
import threading
import time

import pytest

from conftest import BUILD_DIR
from test_cli_serve_requests import GUARD, KAVO, Server, rows, serve, wait_until  # noqa: F401
from test_cli_webhook import free_port

KINDS = ["workflow_started", "resume_forked", "pipeline_completed"]
SAY = """name: say
description: print a line
parameters: {type: object, properties: {text: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'echo ${args.text}'}
"""


class Receiver:
    """A loopback HTTP server keeping the body of every POST; it answers each after
    `delay` seconds, or with `held` only once `release` is called."""

    def __init__(self, delay=0.0, held=False):
        bodies = self.bodies = []
        go = self.go = threading.Event()
        if not held:
            go.set()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                bodies.append(self.rfile.read(int(self.headers["Content-Length"])).decode())
                go.wait(GUARD)
                time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def release(self):
        self.go.set()

    def close(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.close()


def make_project(root, port, connectors=""):
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    what = "'{{ event.stream_id }} {{ event.kind }}'"
    (root / "project.yml").write_text(f"""name: demo
policy:
  enabled: true
  allow: ['echo *']
{connectors}outputs:
  - type: http_post
    name: notify
    url: "http://127.0.0.1:{port}/hook"
    on: [WorkflowStarted, ResumeForked, PipelineCompleted]
    body_template: {what}
    retry: {{attempts: 1}}
  - type: file_append
    name: journal
    path: journal.log
    on: [WorkflowStarted, ResumeForked, PipelineCompleted]
    template: {what}
  - type: stdout
    name: seen
    on: [PipelineCompleted]
    template: 'seen {{{{ event.stream_id }}}}'
""")
    (root / "tools" / "say.yml").write_text(SAY)
    for name in ("p", "other"):
        (root / "pipelines" / f"{name}.yml").write_text(
            f"name: {name}\ninputs: [{{name: topic}}]\nsteps:\n  - id: s1\n    tool: say\n"
            f"    args: {{text: \"{name} ${{inputs.topic}}\"}}\n  - id: s2\n    tool: say\n"
            f"    depends_on: [s1]\n    args: {{text: done}}\noutput: {{step: s2}}\n"
            "expose: {mcp: {}}\n")
    return root


def env():
    return {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}


def kavo(root, *args, **kwargs):
    kwargs.setdefault("stdin", None if "input" in kwargs else subprocess.DEVNULL)
    done = subprocess.run([KAVO, *map(str, args), "-d", str(root)], capture_output=True,
                          text=True, env=env(), timeout=GUARD, **kwargs)
    assert done.returncode == 0, done.stderr
    return done


def last_stream(root):
    return rows(root, "SELECT stream_id FROM events WHERE kind_tag = 'pipeline_completed' "
                      "ORDER BY id DESC LIMIT 1")[0][0]


def triggers(root):
    """Every event of the outputs' kinds in the log, as the outputs write it."""
    marks = ",".join("?" * len(KINDS))
    return sorted(f"{stream} {kind}" for stream, kind in rows(
        root, f"SELECT stream_id, kind_tag FROM events WHERE kind_tag IN ({marks})", *KINDS))


def recorded_deliveries(root):
    """`output stream kind` of every delivery recorded, sorted."""
    found = []
    for stream, data in rows(root, "SELECT stream_id, data FROM events "
                                   "WHERE kind_tag = 'outbound_dispatched'"):
        outcome = json.loads(data)["kind"]["data"]
        found.append(f"{outcome['sink']} {stream} {outcome['triggered_by']}")
    return sorted(found)


def once_each(root, receiver, may_lose=()):
    """Each event of the outputs' kinds posted once, appended once and recorded once per output.
    Those of `may_lose` at most once: a process that ends with its outputs still running
    (`kavo resume`) may take a delivery of its last event and end before making it."""
    expected = triggers(root)
    for made in (receiver.bodies, (root / "journal.log").read_text().splitlines()):
        assert len(set(made)) == len(made), made
        assert set(expected) - set(may_lose) <= set(made) <= set(expected)
    recorded = recorded_deliveries(root)
    every = {f"{output} {trigger}" for output in ("journal", "notify") for trigger in expected}
    kept = {f"{output} {trigger}" for output in ("journal", "notify")
            for trigger in expected if trigger not in may_lose}
    assert len(set(recorded)) == len(recorded), recorded
    assert kept <= set(recorded) <= every
    assert not rows(root, "SELECT 1 FROM events WHERE kind_tag = 'outbound_failed'")


def all_recorded(root, stream):
    """Both outputs recorded their delivery of the run's start and end."""
    return {line for line in recorded_deliveries(root) if f" {stream} " in line} == {
        f"{output} {stream} {kind}" for output in ("journal", "notify")
        for kind in ("workflow_started", "pipeline_completed")}


def run_in_python(root):
    # Python's Runtime runs no outputs: its events reach them only through the serve.
    script = ("import sys\nfrom kavo import Runtime\n"
              "Runtime.for_project(sys.argv[1]).run_pipeline('p', {'topic': 'py'})\n")
    done = subprocess.run([sys.executable, "-c", script, str(root)], capture_output=True,
                          text=True, timeout=GUARD,
                          env=dict(env(), PYTHONPATH=str(BUILD_DIR / "python")))
    assert done.returncode == 0, done.stderr


def resume_a_run(root):
    kavo(root, "run", "p", "-i", "topic=first")
    first = last_stream(root)
    return lambda: kavo(root, "resume", first, "--from-step", "s2")


def call_over_mcp(root):
    assistant = subprocess.Popen([KAVO, "mcp", "serve", "-d", str(root)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=env())
    try:
        assistant.stdin.write('{"jsonrpc":"2.0","id":1,"method":"tools/call",'
                              '"params":{"name":"p","arguments":{"topic":"mcp"}}}\n')
        assistant.stdin.flush()
        assert json.loads(assistant.stdout.readline())["result"]["isError"] is False
        # Its outputs end with the process once its input ends: the input stays open until
        # the run's events are delivered, by whichever process took each.
        wait_until(lambda: all_recorded(root, last_stream(root)), "the run's events delivered")
        _, err = assistant.communicate(timeout=GUARD)
        assert assistant.returncode == 0, err
    finally:
        if assistant.poll() is None:
            assistant.kill()
            assistant.communicate()


BESIDE = {
    "run": lambda root: lambda: kavo(root, "run", "p", "-i", "topic=x"),
    "resume": resume_a_run,
    "mcp serve": lambda root: lambda: call_over_mcp(root),
    "python": lambda root: lambda: run_in_python(root),
}


@pytest.mark.parametrize("beside", list(BESIDE))
def test_a_serve_beside_another_process_leaves_each_delivery_to_one(
        tmp_path, receiver, serve, beside):
    root = make_project(tmp_path / "proj", receiver.port)
    # Whatever comes before the serve starts (the run a resume forks) is
    # delivered by its own process alone.
    go = BESIDE[beside](root)
    server = serve(root, "other", "--poll-interval-ms", "20")
    go()
    stream = last_stream(root)
    wait_until(lambda: f"seen {stream}\n" in server.lines, f"the serve handed {stream}'s end")
    code, _, err = server.stop()
    assert code == 0, err
    lost = [f"{stream} pipeline_completed"] if beside == "resume" else []
    once_each(root, receiver, may_lose=lost)


def test_two_serves_deliver_a_webhook_run_once(tmp_path, receiver, serve):
    port = free_port()
    root = make_project(tmp_path / "proj", receiver.port, f"""connectors:
  - type: http_inbound
    name: hook
    port: {port}
    path: /in
    auth: {{type: none}}
    extract: {{stream_id: $.chat, content: $.text}}
    pipeline: p
    pipeline_input: topic
""")
    # The second serve waits for the address the first holds, and watches the log.
    servers = [serve(root, "p", "--poll-interval-ms", "20") for _ in range(2)]
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD)
    connection.request("POST", "/in", body=json.dumps({"chat": "c1", "text": "hi"}),
                       headers={"Content-Type": "application/json"})
    assert connection.getresponse().status == 200
    connection.close()
    for server in servers:
        wait_until(lambda: "seen c1\n" in server.lines, "each serve handed the run's end")
    for server in servers:
        code, _, err = server.stop()
        assert code == 0, err
    once_each(root, receiver)
