"""`kavo mcp probe` as a user runs it, against a small MCP server from the SDK in tests/mcp."""
import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

KAVO = str(BUILD_DIR / "kavo")
PEER = str(SOURCE_DIR / "tests" / "mcp" / "probe_server.mjs")
NODE = shutil.which("node")

pytestmark = pytest.mark.skipif(
    NODE is None or not (SOURCE_DIR / "tests" / "mcp" / "node_modules").exists(),
    reason="the MCP test peers are not installed (scripts/setup installs them)")


def probe(*args, env=None):
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run([KAVO, "mcp", "probe", *args], capture_output=True, text=True,
                          env=full_env, timeout=60)


def peers_alive(marker):
    """Processes still running whose command line holds `marker`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def peers_gone(marker):
    """The peers still running once those sent SIGKILL have had their turn to die: a killed
    process ends only when the kernel next runs it, which on a busy machine may come after
    kavo has exited. Whatever still runs after the hang guard."""
    deadline = time.monotonic() + 60
    while (alive := peers_alive(marker)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return alive


def test_lists_the_tools_with_their_first_description_lines(tmp_path):
    out = probe("peer", "--", NODE, PEER, "--tag", str(tmp_path))
    assert (out.returncode, out.stderr) == (0, (
        f'probe: spawning peer via ["{NODE}", "{PEER}", "--tag", "{tmp_path}"]\n'
        "probe: handshake ok\n"))
    assert out.stdout == (
        "server 'peer' advertises 6 tool(s):\n"
        "  - plain \u2014 Says hello\n"
        "  - leading_lf \u2014 \n"
        "  - crlf \u2014 first\n"
        "  - blank \u2014 \n"
        "  - nodesc \u2014 \n"
        "  - ctrl \u2014 bell\ufffd and \ufffd[31mred\n")
    assert peers_gone(str(tmp_path)) == []


def test_a_server_without_tools(tmp_path):
    out = probe("empty", "--", NODE, PEER, "--no-tools")
    assert (out.returncode, out.stdout) == (0, "server 'empty' advertises 0 tool(s):\n")


@pytest.mark.parametrize("entries, expected", [
    (["A=1", "A=2"], {"A": "2"}),
    (["A="], {"A": ""}),
    (["A=b=c"], {"A": "b=c"}),
    ([], {}),
])
def test_the_child_sees_only_the_given_environment_and_path(tmp_path, entries, expected):
    env_file = tmp_path / "env.json"
    args = [a for e in entries for a in ("--env", e)]
    out = probe("peer", *args, "--", NODE, PEER, "--dump-env", str(env_file),
                env={"HOME": "/root", "SECRET_TOKEN": "x"})
    assert out.returncode == 0, out.stderr
    seen = json.loads(env_file.read_text())
    seen.pop("PATH")
    assert seen == expected


@pytest.mark.parametrize("args, error", [
    (["peer"], "missing command (usage: kavo mcp probe <name> -- <cmd> [args...])"),
    (["peer", "--env", "=x", "--", "true"], "--env key is empty in '=x'"),
    (["peer", "--env", "A", "--", "true"], "--env expects KEY=VALUE, got 'A'"),
    (["peer", "--env", "A=1", "--env", "B", "--env", "=y", "--", "true"],
     "--env expects KEY=VALUE, got 'B'"),
])
def test_argument_errors_start_nothing(args, error):
    out = probe(*args)
    assert (out.returncode, out.stdout, out.stderr) == (1, "", f"error: {error}\n")


def test_silent_server_times_out_and_is_gone(tmp_path):
    out = probe("quiet", "--init-timeout-secs", "1", "--", NODE, PEER, "--silent",
                "--tag", str(tmp_path))
    assert out.returncode == 1
    assert out.stderr.splitlines()[-1].startswith("error: connect failed: ")
    assert "probe: handshake ok" not in out.stderr
    assert peers_gone(str(tmp_path)) == []


def test_failing_listing_leaves_no_server(tmp_path):
    out = probe("bad", "--", NODE, PEER, "--fail-list", "--tag", str(tmp_path))
    assert out.returncode == 1
    assert out.stderr.startswith("probe: spawning bad via ")
    assert "probe: handshake ok\n" in out.stderr
    assert out.stderr.splitlines()[-1].startswith("error: tools/list failed: ")
    assert out.stdout == ""
    assert peers_gone(str(tmp_path)) == []


def test_missing_program():
    out = probe("ghost", "--", "/no/such/program")
    assert out.returncode == 1
    assert out.stderr.splitlines()[-1].startswith("error: connect failed: ")
