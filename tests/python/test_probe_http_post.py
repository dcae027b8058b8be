"""The http_post output's delivery against the local stub: retries, pauses,
reasons, methods and headers (through kavo-probe post-deliver, whose pauses take
no time and are printed)."""

import json
import socket
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402

EVENT = {
    "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "stream_id": "run-1",
    "sequence": 1,
    "timestamp": "2025-03-01T09:30:00Z",
    "kind": {"type": "ResponseReady", "data": {"conversation_id": "c", "content": 'say "hi"'}},
    "correlation_id": None,
    "causation_id": None,
    "source": "agent",
}


def deliver(probe, tmp_path, entry):
    (tmp_path / "entry.yml").write_text(entry)
    (tmp_path / "event.json").write_text(json.dumps(EVENT))
    result = subprocess.run([probe, "post-deliver", str(tmp_path / "entry.yml"), str(tmp_path / "event.json")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def entry(url, extra=""):
    return f"type: http_post\nurl: '{url}'\nbody_template: '{{{{ event.content | tojson }}}}'\n{extra}"


CASES = [
    # (name, script, extra config, expected output, requests made)
    ("success", [{"status": 204}], "", "dispatched 204\n", 1),
    ("404 fails at once", [{"status": 404, "body": "nope"}], "", "failed HTTP 404 Not Found: nope\n", 1),
    ("302 is not followed", [{"status": 302, "headers": {"location": "http://example.com/"}}], "",
     "failed HTTP 302 Found: \n", 1),
    ("unknown status", [{"status": 499, "body": "x"}], "", "failed HTTP 499 <unknown status code>: x\n", 1),
    ("no attempts", [], "retry: {attempts: 0}\n", "failed gave up after 0 attempts\n", 0),
    ("one attempt and a 503", [{"status": 503}], "retry: {attempts: 1}\n", "failed gave up after 1 attempts\n", 1),
    ("Retry-After 2", [{"status": 429, "headers": {"retry-after": "2"}}, {"status": 200}], "",
     "pause 2\ndispatched 200\n", 2),
    ("Retry-After +5", [{"status": 503, "headers": {"retry-after": " +5 "}}, {"status": 200}], "",
     "pause 5\ndispatched 200\n", 2),
    ("Retry-After as a date is ignored",
     [{"status": 503, "headers": {"retry-after": "Wed, 21 Oct 2015 07:28:00 GMT"}}, {"status": 200}], "",
     "pause 1\ndispatched 200\n", 2),
    ("Retry-After 3600 waits 300", [{"status": 429, "headers": {"retry-after": "3600"}}, {"status": 200}], "",
     "pause 300\ndispatched 200\n", 2),
    ("retry_after in a 429 body", [{"status": 429, "body": {"parameters": {"retry_after": 7}}}, {"status": 200}],
     "", "pause 7\ndispatched 200\n", 2),
    ("retry_after in a 503 body is not read",
     [{"status": 503, "body": {"parameters": {"retry_after": 7}}}, {"status": 200}], "",
     "pause 1\ndispatched 200\n", 2),
    ("back-off list of one", [{"status": 500}] * 4, "retry: {attempts: 4, backoff_secs: [2]}\n",
     "pause 2\npause 2\npause 2\nfailed gave up after 4 attempts\n", 4),
    ("null back-off is an empty list", [{"status": 500}] * 3, "retry: {backoff_secs: null}\n",
     "pause 1\npause 1\nfailed gave up after 3 attempts\n", 3),
    ("connection closed without a reply", [{"close": True}, {"status": 200}], "", "pause 1\ndispatched 200\n", 2),
    ("a 2 MB error body is unreadable", [{"status": 400, "body": "x" * 2_000_000}], "",
     "failed HTTP 400 Bad Request: \n", 1),
    ("a long error body is cut", [{"status": 404, "body": "y" * 3000}], "",
     "failed HTTP 404 Not Found: " + "y" * 2000 + "...\n[truncated at 2000 chars]\n", 1),
    ("a header with a line break never leaves", [], "headers: {x-a: \"{{ 'a\\nb' }}\"}\n",
     "pause 1\npause 5\nfailed gave up after 3 attempts\n", 0),
]


@pytest.mark.parametrize("name,script,extra,expected,count", CASES, ids=[c[0] for c in CASES])
def test_delivery(probe, tmp_path, name, script, extra, expected, count):
    with FakeLlmServer(tmp_path / "stub") as server:
        server.script(*script)
        out = deliver(probe, tmp_path, entry(f"http://127.0.0.1:{server.port}/hook", extra))
        assert out == expected
        assert len(server.requests()) == count


def test_unreachable_port_retries_with_the_default_back_off(probe, tmp_path):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    out = deliver(probe, tmp_path, entry(f"http://127.0.0.1:{port}/hook", "retry: {backoff_secs: []}\n"))
    assert out == "pause 1\npause 1\nfailed gave up after 3 attempts\n"


@pytest.mark.parametrize("method", ["patch", "head", "PUT"])
def test_methods_headers_and_body(probe, tmp_path, method):
    with FakeLlmServer(tmp_path / "stub") as server:
        server.script({"status": 200})
        out = deliver(probe, tmp_path, entry(
            f"http://127.0.0.1:{server.port}/hook/{{{{ event.stream_id | urlencode }}}}",
            f"method: {method}\nheaders: {{X-Kind: '{{{{ event.kind }}}}', X-Missing: '[{{{{ event.nope }}}}]'}}\n"))
        assert out == "dispatched 200\n"
        [request] = server.requests()
        assert request["method"] == method.upper()
        assert request["path"] == "/hook/run-1"
        assert request["headers"]["x-kind"] == "response_ready"
        assert request["headers"]["x-missing"] == "[]"
        assert "content-type" not in request["headers"]
        assert "expect" not in request["headers"]
        if method != "head":
            assert request["body"] == '"say \\"hi\\""'


def test_a_json_body_carries_only_the_configured_content_type(probe, tmp_path):
    with FakeLlmServer(tmp_path / "stub") as server:
        server.script({"status": 201})
        out = deliver(probe, tmp_path, entry(f"http://127.0.0.1:{server.port}/hook",
                                             "headers: {Content-Type: application/json}\n"))
        assert out == "dispatched 201\n"
        assert server.requests()[0]["headers"]["content-type"] == "application/json"


POST_URLS = [
    ("https://api.example.com/items/{{ event.id }}", "https://api.example.com/items/7", "ok"),
    ("https://api.example.com/items?q={{ event.q }}", "https://API.Example.com:443/items?q=1", "ok"),
    ("http://api.example.com/{{ x }}", "http://api.example.com:80/a", "ok"),
    ("https://api.example.com/{{ x }}", "https://evil.example/a", "url: rendered URL changes the target host"),
    ("https://api.example.com/{{ x }}", "http://api.example.com/a", "url: rendered URL changes the target host"),
    ("https://api.example.com/{{ x }}", "https://api.example.com:8443/a",
     "url: rendered URL changes the target host"),
    # A tag right after the host or port may only add a path.
    ("https://api.example.com{{ x }}", "https://api.example.com.evil.example/a",
     "url: rendered URL changes the target host"),
    ("http://127.0.0.1:8080{{ x }}", "http://127.0.0.1:8080@127.0.0.2:9/x",
     "url: rendered URL changes the target host"),
    ("http://127.0.0.1:80{{ x }}", "http://127.0.0.1:8081/x", "url: rendered URL changes the target host"),
    ("http://[::1]{{ x }}", "http://[::1]:9/x", "url: rendered URL changes the target host"),
    ("http://h.example{{ x }}", "http://h.example@h.example/x",
     "url: rendered URL adds user information to the target"),
    ("http://127.0.0.1:8080{{ x }}", "http://127.0.0.1:8080?a=1",
     "url: rendered URL must go on with '/' after the template's host"),
    ("http://127.0.0.1:8080{{ x }}", "http://127.0.0.1:8080/../admin", "url: rendered URL leaves the target path"),
    ("http://127.0.0.1:8080{{ x }}", "http://127.0.0.1:8080/%2E%2e/admin",
     "url: rendered URL leaves the target path"),
    ("http://127.0.0.1:8080{{ x }}", "http://127.0.0.1:8080/hooks/7", "ok"),
    ("http://127.0.0.1:8080{{ x }}", "http://127.0.0.1:8080", "ok"),
    # A host or a password still being written is the filled value's to finish.
    ("https://api.{{ domain }}/x", "https://api.other.example/x", "ok"),
    ("https://bot:{{ token }}@api.example/x", "https://bot:s3cret@api.example/x", "ok"),
    ("https://api.example/hook/{{ x }}", "https://api.example/hook/a/../../admin",
     "url: rendered URL leaves the target path"),
    ("https://api.example/hook/{{ x }}", "https://api.example/hook/%2e%2E/admin",
     "url: rendered URL leaves the target path"),
    ("https://api.example/hook/{{ x }}", "https://api.example/hook/a%2f..%2Fadmin",
     "url: rendered URL leaves the target path"),
    ("https://api.example/hook/{{ x }}", "https://api.example/hook/a\\..\\admin",
     "url: rendered URL leaves the target path"),
    ("https://api.example/hook{{ x }}", "https://api.example/hook/..", "url: rendered URL leaves the target path"),
    ("https://api.example/hook/.{{ x }}", "https://api.example/hook/..?a", "url: rendered URL leaves the target path"),
    ("https://api.example/hook/{{ x }}", "https://api.example/hook/a..b/.../c?next=../x#/../y", "ok"),
    ("https://api.example/a/../hook/{{ x }}", "https://api.example/a/../hook/7", "ok"),
    ("https://api.example?q={{ x }}", "https://api.example?q=../../admin", "ok"),
    ("https://{{ host }}/a", "https://anywhere.example/../b", "ok"),
    ("https://{{ host }}/a", "https://anywhere.example/a", "ok"),
    ("{{ url }}", "file:///etc/passwd", "url: rendered URL is not an http or https URL"),
    ("{{ url }}", "not a url", "url: rendered URL is not an http or https URL"),
    ("{{ url }}", "gopher://x/", "url: rendered URL is not an http or https URL"),
]


@pytest.mark.parametrize("template,url,expected", POST_URLS)
def test_post_url(probe, template, url, expected):
    result = subprocess.run([probe, "post-url", template, url], capture_output=True, text=True)
    assert result.returncode == 0
    assert result.stdout == expected + "\n"
