"""kavo-probe glob, segments, policy, catalog, intention and judge: the tool
catalogue, the shell policy and the orchestrator seen from outside."""
import json
import subprocess

import pytest


def run(probe, *args):
    return subprocess.run([probe, *args], capture_output=True, text=True)


def make_project(tmp_path, extra=""):
    (tmp_path / "project.yml").write_text(
        "name: demo\n"
        "policy: {enabled: true, allow: ['ls *', 'echo *'], deny: ['rm -rf *']}\n"
        "contracts: {file_write: {allowed_dirs: [out]}}\n" + extra)
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "grep_tool.yml").write_text(
        "name: grep_tool\ndescription: search\nparameters: {type: object, b: 1, a: 2}\n"
        "requires_approval: true\n"
        "implementation: {kind: shell, command_template: 'echo ${args.q}', timeout_secs: 3}\n")
    return str(tmp_path)


def test_glob_and_segments(probe):
    assert run(probe, "glob", "*.env", "a/b.env").stdout == "^.*\\.env$ match\n"
    assert run(probe, "glob", "--ci", "LS *", "ls x").stdout == "(?i)^LS .*$ match\n"
    assert run(probe, "glob", "a.b", "axb").stdout == "^a\\.b$ no-match\n"
    assert run(probe, "glob", "?" * 100000, "x").stdout == "no matcher\n"
    out = run(probe, "segments", "echo \"$(id)\"; ls 'a;b' | cat >(wc -l)").stdout
    assert [json.loads(line) for line in out.splitlines()] == [
        'echo "$(id)"', "ls 'a;b'", "cat >(wc -l)", "wc -l", "id"]


def test_policy_and_load_errors(probe, tmp_path):
    project = make_project(tmp_path)
    cases = {
        "ls -la && echo ok": "Allow\n",
        "ls; curl x": "RequireApproval\n",
        "sudo rm -rf /": "Deny: Command matches deny rule: rm -rf *\n",
        "echo $(mkfs.ext4 /dev/sda)": "Deny: Blocked: Filesystem formatting\n",
        # Blanks to the rules, part of a word to bash.
        "echo x >&2\r": "RequireApproval\n",
        "echo x >&2\u00a0": "RequireApproval\n",
        # Spelled the way bash reads it, still the root.
        "/bin/rm -rf '//.'": "Deny: Blocked: Recursive deletion of root filesystem\n",
    }
    for command, expected in cases.items():
        assert run(probe, "policy", project, command).stdout == expected, command
    missing = run(probe, "policy", str(tmp_path / "nowhere"), "ls")
    assert missing.returncode == 1 and missing.stderr and not missing.stdout


def test_catalog_lists_maps_in_lookup_order(probe, tmp_path):
    lines = run(probe, "catalog", make_project(tmp_path)).stdout.splitlines()
    entries = [json.loads(line) for line in lines]
    assert [(e["map"], e["name"]) for e in entries] == [
        ("builtin", "execute_shell_command"), ("builtin", "read_file"),
        ("builtin", "spawn_sub_agent"), ("builtin", "write_file"), ("builtin", "write_memory"),
        ("declarative", "grep_tool")]
    assert lines[-1] == ('{"map":"declarative","name":"grep_tool","description":"search",'
                         '"parameters":{"a":2,"b":1,"type":"object"},'
                         '"requires_approval":true,"no_resume":false}')
    assert len(run(probe, "catalog").stdout.splitlines()) == 5


def test_intention(probe, tmp_path):
    project = make_project(tmp_path)
    out = run(probe, "intention", "--project", project, "grep_tool", '{"q":"it\'s $(id)"}').stdout
    assert out == ('execute_shell_command {"type":"ExecuteShellCommand","data":'
                   '{"command":"echo \'it\'\\\\\'\'s $(id)\'","timeout_secs":3}}\n')
    assert run(probe, "intention", "mcp__a__b", "not json").stdout == (
        'call_custom_tool {"type":"CallCustomTool","data":{"tool_name":"mcp__a__b",'
        '"arguments":"not json"}}\n')


def judge(probe, project, tool, args, *options):
    result = run(probe, "judge", project, tool, args, *options)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    events = [line.split(" ", 2) for line in lines[2:]]
    return lines[0], lines[1], events


@pytest.mark.parametrize("answer,decision,last", [
    ("grant", "Proceed", ["approval_granted", "approval_channel"]),
    ("deny", "Rejected", ["approval_denied", "approval_channel"]),
    ("flood-grant", "Proceed", ["approval_granted", "approval_channel"]),
    ("grant-other-stream", "Rejected", ["approval_denied", "orchestrator"]),
    ("grant-other-source", "Rejected", ["approval_denied", "orchestrator"]),
    ("grant-other-id", "Rejected", ["approval_denied", "orchestrator"]),
])
def test_judge_with_a_scripted_channel(probe, tmp_path, answer, decision, last):
    project = make_project(tmp_path)
    verdict, got, events = judge(probe, project, "execute_shell_command", '{"command":"cat x"}',
                                 "--channel", "ops", "--answer", answer, "--timeout-ms", "300",
                                 "--watch")
    assert verdict == "verdict: requires_approval: Shell command requires approval: cat x"
    assert got == f"decision: {decision}"
    assert [e[:2] for e in events[:3]] == [["intention_emitted", "orchestrator"],
                                           ["intention_evaluated", "orchestrator"],
                                           ["approval_requested", "orchestrator"]]
    request = json.loads(events[2][2])
    assert request["channel"] == "ops" and request["stream_id"] == "probe"
    assert events[-1][:2] == last
    if decision == "Rejected" and last[1] == "orchestrator":
        assert json.loads(events[-1][2])["reason"] == "timeout"
    else:
        answer_data = json.loads(events[-1][2])
        assert answer_data["approval_id"] == request["approval_id"]
        assert answer_data["decided_by"] == "scripted:ops"


def test_judge_without_a_channel_and_the_file_rules(probe, tmp_path):
    project = make_project(tmp_path)
    verdict, got, events = judge(probe, project, "grep_tool", '{"q":"x"}', "--stream", "s1")
    assert verdict == "verdict: requires_approval: tool 'grep_tool' is marked requires_approval: true"
    assert got == "decision: NoApprovalChannel"
    assert [e[0] for e in events] == ["intention_emitted", "intention_evaluated",
                                      "approval_requested", "approval_denied"]
    assert json.loads(events[2][2])["channel"] == "<none>"
    assert json.loads(events[3][2])["reason"] == "no_approval_channel"
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "escape").symlink_to("/tmp")
    verdict, got, _ = judge(probe, project, "write_file", '{"path":"out/a/x","content":"c"}')
    assert verdict == "verdict: approved"
    verdict, got, _ = judge(probe, project, "write_file", '{"path":"out/escape/x","content":"c"}')
    assert verdict == "verdict: requires_approval: File write outside allowed directories: out/escape/x"
    verdict, got, _ = judge(probe, project, "read_file", '{"path":"/proc/self/environ"}')
    assert verdict == "verdict: denied: File read denied (^/proc/.*/environ$): /proc/self/environ"
    assert got == "decision: Denied"
    verdict, got, _ = judge(probe, project, "spawn_sub_agent", '{"name":"a","task":"t"}')
    assert (verdict, got) == ("verdict: denied: Sub-agent spawn is not available", "decision: Denied")
