"""Inbound connectors under `kavo serve`: a signed webhook request and a typed line each start
a run; refused requests store nothing; Ctrl+C ends the server although its standard input
stays open. The log is read back with sqlite3."""
import hashlib
import hmac
import http.client
import json
import os
import signal
import socket
import sqlite3
import subprocess
import time
from contextlib import closing

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")
GUARD = 60  # seconds: a hang guard, never a timing expectation
SECRET = "hook-secret-4711"

SAY = """name: say
description: print a line
parameters: {type: object, properties: {text: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'echo ${args.text}'}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_project(root, port):
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text(f"""name: demo
policy:
  enabled: true
  allow: ['echo *']
connectors:
  - type: http_inbound
    name: hook
    port: {port}
    path: /in
    auth: {{type: hmac, header: X-Signature, secret: "${{env.HOOK_SECRET}}", prefix: "sha256="}}
    extract: {{stream_id: $.chat, content: $.text, correlation_id: $.id}}
    pipeline: a
    pipeline_input: topic
  - type: stdin
    name: typed
    pipeline: a
    pipeline_input: topic
""")
    (root / "tools" / "say.yml").write_text(SAY)
    (root / "pipelines" / "a.yml").write_text(
        'name: a\ninputs: [{name: topic}]\nsteps:\n  - id: s1\n    tool: say\n    args: {text: "a ${inputs.topic}"}\n')
    return root


def environment(secret):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    env["HOOK_SECRET"] = secret
    return env


def rows(root, sql, *args):
    # Closed at once: a connection left to the collector keeps the log's -wal
    # file, and its late close removes that file under whoever copies the project.
    with closing(sqlite3.connect(root / ".kavo" / "events.db")) as conn:
        return conn.execute(sql, args).fetchall()


def completed(root, stream):
    """The PipelineCompleted payloads of `stream` once there is one, waited for."""
    deadline = time.monotonic() + GUARD
    while time.monotonic() < deadline:
        found = rows(root, "SELECT data FROM events WHERE stream_id = ? "
                           "AND kind_tag = 'pipeline_completed'", stream)
        if found:
            return [json.loads(data) for (data,) in found]
        time.sleep(0.05)
    raise AssertionError(f"no PipelineCompleted on {stream}")


def post(port, body, signature=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD)
    headers = {"Content-Type": "application/json"}
    if signature is not None:
        headers["X-Signature"] = signature
    connection.request("POST", "/in", body=body, headers=headers)
    reply = connection.getresponse()
    result = reply.status, reply.read().decode()
    connection.close()
    return result


def sign(body):
    return "sha256=" + hmac.new(SECRET.encode(), body.encode(), hashlib.sha256).hexdigest()


def test_webhook_and_stdin_start_runs_under_serve(tmp_path):
    port = free_port()
    root = make_project(tmp_path / "p", port)
    with open(tmp_path / "err", "w") as err:
        server = subprocess.Popen([KAVO, "serve", "a", "-d", str(root)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=err, text=True,
                                  env=environment(SECRET))
        try:
            # The banner comes after the connectors started: the webhook listens.
            assert server.stdout.readline().startswith("kavo serve: listening")
            correlation = "67E55044-10B1-426F-9247-BB680E5FE0C8"
            body = json.dumps({"chat": "c1", "text": "hooked", "id": correlation})
            assert post(port, body, sign(body)) == (200, "")
            assert post(port, body, sign(body + " ")) == (401, json.dumps(
                {"error": "unauthorized",
                 "detail": "invalid HMAC signature in header 'X-Signature'"},
                separators=(",", ":")))
            assert post(port, body)[0] == 401
            reserved = json.dumps({"chat": "pipeline-a-1", "text": "sneaky"})
            assert post(port, reserved, sign(reserved)) == (400, json.dumps(
                {"error": "extract_failed", "detail": "extract.stream_id: reserved stream id"},
                separators=(",", ":")))
            server.stdin.write("typed line\n")
            server.stdin.flush()

            [hooked] = completed(root, "c1")
            [typed] = completed(root, "typed")
            assert hooked["kind"]["data"]["success"] is True
            assert hooked["correlation_id"] == correlation.lower()
            assert typed["kind"]["data"]["final_output"].strip() == "a typed line"
            # Ctrl+C ends the server while its standard input is still open.
            server.send_signal(signal.SIGINT)
            assert server.wait(timeout=GUARD) == 0
            output = server.stdout.read()
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
            server.stdin.close()
            server.stdout.close()
    requests = rows(root, "SELECT stream_id, data FROM events WHERE kind_tag = 'pipeline_requested'")
    assert sorted(stream for stream, _ in requests) == ["c1", "typed"]
    assert not rows(root, "SELECT 1 FROM events WHERE stream_id LIKE 'pipeline-a-1%'")
    everything = "".join(data for (data,) in rows(root, "SELECT data FROM events"))
    assert SECRET not in everything + output + (tmp_path / "err").read_text()


def test_an_empty_secret_fails_the_build(tmp_path):
    root = make_project(tmp_path / "p", free_port())
    out = subprocess.run([KAVO, "serve", "a", "-d", str(root)], capture_output=True, text=True,
                         env=environment(""), stdin=subprocess.DEVNULL, timeout=GUARD)
    assert (out.returncode, out.stderr) == (1, (
        "error: connectors: invalid config for 'hook' (type 'http_inbound'): invalid "
        "configuration: http_inbound: auth secret must not be empty\n"))
