"""`kavo serve` against peers that never answer or never finish: Ctrl+C still ends it within
the plugins' stop bound, and a webhook flooded with idle connections in a process short of
file descriptors stays idle and keeps answering."""
import http.client
import os
import resource
import signal
import socket
import sqlite3
import subprocess
import threading
import time

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")
GUARD = 60  # seconds: a hang guard, never a timing expectation
STOP_BOUND = 6  # seconds from Ctrl+C to the end of `serve`, whatever a peer does

SAY = """name: say
description: print a line
parameters: {type: object, properties: {text: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'echo ${args.text}'}
"""


def make_project(root, plugins):
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *']\n" + plugins)
    (root / "tools" / "say.yml").write_text(SAY)
    (root / "pipelines" / "p.yml").write_text(
        'name: p\nsteps:\n  - id: s1\n    tool: say\n    args: {text: "p ${inputs.topic}"}\n')
    return root


class SilentPeer:
    """Accepts connections, reads what comes and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)
            if connection.recv(65536):
                self.requests += 1

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


def start_serve(root, limit_files=None):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}

    def limit():
        if limit_files:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))

    process = subprocess.Popen([KAVO, "serve", "p", "--poll-interval-ms", "20", "-d", str(root)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               preexec_fn=limit)
    while not process.stdout.readline().startswith("  press Ctrl+C"):
        assert process.poll() is None, process.stderr.read()
    return process


def wait_for(condition):
    deadline = time.monotonic() + GUARD
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.05)


def outcomes(root):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        return conn.execute("SELECT kind_tag, json_extract(data, '$.kind.data.reason') FROM events "
                            "WHERE kind_tag LIKE 'outbound_%'").fetchall()


def request_run(root):
    from kavo import Event, EventStore
    EventStore(str(root / ".kavo" / "events.db")).append(
        Event("outside-1", {"type": "PipelineRequested",
                            "data": {"pipeline": "p", "inputs": {"topic": "t"}}}, "test"))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def delivery_in_flight(root, peer, hook_port):
    request_run(root)
    wait_for(lambda: peer.requests > 0)


def poll_in_flight(root, peer, hook_port):
    wait_for(lambda: peer.requests > 0)


# What is in flight at Ctrl+C: a delivery to a target that never replies (its client waits
# 30 s), or a poll of a feed that never replies (10 s); neither may hold `serve` up.
CASES = [
    ("http_post delivery", """outputs:
  - type: http_post
    name: notify
    url: 'http://127.0.0.1:{port}/done'
    on: [PipelineCompleted]
""", delivery_in_flight, [("outbound_failed", "gave up after 3 attempts")]),
    ("http_poll request", """connectors:
  - type: http_poll
    name: feed
    url: 'http://127.0.0.1:{port}/updates'
    interval_secs: 1
    extract: {{items: '$.result[*]', stream_id: '$.chat', content: '$.text'}}
""", poll_in_flight, []),
]


@pytest.mark.parametrize("name,plugins,in_flight,recorded", CASES, ids=[c[0] for c in CASES])
def test_ctrl_c_ends_serve_with_a_transfer_in_flight(tmp_path, name, plugins, in_flight, recorded):
    peer = SilentPeer()
    hook_port = free_port()
    root = make_project(tmp_path / "proj", plugins.format(port=peer.port, hook_port=hook_port))
    process = start_serve(root)
    try:
        in_flight(root, peer, hook_port)
        interrupted = time.monotonic()
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=GUARD)
        took = time.monotonic() - interrupted
        assert process.returncode == 0
        assert took < STOP_BOUND, f"serve took {took:.1f} s to stop"
        assert outcomes(root) == recorded
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
        peer.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post(port, token):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD)
    try:
        connection.request("POST", "/in", body='{"chat": "c1", "text": "hello"}',
                           headers={"Content-Type": "application/json",
                                    "Authorization": f"Bearer {token}"})
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()


def test_a_webhook_flooded_with_idle_connections_stays_idle_and_answers(tmp_path):
    port = free_port()
    root = make_project(tmp_path / "proj", f"""connectors:
  - type: http_inbound
    name: hook
    port: {port}
    path: /in
    auth: {{type: bearer, token: sesame}}
    extract: {{stream_id: $.chat, content: $.text}}
""")
    # The test itself holds the 400 connections.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 1024:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    process = start_serve(root, limit_files=200)
    flood = []
    try:
        # Twice the process's descriptors in connections that never send a byte.
        for _ in range(400):
            flood.append(socket.create_connection(("127.0.0.1", port), timeout=GUARD))
        time.sleep(0.5)  # lets the server take in the flood before it is measured
        before = cpu_seconds(process.pid)
        time.sleep(2)
        busy = cpu_seconds(process.pid) - before
        assert busy < 0.5, f"{busy:.2f} s of CPU in 2 s while flooded"
        # A fresh client is answered, in the place of a connection that waits
        # with no request under way.
        assert post(port, "sesame")[0] == 200
        assert post(port, "wrong")[0] == 401
        for connection in flood:
            connection.close()
        wait_for(lambda: post(port, "sesame")[0] == 200)
        assert post(port, "wrong") == (401, b'{"error":"unauthorized","detail":"bearer token missing or invalid"}')
    finally:
        for connection in flood:
            connection.close()
        process.send_signal(signal.SIGINT)
        try:
            process.communicate(timeout=GUARD)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()


def test_unfinished_uploads_hold_only_the_bytes_they_sent(tmp_path):
    import hashlib
    import hmac
    port = free_port()
    root = make_project(tmp_path / "proj", f"""connectors:
  - type: http_inbound
    name: hook
    port: {port}
    path: /in
    auth: {{type: hmac, header: X-Sig, secret: s3cret}}
    extract: {{stream_id: $.chat, content: $.text}}
""")
    process = start_serve(root)
    uploads = []
    try:
        # Each declares the largest body allowed and sends one byte of it; the
        # server has read each header once it asks for the body.
        for _ in range(40):
            upload = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
            upload.sendall(b"POST /in HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           b"Content-Length: 2097152\r\n\r\n")
            assert upload.recv(4096).startswith(b"HTTP/1.1 100 Continue")
            upload.sendall(b"{")
            uploads.append(upload)
        body = '{"chat": "c1", "text": "hello"}'
        signature = hmac.new(b"s3cret", body.encode(), hashlib.sha256).hexdigest()
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD)
        connection.request("POST", "/in", body=body, headers={
            "Content-Type": "application/json", "X-Sig": signature})
        assert connection.getresponse().status == 200
        connection.close()
    finally:
        for upload in uploads:
            upload.close()
        process.send_signal(signal.SIGINT)
        try:
            process.communicate(timeout=GUARD)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()


WITHHELD = "Content-Length: 2097152\r\n\r\n"


@pytest.mark.parametrize("auth, head, answer", [
    ("bearer", "POST /other HTTP/1.1\r\nHost: x\r\n", b"HTTP/1.1 404"),
    ("bearer", "GET /in HTTP/1.1\r\nHost: x\r\n", b"HTTP/1.1 405"),
    ("bearer", "POST /in HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n", b"HTTP/1.1 401"),
    ("bearer", "POST /in HTTP/1.1\r\nHost: x\r\n", b"HTTP/1.1 401"),
    # The signature needs the body: the connection waits for it and makes room for a new client.
    ("hmac", "POST /in HTTP/1.1\r\nHost: x\r\nX-Sig: 00\r\n", None),
], ids=["other-path", "other-method", "wrong-bearer", "no-bearer", "wrong-hmac"])
def test_connections_withholding_their_bodies_lock_no_client_out(tmp_path, auth, head, answer):
    import hashlib
    import hmac
    port = free_port()
    scheme = ("{type: bearer, token: sesame}" if auth == "bearer"
              else "{type: hmac, header: X-Sig, secret: s3cret}")
    root = make_project(tmp_path / "proj", f"""connectors:
  - type: http_inbound
    name: hook
    port: {port}
    path: /in
    auth: {scheme}
    extract: {{stream_id: $.chat, content: $.text}}
""")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 1024:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    process = start_serve(root)
    held = []
    try:
        # More than the server's 256 places, each with a complete header that
        # declares the largest body allowed, and then nothing.
        for _ in range(300):
            connection = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
            connection.sendall((head + WITHHELD).encode())
            held.append(connection)
        if answer:
            # Answered from the header, without the body.
            assert held[0].recv(4096).startswith(answer)
            assert held[-1].recv(4096).startswith(answer)
        body = '{"chat": "c1", "text": "hello"}'
        headers = {"Content-Type": "application/json"}
        if auth == "bearer":
            headers["Authorization"] = "Bearer sesame"
        else:
            headers["X-Sig"] = hmac.new(b"s3cret", body.encode(), hashlib.sha256).hexdigest()
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD)
        connection.request("POST", "/in", body=body, headers=headers)
        assert connection.getresponse().status == 200
        connection.close()
    finally:
        for connection in held:
            connection.close()
        process.send_signal(signal.SIGINT)
        try:
            process.communicate(timeout=GUARD)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
