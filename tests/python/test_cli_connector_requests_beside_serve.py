"""Connector requests taken by a command that runs no router (`kavo run`, `kavo mcp serve`)
beside `kavo serve`, as users run them: a webhook delivery is run once by serve, whoever held
the port; serve takes the port once the other process ends; an http_poll item is fetched and
run once, by serve alone."""
import http.client
import http.server
import json
import signal
import socket
import subprocess
import threading
import time
from urllib.parse import parse_qs, urlparse

import pytest

from test_cli_connectors import make_project
from test_cli_http_poll import env
from test_cli_serve_requests import GUARD, KAVO, rows, wait_until

HOOK = """  - type: http_inbound
    name: hook
    port: {port}
    path: /in
    auth: {{type: none}}
    extract: {{stream_id: $.chat, content: $.text}}
    pipeline: p
    pipeline_input: seconds
"""
WAITING = "kavo: connector 'hook' (http_inbound) waits for its address: failed to bind listener " \
          "on 127.0.0.1:{port}: Address already in use; tries again every 2 s\n"
LISTENING = "kavo: connector 'hook' (http_inbound) listens on 127.0.0.1:{port} now\n"
POLL_LEFT_OUT = "kavo: connector 'feed' (http_poll) not started: http_poll polls only under " \
                "`kavo serve`; its items are left for serve to fetch\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def deliver(port, chat):
    """POSTs one message of a 0.1 s wait; a refused connection (nobody listens for a moment)
    is tried again. The answer's status."""
    body = json.dumps({"chat": chat, "text": "0.1"})
    deadline = time.monotonic() + GUARD
    while True:
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD)
            connection.request("POST", "/in", body=body,
                               headers={"Content-Type": "application/json"})
            status = connection.getresponse().status
            connection.close()
            return status
        except ConnectionRefusedError:
            assert time.monotonic() < deadline, "nobody took the delivery"
            time.sleep(0.1)


def runs_of(root, stream):
    """(starts, completions by source) of `stream`."""
    starts = rows(root, "SELECT COUNT(*) FROM events WHERE stream_id = ? "
                        "AND kind_tag = 'workflow_started'", stream)[0][0]
    done = [json.loads(data)["source"] for (data,) in rows(
        root, "SELECT data FROM events WHERE stream_id = ? AND kind_tag = 'pipeline_completed'",
        stream)]
    return starts, done


def ran_once_by_serve(root, stream):
    wait_until(lambda: runs_of(root, stream)[1], f"a completion on {stream}")
    time.sleep(0.3)  # room for a second run to show up; none may
    return runs_of(root, stream) == (1, ["kavo-serve"])


@pytest.fixture
def start():
    """Starts a kavo command; whatever still runs when the test ends is killed."""
    processes = []

    def launch(*args, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen([KAVO, *map(str, args)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env(), **kwargs)
        processes.append(process)
        return process

    yield launch
    for process in processes:
        if process.poll() is None:
            process.kill()
            process.communicate()


def start_serve(start, root, *args):
    process = start("serve", *args, "--poll-interval-ms", "20", "-d", root, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(process.stdout))
    reader.start()
    wait_until(lambda: "  press Ctrl+C to stop\n" in lines or process.poll() is not None,
               "serve's banner")
    assert process.poll() is None, process.stderr.read()
    return process, reader


def stop(process, reader):
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=GUARD)
    reader.join(timeout=GUARD)
    return process.returncode, err


def test_a_delivery_mcp_serve_takes_beside_serve_runs_once_and_serve_takes_the_port_after(
        tmp_path, start):
    port = free_port()
    root = make_project(tmp_path, HOOK.format(port=port))
    # An assistant keeps `kavo mcp serve` open, and its webhook holds the port.
    assistant = start("mcp", "serve", "-d", root, stdin=subprocess.PIPE)
    wait_until(lambda: listening(port), "mcp serve's webhook")
    server, reader = start_serve(start, root, "--all")
    assert deliver(port, "taken-by-mcp") == 200
    assert ran_once_by_serve(root, "taken-by-mcp")

    # Once the assistant is gone, serve binds the address itself.
    _, assistant_err = assistant.communicate(timeout=GUARD)
    assert (assistant.returncode, assistant_err) == (
        0, b"kavo mcp serve: ready (stdio, pipelines filtered by expose.mcp)\n")
    assert deliver(port, "taken-by-serve") == 200
    assert ran_once_by_serve(root, "taken-by-serve")
    assert stop(server, reader) == (0, WAITING.format(port=port) + LISTENING.format(port=port))


def test_deliveries_a_run_holding_the_port_takes_are_run_once_by_serve(tmp_path, start):
    port = free_port()
    root = make_project(tmp_path, HOOK.format(port=port))
    # A first serve marks where the next one takes requests up.
    assert stop(*start_serve(start, root, "p")) == (0, "")
    run = start("run", "p", "-i", "seconds=8", "-d", root, text=True)
    wait_until(lambda: listening(port), "the run's webhook")
    # Taken before any serve ran: the next serve catches it up.
    assert deliver(port, "before-serve") == 200
    server, reader = start_serve(start, root, "p")
    assert ran_once_by_serve(root, "before-serve")
    # Taken by the run while serve waits for the port: serve's watcher brings it.
    assert deliver(port, "beside-serve") == 200
    assert ran_once_by_serve(root, "beside-serve")
    _, run_err = run.communicate(timeout=GUARD)
    assert run.returncode == 0 and run_err.startswith("kavo run: stream "), run_err
    assert deliver(port, "after-the-run") == 200
    assert ran_once_by_serve(root, "after-the-run")
    assert stop(server, reader) == (0, WAITING.format(port=port) + LISTENING.format(port=port))


class Feed:
    """A JSON feed that answers every poll with its items from the `offset` on, as a chat
    API's update list does."""

    def __init__(self):
        self.items = []
        self.polls = []
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                query = parse_qs(urlparse(self.path).query)
                offset = int(query.get("offset", ["0"])[0])
                feed.polls.append(offset)
                body = json.dumps({"result": [i for i in list(feed.items)
                                              if i["update_id"] >= offset]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()

    def add(self, update_id, chat):
        self.items.append({"update_id": update_id, "message": {"chat": {"id": chat},
                                                               "text": "0.1"}})

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=GUARD)


def test_an_http_poll_item_is_fetched_and_run_once_beside_a_run(tmp_path, start):
    feed = Feed()
    try:
        root = make_project(tmp_path, f"""  - type: http_poll
    name: feed
    url: 'http://127.0.0.1:{feed.server.server_address[1]}/updates'
    interval_secs: 1
    extract: {{items: '$.result[*]', stream_id: '$.message.chat.id', content: '$.message.text'}}
    cursor: {{param: offset, from_item: '$.update_id', plus_one: true}}
    pipeline: p
    pipeline_input: seconds
""")
        feed.add(1, "first")
        server, reader = start_serve(start, root, "p")
        assert ran_once_by_serve(root, "first")
        # A run beside serve: were it to poll, it would fetch what serve fetches.
        run = start("run", "p", "-i", "seconds=3", "-d", root, text=True)
        feed.add(2, "during-the-run")
        _, run_err = run.communicate(timeout=GUARD)
        assert run.returncode == 0, run_err
        feed.add(3, "after-the-run")
        for chat in ("during-the-run", "after-the-run"):
            assert ran_once_by_serve(root, chat)
        for chat in ("first", "during-the-run", "after-the-run"):
            assert rows(root, "SELECT COUNT(*) FROM events WHERE stream_id = ? "
                              "AND kind_tag = 'pipeline_requested'", chat)[0][0] == 1
        assert run_err.startswith(POLL_LEFT_OUT + "kavo run: stream "), run_err
        assert stop(server, reader) == (0, "")
    finally:
        feed.close()
