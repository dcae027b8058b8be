"""Both LLM providers driven through kavo-probe against the local fake endpoint."""

import base64
import json
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402

TOOLS = [
    {
        "name": "get_weather",
        "description": "Weather for a city",
        "parameters": {"type": "object", "required": ["city"], "properties": {"city": {"type": "string"}}},
    }
]

CONVERSATION = [
    {"System": "be brief"},
    {"User": "weather in Oslo?"},
    {"Assistant": {"content": None, "tool_calls": [{"id": "c1", "name": "get_weather", "arguments": '{"city":"Oslo"}'}]}},
    {"ToolResult": {"tool_call_id": "c1", "content": "rain"}},
    {"System": "memory: user likes umbrellas"},
]


@pytest.fixture
def server(tmp_path):
    with FakeLlmServer(tmp_path / "fake") as fake:
        yield fake


@pytest.fixture
def chat(probe, tmp_path):
    """Runs `kavo-probe chat` with a request file; returns the finished process."""

    def run(kind, base_url, request, model="gpt-4o", key="sk-test", timeout_ms=None):
        request_file = tmp_path / "request.json"
        request_file.write_text(json.dumps(request))
        args = [probe, "chat", kind, base_url, model, key, str(request_file)]
        if timeout_ms is not None:
            args += ["--timeout-ms", str(timeout_ms)]
        return subprocess.run(args, capture_output=True, text=True, timeout=60)

    return run


def reply_of(result):
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def error_of(result):
    assert result.returncode == 1, result.stdout
    assert result.stdout == ""
    return result.stderr.rstrip("\n")


def usage(input_tokens=0, output_tokens=0, cached=0, created=0):
    return {
        "input_tokens": input_tokens,
        "output_tokens": output_tokens,
        "cached_input_tokens": cached,
        "cache_creation_tokens": created,
    }


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- OpenAI-compatible


def test_openai_sends_the_exact_body_and_headers(server, chat):
    server.script({"reply": {"text": "take an umbrella", "usage": {"input_tokens": 12, "output_tokens": 4, "cached_input_tokens": 2}}})
    result = chat("openai", server.base_url, {"messages": CONVERSATION, "tools": TOOLS, "temperature": 0.3, "max_tokens": 1024})
    assert reply_of(result) == {
        "message": {"Assistant": {"content": "take an umbrella", "tool_calls": []}},
        "usage": usage(12, 4, 2),
    }
    (request,) = server.requests()
    assert request["method"] == "POST"
    assert request["path"] == "/v1/chat/completions"
    assert request["body"] == (
        '{"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},'
        '{"role":"user","content":"weather in Oslo?"},'
        '{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"get_weather","arguments":"{\\"city\\":\\"Oslo\\"}"}}]},'
        '{"role":"tool","content":"rain","tool_call_id":"c1"},'
        '{"role":"system","content":"memory: user likes umbrellas"}],'
        '"tools":[{"type":"function","function":{"name":"get_weather","description":"Weather for a city",'
        '"parameters":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}}],'
        '"temperature":0.3,"max_tokens":1024}'
    )
    headers = request["headers"]
    assert headers["authorization"] == "Bearer sk-test"
    assert headers["content-type"] == "application/json"
    assert set(headers) == {"host", "accept", "content-type", "content-length", "authorization"}


@pytest.mark.parametrize(
    "model, sent",
    [
        ("GPT-5-mini", {"max_completion_tokens": 4096}),
        ("o1-preview", {"max_completion_tokens": 4096}),
        ("o4-mini", {"temperature": 0.7, "max_tokens": 4096}),
        ("gpt-4.1", {"temperature": 0.7, "max_tokens": 4096}),
    ],
)
def test_openai_reasoning_models_get_max_completion_tokens_only(server, chat, model, sent):
    reply_of(chat("openai", server.base_url, {"messages": [{"User": "hi"}], "temperature": 0.7, "max_tokens": 4096}, model=model))
    body = json.loads(server.requests()[0]["body"])
    assert {key: body[key] for key in body if key not in ("model", "messages")} == sent


@pytest.mark.parametrize("key, authorization", [("-", None), ("", "Bearer ")])
def test_openai_authorization_only_with_a_key(server, chat, key, authorization):
    reply_of(chat("openai", server.base_url, {"messages": [{"User": "hi"}]}, key=key))
    assert server.requests()[0]["headers"].get("authorization") == authorization


def test_openai_reply_with_tool_calls_two_choices_and_no_usage(server, chat):
    message = {
        "role": "assistant",
        "content": None,
        "tool_calls": [
            {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{\"x\":1}"}},
            {"id": "b", "type": "function", "function": {"name": "g", "arguments": "not json"}},
        ],
    }
    second = {"message": {"role": "assistant", "content": "ignored"}}
    server.script({"body": {"model": "m", "choices": [{"message": message}, second]}})
    assert reply_of(chat("openai", server.base_url, {"messages": [{"User": "hi"}]})) == {
        "message": {
            "Assistant": {
                "content": None,
                "tool_calls": [
                    {"id": "a", "name": "f", "arguments": "{\"x\":1}"},
                    {"id": "b", "name": "g", "arguments": "not json"},
                ],
            }
        },
        "usage": usage(),
    }


def test_openai_usage_without_details_and_empty_content(server, chat):
    body = {
        "model": "m",
        "choices": [{"message": {"role": "assistant", "content": "", "tool_calls": None, "tool_call_id": None}}],
        "usage": {"prompt_tokens": 4294967295, "completion_tokens": 7, "prompt_tokens_details": None},
    }
    server.script({"body": body})
    assert reply_of(chat("openai", server.base_url, {"messages": []})) == {
        "message": {"Assistant": {"content": "", "tool_calls": []}},
        "usage": usage(4294967295, 7),
    }


def test_openai_base_url_is_used_unchanged(server, chat):
    reply_of(chat("openai", server.base_url + "/", {"messages": [{"User": "hi"}]}))
    assert server.requests()[0]["path"] == "/v1//chat/completions"


# ---------------------------------------------------------------- Anthropic


def test_anthropic_sends_the_exact_body_and_headers(server, chat):
    server.script(
        {
            "body": {
                "model": "claude",
                "content": [
                    {"type": "text", "text": "take "},
                    {"input": {"z": [1, 2], "a": {"d": True, "c": None}}, "name": "get_weather", "id": "t1", "type": "tool_use"},
                    {"type": "text", "text": "an umbrella"},
                    {"type": "tool_result", "tool_use_id": "x", "content": "ignored"},
                ],
                "usage": {"input_tokens": 10, "output_tokens": 5, "cache_read_input_tokens": 100, "cache_creation_input_tokens": 20},
            }
        }
    )
    result = chat("anthropic", server.base_url, {"messages": CONVERSATION, "tools": TOOLS, "temperature": 0.3}, model="claude-x", key="ak-1")
    assert reply_of(result) == {
        "message": {
            "Assistant": {
                "content": "take an umbrella",
                "tool_calls": [{"id": "t1", "name": "get_weather", "arguments": '{"a":{"c":null,"d":true},"z":[1,2]}'}],
            }
        },
        "usage": usage(130, 5, 100, 20),
    }
    (request,) = server.requests()
    assert request["path"] == "/v1/messages"
    assert request["body"] == (
        '{"model":"claude-x","max_tokens":4096,"system":"be brief\\n\\nmemory: user likes umbrellas",'
        '"messages":[{"role":"user","content":"weather in Oslo?"},'
        '{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"get_weather","input":{"city":"Oslo"}}]},'
        '{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"rain"}]}],'
        '"tools":[{"name":"get_weather","description":"Weather for a city",'
        '"input_schema":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}],'
        '"temperature":0.3}'
    )
    headers = request["headers"]
    assert headers["x-api-key"] == "ak-1"
    assert headers["anthropic-version"] == "2023-06-01"
    assert headers["content-type"] == "application/json"
    assert set(headers) == {"host", "accept", "content-type", "content-length", "x-api-key", "anthropic-version"}


@pytest.mark.parametrize(
    "content, expected",
    [
        ([{"type": "tool_use", "id": "t", "name": "f", "input": {}}], {"content": None, "tool_calls": [{"id": "t", "name": "f", "arguments": "{}"}]}),
        ([{"type": "text", "text": ""}], {"content": "", "tool_calls": []}),
        ([], {"content": None, "tool_calls": []}),
    ],
)
def test_anthropic_reply_content(server, chat, content, expected):
    server.script({"body": {"model": "m", "content": content, "usage": {"input_tokens": 1, "output_tokens": 2}}})
    assert reply_of(chat("anthropic", server.base_url, {"messages": [{"User": "hi"}], "max_tokens": 1024})) == {
        "message": {"Assistant": expected},
        "usage": usage(1, 2),
    }
    assert json.loads(server.requests()[0]["body"])["max_tokens"] == 1024


def test_anthropic_without_key_is_refused_before_sending(server, chat):
    assert error_of(chat("anthropic", server.base_url, {"messages": []}, key="-")) == (
        "invalid LLM config: Anthropic provider requires an api_key"
    )
    assert server.requests() == []


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize("kind", ["openai", "anthropic"])
@pytest.mark.parametrize(
    "entry, message",
    [
        ({"status": 500, "body": '{"error": {"message": "overloaded"}}'}, 'API error (status 500): {"error": {"message": "overloaded"}}'),
        ({"status": 404, "body": "gone for good", "broken_body": True}, "API error (status 404): "),
        ({"status": 429, "body_b64": base64.b64encode(b"slow \xff down").decode()}, "API error (status 429): slow \ufffd down"),
        ({"status": 302, "body": "", "headers": {"location": "/v1/elsewhere"}}, "API error (status 302): "),
        ({"status": 200, "body": "not json"}, None),
        ({"status": 200, "body_b64": base64.b64encode(b'{"model":"\xff"}').decode()}, None),
        ({"status": 200, "body": '{"model": "m", "choices": [], "content": [], "usage": {}}', "broken_body": True}, None),
        ({"status": 200, "body": "[" * 100000 + "]" * 100000}, None),
        ({"status": 200, "body": '{"model":"m","model":"m","choices":[],"content":[],"usage":{"input_tokens":1,"output_tokens":1}}'}, None),
    ],
)
def test_failures_of_both_formats(server, chat, kind, entry, message):
    server.script(entry)
    text = error_of(chat(kind, server.base_url, {"messages": [{"User": "hi"}]}))
    if message is None:
        assert text.startswith("serialization error: "), text
    else:
        assert text == message
    assert len(server.requests()) == 1  # no retry, no redirect followed


@pytest.mark.parametrize(
    "kind, body, message",
    [
        ("openai", {"model": "m", "choices": []}, "serialization error: empty choices array"),
        ("openai", {"choices": [{"message": {"role": "assistant", "content": "x"}}]}, None),
        ("openai", {"model": "m", "choices": [{"message": {"role": "assistant"}}], "usage": {"prompt_tokens": -1, "completion_tokens": 1}}, None),
        ("openai", {"model": "m", "choices": [{"message": {"role": "assistant"}}], "usage": {"prompt_tokens": 1.5, "completion_tokens": 1}}, None),
        ("openai", {"model": "m", "choices": [{"message": {"role": "assistant"}}], "usage": {"prompt_tokens": 4294967296, "completion_tokens": 1}}, None),
        ("openai", {"model": "m", "choices": [{"message": {"role": "assistant"}}, {"message": {}}]}, None),
        ("openai", {"model": "m", "choices": [{"message": {"role": "assistant", "tool_calls": [{"id": "a", "type": "function", "function": {"name": "f", "arguments": {}}}]}}]}, None),
        ("anthropic", {"model": "m", "content": []}, None),
        ("anthropic", {"model": "m", "content": [{"type": "image", "source": {}}], "usage": {"input_tokens": 1, "output_tokens": 1}}, None),
        ("anthropic", {"model": "m", "content": [{"type": "tool_result", "tool_use_id": "x", "content": [1]}], "usage": {"input_tokens": 1, "output_tokens": 1}}, None),
        ("anthropic", {"model": "m", "content": [], "usage": {"input_tokens": 1, "output_tokens": -5}}, None),
        ("anthropic", {"content": [], "usage": {"input_tokens": 1, "output_tokens": 1}}, None),
    ],
)
def test_replies_that_are_not_the_wire_record(server, chat, kind, body, message):
    server.script({"body": body})
    text = error_of(chat(kind, server.base_url, {"messages": [{"User": "hi"}]}))
    if message is None:
        assert text.startswith("serialization error: "), text
    else:
        assert text == message


@pytest.mark.parametrize("kind", ["openai", "anthropic"])
def test_refused_connection_is_an_http_error(chat, kind):
    text = error_of(chat(kind, f"http://127.0.0.1:{closed_port()}/v1", {"messages": []}))
    assert text.startswith("HTTP request failed: "), text


@pytest.mark.parametrize("kind", ["openai", "anthropic"])
def test_slow_reply_times_out(server, chat, kind):
    server.script({"reply": {"text": "late"}, "delay_ms": 3000})
    started = time.monotonic()
    text = error_of(chat(kind, server.base_url, {"messages": []}, timeout_ms=300))
    assert text.startswith("HTTP request failed: "), text
    assert time.monotonic() - started < 2.5


@pytest.mark.parametrize("kind, header", [("openai", "authorization"), ("anthropic", "x-api-key")])
@pytest.mark.parametrize("key", ["sk-1\r\nx-injected: 1", "sk-1\n", "sk\x7f"])
def test_key_with_control_bytes_is_refused_before_any_byte_is_sent(server, chat, kind, header, key):
    text = error_of(chat(kind, server.base_url, {"messages": []}, key=key))
    assert text.startswith("HTTP request failed: "), text
    assert header in text
    assert "sk-1" not in text
    time.sleep(0.1)
    assert server.requests() == []


def test_provider_stays_usable_after_errors(server, chat):
    server.script({"status": 503, "body": "busy"}, {"reply": {"text": "ok"}})
    assert error_of(chat("openai", server.base_url, {"messages": []})) == "API error (status 503): busy"
    assert reply_of(chat("openai", server.base_url, {"messages": []}))["message"]["Assistant"]["content"] == "ok"


# ---------------------------------------------------------------- debug description


@pytest.mark.parametrize(
    "kind, key, shown",
    [("openai", "sk-secret-123", "api_key: Some([redacted])"), ("openai", "-", "api_key: None"), ("anthropic", "sk-secret-123", "api_key: [redacted]")],
)
def test_debug_description_never_shows_the_key(probe, kind, key, shown):
    result = subprocess.run([probe, "provider-debug", kind, "http://h/v1", "m1", key], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    text = result.stdout
    name = "OpenAiProvider" if kind == "openai" else "AnthropicProvider"
    assert text.startswith(name + " { client: ")
    assert shown in text
    assert 'base_url: "http://h/v1"' in text and 'model: "m1"' in text
    assert text.index("client") < text.index("base_url") < text.index("api_key") < text.index("model")
    for run in ("secret", "sk-s", "123"):
        assert run not in text


def test_proxy_is_taken_from_the_environment(server, probe, tmp_path):
    request_file = tmp_path / "request.json"
    request_file.write_text(json.dumps({"messages": [{"User": "hi"}]}))
    env = {"PATH": "/usr/bin:/bin", "http_proxy": f"http://127.0.0.1:{server.port}"}
    result = subprocess.run(
        [probe, "chat", "openai", "http://llm.invalid/v1", "m", "-", str(request_file)],
        capture_output=True, text=True, timeout=60, env=env,
    )
    assert reply_of(result)["message"]["Assistant"]["content"] == "echo: hi"
    (request,) = server.requests()
    assert request["path"] == "http://llm.invalid/v1/chat/completions"
    assert request["headers"]["host"] == "llm.invalid"


@pytest.mark.parametrize("kind", ["openai", "anthropic"])
def test_fake_endpoint_renders_scripted_turns_in_both_formats(server, chat, kind):
    """Later end-to-end tests script turns once and run them against either format."""
    turn = {
        "text": "looking",
        "tool_calls": [{"id": "c9", "name": "read_file", "arguments": {"path": "a.txt"}}],
        "usage": {"input_tokens": 30, "output_tokens": 7, "cached_input_tokens": 10},
    }
    server.script({"reply": turn}, {"reply": {"text": "done"}})
    first = reply_of(chat(kind, server.base_url, {"messages": [{"User": "go"}]}))
    assert first == {
        "message": {"Assistant": {"content": "looking", "tool_calls": [{"id": "c9", "name": "read_file", "arguments": '{"path":"a.txt"}'}]}},
        "usage": usage(30, 7, 10),
    }
    second = reply_of(chat(kind, server.base_url, {"messages": [{"User": "go"}]}))
    assert second["message"]["Assistant"] == {"content": "done", "tool_calls": []}
    third = reply_of(chat(kind, server.base_url, {"messages": [{"User": "again"}]}))
    assert third["message"]["Assistant"]["content"] == "echo: again"


class TunnelProxy:
    """A proxy that answers every CONNECT with `answer` and then hangs up."""

    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                connection.sendall(self.answer)

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("kind", ["openai", "anthropic"])
@pytest.mark.parametrize(
    "answer",
    [
        b"HTTP/1.1 200 Connection established\r\n\r\n",  # tunnel opened, then the peer is gone
        b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
    ],
    ids=["tunnel_then_hang_up", "tunnel_refused"],
)
def test_failed_proxy_tunnel_is_an_http_error(probe, tmp_path, kind, answer):
    """The proxy's answer to CONNECT is not the endpoint's reply: no status, no body to decode."""
    proxy = TunnelProxy(answer)
    try:
        request_file = tmp_path / "request.json"
        request_file.write_text(json.dumps({"messages": [{"User": "hi"}]}))
        env = {"PATH": "/usr/bin:/bin", "https_proxy": f"http://127.0.0.1:{proxy.port}"}
        result = subprocess.run(
            [probe, "chat", kind, "https://llm.invalid/v1", "m", "sk-1", str(request_file)],
            capture_output=True, text=True, timeout=60, env=env,
        )
    finally:
        proxy.close()
    text = error_of(result)
    assert text.startswith("HTTP request failed: "), text
