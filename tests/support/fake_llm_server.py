#!/usr/bin/python3
"""A local stand-in for LLM HTTP endpoints, for tests.

Run as a program:

    /usr/bin/python3 fake_llm_server.py --port-file PORT_FILE --log LOG_FILE [--script SCRIPT_FILE]

It binds 127.0.0.1 on a free port and writes the port number to PORT_FILE (atomically, so a
reader never sees half a number). Every request is appended to LOG_FILE as one JSON line:

    {"method": "POST", "path": "/v1/chat/completions",
     "headers": {"content-type": "application/json", ...},   # names lower-cased
     "body": "<raw body as text>", "body_b64": "<raw body, base64>",
     "at": 1700000000.25}                                     # arrival, seconds since the epoch

GET, HEAD, POST, PUT, PATCH and DELETE are served; a HEAD reply has no body.

Replies come from SCRIPT_FILE, one JSON object per line, taken in order (the file is read again
on every request, so a test may append entries while the server runs). An entry is either a raw
reply:

    {"status": 500, "body": "text or any JSON value", "headers": {"x-a": "b"},
     "delay_ms": 0, "broken_body": false}

(`body_b64` gives exact bytes instead of `body`; `broken_body` sends the headers with the full
Content-Length and then closes the connection halfway through the body; `close` closes the
connection without any reply; `path`, when given, keeps the entry for a request to that path,
query left aside, so that several clients can each get their own replies), or a reply written in
the wire format of the requested path:

    {"reply": {"text": "hi", "tool_calls": [{"id": "c1", "name": "f", "arguments": {"a": 1}}],
               "usage": {"input_tokens": 3, "output_tokens": 2,
                         "cached_input_tokens": 0, "cache_creation_tokens": 0}},
     "delay_ms": 0}

When the script is used up, "/chat/completions" and "/messages" (under any prefix) answer with an
assistant text "echo: <last user text>" in their own format, and any other path gets 404.

In tests, `FakeLlmServer` starts the program and reads its log:

    with FakeLlmServer(tmp_path) as server:
        server.script({"status": 200, "body": {...}})
        ... server.base_url ...
        server.requests()  # list of logged requests
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

OPENAI_PATH = "/chat/completions"
ANTHROPIC_PATH = "/messages"


# ---------------------------------------------------------------- wire formats


def _tool_arguments_text(arguments):
    return arguments if isinstance(arguments, str) else json.dumps(arguments, separators=(",", ":"))


def _tool_arguments_value(arguments):
    if not isinstance(arguments, str):
        return arguments
    try:
        return json.loads(arguments)
    except ValueError:
        return {}


def openai_reply(reply, model, serial):
    message = {"role": "assistant", "content": reply.get("text")}
    calls = reply.get("tool_calls") or []
    if calls:
        message["tool_calls"] = [
            {
                "id": call.get("id", f"call_{serial}_{index}"),
                "type": "function",
                "function": {"name": call["name"], "arguments": _tool_arguments_text(call.get("arguments", {}))},
            }
            for index, call in enumerate(calls)
        ]
    usage = reply.get("usage") or {}
    return {
        "id": f"chatcmpl-fake-{serial}",
        "object": "chat.completion",
        "model": model,
        "choices": [{"index": 0, "message": message, "finish_reason": "tool_calls" if calls else "stop"}],
        "usage": {
            "prompt_tokens": usage.get("input_tokens", 0),
            "completion_tokens": usage.get("output_tokens", 0),
            "total_tokens": usage.get("input_tokens", 0) + usage.get("output_tokens", 0),
            "prompt_tokens_details": {"cached_tokens": usage.get("cached_input_tokens", 0)},
        },
    }


def anthropic_reply(reply, model, serial):
    content = []
    if reply.get("text") is not None:
        content.append({"type": "text", "text": reply["text"]})
    for index, call in enumerate(reply.get("tool_calls") or []):
        content.append(
            {
                "type": "tool_use",
                "id": call.get("id", f"toolu_{serial}_{index}"),
                "name": call["name"],
                "input": _tool_arguments_value(call.get("arguments", {})),
            }
        )
    usage = reply.get("usage") or {}
    cached = usage.get("cached_input_tokens", 0)
    created = usage.get("cache_creation_tokens", 0)
    return {
        "id": f"msg_fake_{serial}",
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": content,
        "stop_reason": "tool_use" if reply.get("tool_calls") else "end_turn",
        "usage": {
            "input_tokens": max(usage.get("input_tokens", 0) - cached - created, 0),
            "output_tokens": usage.get("output_tokens", 0),
            "cache_read_input_tokens": cached,
            "cache_creation_input_tokens": created,
        },
    }


def _text_of(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(block.get("text", "") for block in content if isinstance(block, dict))
    return ""


def last_user_text(request):
    for message in reversed(request.get("messages") or []):
        if isinstance(message, dict) and message.get("role") == "user":
            return _text_of(message.get("content"))
    return ""


def wire_format_of(path):
    if path.endswith(OPENAI_PATH):
        return "openai"
    if path.endswith(ANTHROPIC_PATH):
        return "anthropic"
    return None


# ---------------------------------------------------------------- the server


class Script:
    """The queue of scripted replies: the script file's entries, each used once, in order."""

    def __init__(self, path):
        self.path = Path(path) if path else None
        self.used = set()
        self.lock = threading.Lock()

    def next_entry(self, request_path):
        """The first unused entry for a request to `request_path`."""
        bare = request_path.split("?", 1)[0]
        with self.lock:
            if self.path is None or not self.path.exists():
                return None
            lines = [line for line in self.path.read_text(encoding="utf-8").splitlines() if line.strip()]
            for index, line in enumerate(lines):
                if index in self.used:
                    continue
                entry = json.loads(line)
                if entry.get("path", bare) != bare:
                    continue
                self.used.add(index)
                return entry
            return None


class FakeHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-llm"
    sys_version = ""

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def do_PATCH(self):
        self._serve()

    def do_HEAD(self):
        self._serve()

    def _read_body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _log(self, body):
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = f"{headers[key]}, {value}" if key in headers else value
        record = {
            "at": time.time(),
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(body).decode("ascii"),
        }
        self.server.append_log(record)

    def _serve(self):
        body = self._read_body()
        self._log(body)
        serial = self.server.next_serial()
        entry = self.server.script.next_entry(self.path)
        if entry is None:
            entry = self._default_entry(body)
        time.sleep(entry.get("delay_ms", 0) / 1000.0)
        try:
            self._answer(entry, body, serial)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _default_entry(self, body):
        if wire_format_of(self.path) is None:
            return {"status": 404, "body": {"error": {"message": f"no route for {self.path}"}}}
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            return {"status": 400, "body": {"error": {"message": "body is not JSON"}}}
        return {"reply": {"text": "echo: " + last_user_text(request)}}

    def _reply_body(self, entry, request_body, serial):
        if "reply" in entry:
            try:
                model = json.loads(request_body or b"{}").get("model", "fake-model")
            except ValueError:
                model = "fake-model"
            if wire_format_of(self.path) == "anthropic":
                return json.dumps(anthropic_reply(entry["reply"], model, serial)).encode()
            return json.dumps(openai_reply(entry["reply"], model, serial)).encode()
        if "body_b64" in entry:
            return base64.b64decode(entry["body_b64"])
        value = entry.get("body", "")
        return value.encode("utf-8") if isinstance(value, str) else json.dumps(value).encode("utf-8")

    def _answer(self, entry, request_body, serial):
        if entry.get("close"):
            self.close_connection = True
            return
        payload = self._reply_body(entry, request_body, serial)
        self.send_response(entry.get("status", 200))
        headers = {"content-type": "application/json"}
        headers.update(entry.get("headers") or {})
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if entry.get("broken_body"):
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(payload)


class FakeServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, log_path, script_path):
        super().__init__(("127.0.0.1", 0), FakeHandler)
        self.log_path = Path(log_path)
        self.script = Script(script_path)
        self.log_lock = threading.Lock()
        self.serial = 0

    def append_log(self, record):
        line = json.dumps(record, ensure_ascii=False) + "\n"
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(line)
            log.flush()

    def next_serial(self):
        with self.log_lock:
            self.serial += 1
            return self.serial


def main(argv=None):
    parser = argparse.ArgumentParser(description="fake LLM endpoint for tests")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script")
    args = parser.parse_args(argv)
    server = FakeServer(args.log, args.script)
    Path(args.log).touch()
    temporary = Path(args.port_file + ".tmp")
    temporary.write_text(str(server.server_address[1]))
    os.replace(temporary, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


# ---------------------------------------------------------------- test helper


class FakeLlmServer:
    """Starts the fake endpoint as a child process in `folder`; use as a context manager."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port_file = self.folder / "fake_llm.port"
        self.log_file = self.folder / "fake_llm.log"
        self.script_file = self.folder / "fake_llm.script"
        self.process = None
        self.port = None

    def __enter__(self):
        self.script_file.write_text("")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", __file__, "--port-file", str(self.port_file), "--log", str(self.log_file),
             "--script", str(self.script_file)]
        )
        deadline = time.monotonic() + 10
        while not self.port_file.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                self.process.wait()
                raise RuntimeError("fake LLM server did not start")
            time.sleep(0.01)
        self.port = int(self.port_file.read_text())
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=10)

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}/v1"

    def script(self, *entries):
        with open(self.script_file, "a", encoding="utf-8") as script:
            for entry in entries:
                script.write(json.dumps(entry) + "\n")

    def requests(self):
        text = self.log_file.read_text(encoding="utf-8") if self.log_file.exists() else ""
        return [json.loads(line) for line in text.splitlines() if line.strip()]


if __name__ == "__main__":
    sys.exit(main())
