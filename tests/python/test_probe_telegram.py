"""The Telegram approval channel through kavo-probe, with a local stand-in for the Bot API:
what is sent for a gated step, and a press on the callback deciding it."""
import json
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402

GATED = """name: main
steps:
  - id: gate
    tool: execute_shell_command
    args: {command: "touch approved.txt"}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def project(tmp_path, api, port):
    (tmp_path / "pipelines").mkdir(parents=True)
    (tmp_path / "pipelines" / "main.yml").write_text(GATED)
    (tmp_path / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  require_approval: ['touch *']\n"
        "default_approval_channel: tg\napprovals:\n"
        f"  - type: telegram\n    name: tg\n    bot_token: '123:SECRETTOKEN'\n    chat_id: 42\n"
        f"    bind: '127.0.0.1:{port}'\n    secret_token: hush\n    api_base_url: '{api}'\n"
    )
    return tmp_path


def wait_for(predicate, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out")


def press(port, data, secret="hush"):
    body = json.dumps({"callback_query": {"data": data, "from": {"username": "ann"},
                                          "message": {"chat": {"id": 42}}}}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/telegram/callback", data=body,
                                     headers={"Content-Type": "application/json",
                                              "X-Telegram-Bot-Api-Secret-Token": secret})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status
    except urllib.error.HTTPError as error:
        return error.code


@pytest.mark.parametrize("action, approved", [("approve", True), ("deny", False)])
def test_a_press_decides_a_gated_step(probe, tmp_path, action, approved):
    with FakeLlmServer(tmp_path / "fake") as api:
        api.script({"status": 200, "body": {"ok": True}})
        port = free_port()
        root = project(tmp_path / "p", api.base_url.removesuffix("/v1"), port)
        child = subprocess.Popen([probe, "run", str(root), "main", "--approval", "project"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, cwd=root)
        sent = wait_for(lambda: api.requests())[0]
        assert sent["path"] == "/bot123:SECRETTOKEN/sendMessage"
        assert sent["headers"]["content-type"] == "application/json"
        body = json.loads(sent["body"])
        approval_id = body["reply_markup"]["inline_keyboard"][0][0]["callback_data"].split(":")[0]
        assert sent["body"] == json.dumps({
            "chat_id": 42,
            "reply_markup": {"inline_keyboard": [[
                {"callback_data": f"{approval_id}:approve", "text": "\u2705 Approve"},
                {"callback_data": f"{approval_id}:deny", "text": "\u274c Deny"}]]},
            "text": "Approval required\n\nShell command requires approval: touch approved.txt",
        }, separators=(",", ":"), ensure_ascii=False)
        assert press(port, f"{approval_id}:{action}", secret="wrong") == 401
        assert press(port, f"{approval_id}:{action}") == 200
        stdout, stderr = child.communicate(timeout=30)
        assert (root / "approved.txt").exists() == approved
        if not approved:
            assert "[rejected by human]" in stderr


def test_a_refused_send_is_reported_without_the_token(probe, tmp_path):
    with FakeLlmServer(tmp_path / "fake") as api:
        api.script({"status": 400, "body": {"ok": False}})
        port = free_port()
        root = project(tmp_path / "p", api.base_url.removesuffix("/v1"), port)
        out = subprocess.run([probe, "run", str(root), "main", "--approval", "project",
                              "--approval-timeout-ms", "1500"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd=root,
                             timeout=30)
        assert "SECRETTOKEN" not in out.stderr
        assert "kavo: telegram channel 'tg' could not send approval " in out.stderr
        assert ": HTTP 400\n" in out.stderr
