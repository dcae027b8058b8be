"""Configuration faults say where they are: the one-line error, then the
reader's own message with its line and column; a key nobody reads is named
in a warning, and loading goes on."""
import json
import os
import subprocess

import pytest

from conftest import BUILD_DIR
from test_cli_mcp_serve import PING, serve

KAVO = str(BUILD_DIR / "kavo")

PIPELINE = """name: p
steps:
  - id: s1
    tool: execute_shell_command
    args: {command: "echo one"}
"""


def kavo(*args):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=120)


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text("name: demo\npolicy: {enabled: true, allow: ['echo *']}\n")
    (root / "pipelines" / "p.yml").write_text(PIPELINE)
    return root


@pytest.mark.parametrize("file, text, first, where", [
    ("project.yml", "name: demo\npolicy:\n  enabled: true\n   allow: [x]\n",
     "invalid YAML in {root}/project.yml", "line 4 column"),
    ("pipelines/p.yml", PIPELINE + "  - id: s2\n    tool: [\n",
     "invalid YAML in {root}/pipelines/p.yml", "line 8 column"),
    ("pipelines/p.yml", PIPELINE.replace("id: s1", "id: s1\n    depends_on: x"),
     "invalid YAML in {root}/pipelines/p.yml", "invalid type"),
])
def test_a_yaml_fault_names_its_line(project, file, text, first, where):
    (project / file).write_text(text)
    for args in (["run", "p"], ["resume", "x", "--from-step", "s1", "--dry-run"]):
        out = kavo(*args, "-d", project)
        assert out.returncode == 1
        head, detail = out.stderr.rstrip("\n").split("\n")
        assert head == "error: failed to load project: " + first.format(root=project)
        assert where in detail


@pytest.mark.parametrize("file, text, key", [
    ("project.yml", "name: demo\npolicy: {enabled: true, allow: ['echo *']}\npolicyy: {}\n",
     "policyy"),
    ("project.yml", "name: demo\npolicy: {enabled: true, allow: ['echo *'], alow: [x]}\n",
     "policy.alow"),
    ("pipelines/p.yml", PIPELINE.replace("    tool:", "    dependson: [x]\n    tool:"),
     "steps[0].dependson"),
])
def test_an_unknown_key_is_named_and_loading_goes_on(project, file, text, key):
    (project / file).write_text(text)
    out = kavo("run", "p", "-d", project)
    assert out.returncode == 0, out.stderr
    warning = f"warning: unknown key `{key}` in {project}/{file} (ignored)\n"
    assert out.stderr.startswith(warning)
    assert out.stderr.count("warning:") == 1


# A misspelt key of each kind of section entry, beside the keys that are the
# user's own (a header's name, a cron input's name) and the entry's `type`.
PLUGIN_SECTIONS = """connectors:
  - type: cron
    name: morning
    cron: "0 0 1 1 *"
    pipline: p
    inputs: {who: team, pipline: x}
outputs:
  - type: http_post
    name: hook
    url: "http://127.0.0.1/never"
    on: [McpServerConnected]
    headers: {X-Colour: red}
    retry: {max_attempts: 1}
  - type: file_append
    name: journal
    path: journal.log
    on: [PipelineCompleted]
    template: "{{ event.kind }}"
    colour: red
"""


def test_a_misspelt_key_of_a_connector_or_output_is_named_and_the_entry_still_loads(project):
    (project / "project.yml").write_text(
        "name: demo\npolicy: {enabled: true, allow: ['echo *']}\n" + PLUGIN_SECTIONS)
    out = kavo("run", "p", "-d", project)
    assert out.returncode == 0, out.stderr
    warnings = [line for line in out.stderr.splitlines() if line.startswith("warning:")]
    assert warnings == [f"warning: unknown key `{key}` in {project}/project.yml (ignored)"
                        for key in ("connectors[0].pipline", "outputs[0].retry.max_attempts",
                                    "outputs[1].colour")]
    assert (project / "journal.log").read_text() == "pipeline_completed\n"


AGENT = "name: helper\n"
TWO_TERMINALS = "approvals:\n  - {type: terminal, name: term}\n  - {type: terminal, name: desk}\n"
MODEL_WARNING = "warning: agent `helper` asks for model `own-model`; every agent uses `llm.model` (`base-model`)"
CHANNEL_WARNING = "warning: {asker} asks approval channel `termm`, which no `approvals:` entry defines (defined: {defined})"
ON_OUTPUT = "outputs:\n  - {{type: file_append, name: fa, path: out.log, template: x, on: [{on}]}}\n"
ON_WARNING = "warning: output `{output}` listens for `{written}` (`{normal}`), which is no event kind"
# Skipped, so that a channel nobody answers costs the run no wait.
ASK_STEP = '  - id: confirm\n    ask: "Ship it?"\n    depends_on: [s1]\n    when: "a == b"\n{channel}'
ASK_WARNING = ("warning: ask step `confirm` of pipeline `p` names channel `{channel}`, which no kavo "
               "command answers (`terminal` under `kavo run` and `kavo resume`, `mcp_reasoning` "
               "under `kavo mcp serve`)")


# Settings that load but cannot do what they say: an agent's own model (every
# agent step asks `llm.model`), an approval channel no process can run, an
# `ask:` step's channel that no command answers, and an output's `on:` name
# that no event kind matches.
@pytest.mark.parametrize("project_extra, agent_extra, pipeline_extra, dotenv, warnings", [
    ("llm: {provider: openai, model: base-model}\n", "model: own-model\n", "", "", [MODEL_WARNING]),
    ("llm: {provider: openai, model: base-model}\n", "model: base-model\n", "", "", []),
    ("llm: {provider: openai, model: base-model}\n", "", "", "", []),
    # Compared once `${env.…}` is filled, here from the project's .env.
    ("llm: {provider: openai, model: base-model}\n", "model: ${env.AGENT_MODEL}\n", "",
     "AGENT_MODEL=base-model\n", []),
    ("", "model: own-model\n", "", "",
     ["warning: agent `helper` asks for model `own-model`, which is not used: the project has no `llm:` section"]),
    (TWO_TERMINALS, "", "approval_channel: termm\n", "",
     [CHANNEL_WARNING.format(asker="pipeline `p`", defined="term, desk")]),
    (TWO_TERMINALS, "", "approval_channel: desk\n", "", []),
    (TWO_TERMINALS + "default_approval_channel: termm\n", "", "", "",
     [CHANNEL_WARNING.format(asker="`default_approval_channel`", defined="term, desk")]),
    ("", "", "approval_channel: termm\n", "",
     [CHANNEL_WARNING.format(asker="pipeline `p`", defined="none")]),
    # kavo's own channels: the terminal, and the client's under `mcp serve`.
    ("", "", "approval_channel: terminal\n", "", []),
    ("default_approval_channel: mcp_elicitation\n", "", "", "", []),
    # An entry without `name` is named by its type.
    ("approvals: [{type: terminal}]\ndefault_approval_channel: terminal\n", "",
     "approval_channel: termm\n", "", [CHANNEL_WARNING.format(asker="pipeline `p`", defined="terminal")]),
    # Only the terminal (`run`, `resume`) and the client (`mcp serve`) answer an
    # `ask:` step; an `approvals:` entry answers approvals alone.
    ("", "", ASK_STEP.format(channel="    channel: nosuch\n"), "", [ASK_WARNING.format(channel="nosuch")]),
    (TWO_TERMINALS, "", ASK_STEP.format(channel="    channel: desk\n"), "",
     [ASK_WARNING.format(channel="desk")]),
    ("", "", ASK_STEP.format(channel='    channel: "no\\e[2J"\n'), "",
     [ASK_WARNING.format(channel="no\ufffd[2J")]),
    *[("", "", ASK_STEP.format(channel=channel), "", [])
      for channel in ["    channel: terminal\n", "    channel: mcp_reasoning\n", ""]],
    # An output's `on:` name is normalised (PascalCase to snake_case unless it
    # holds an underscore) and must then be a kind tag, or it never matches.
    *[(ON_OUTPUT.format(on=on), "", "", "",
       [ON_WARNING.format(output="fa", written=on, normal=normal)] if normal else [])
      for on, normal in [("pipeline_complete", "pipeline_complete"),
                         ("PipelineComplete", "pipeline_complete"),
                         ("pipelinecompleted", "pipelinecompleted"),
                         ("PIPELINE_COMPLETED", "PIPELINE_COMPLETED"),
                         ("PipelineCompleted", None), ("pipeline_completed", None)]],
    # Named by its type without `name`; control characters never reach the terminal.
    ('outputs: [{type: stdout, template: x, on: ["Done\\e[2J"]}]\n', "", "", "",
     [ON_WARNING.format(output="stdout", written="Done\ufffd[2J", normal="done\ufffd[2_j")]),
])
def test_a_setting_that_cannot_work_is_warned_about_and_the_run_goes_on(
        project, project_extra, agent_extra, pipeline_extra, dotenv, warnings):
    (project / "project.yml").write_text(
        "name: demo\npolicy: {enabled: true, allow: ['echo *']}\n" + project_extra)
    (project / "agents").mkdir()
    (project / "agents" / "helper.yml").write_text(AGENT + agent_extra)
    (project / "pipelines" / "p.yml").write_text(PIPELINE + pipeline_extra)
    (project / ".env").write_text(dotenv)
    out = kavo("run", "p", "-d", project)
    assert out.returncode == 0, out.stderr
    assert [line for line in out.stderr.splitlines() if line.startswith("warning:")] == warnings


def test_an_output_listening_for_no_kind_still_writes_for_the_kinds_it_names(project):
    base = "name: demo\npolicy: {enabled: true, allow: ['echo *']}\n"
    (project / "project.yml").write_text(
        base + ON_OUTPUT.format(on="PipelineComplete, PipelineCompleted, PipelineComplete"))
    out = kavo("run", "p", "-d", project)
    assert out.returncode == 0, out.stderr
    assert [line for line in out.stderr.splitlines() if line.startswith("warning:")] == [
        ON_WARNING.format(output="fa", written="PipelineComplete", normal="pipeline_complete")]
    assert (project / "out.log").read_text() == "x\n"
    # An `on` that is no list of texts fails the output's build, which says so alone.
    for on in ("PipelineComplete", "[[PipelineComplete]]"):
        (project / "project.yml").write_text(
            base + ON_OUTPUT.replace("[{on}]", "{on}").format(on=on))
        out = kavo("run", "p", "-d", project)
        assert out.returncode == 1
        assert out.stderr.startswith("error: outputs: invalid config for 'fa' (type 'file_append'): on")
        assert "warning:" not in out.stderr


# A server that never answers, given one attempt of one second; one that
# refuses the handshake with a control character in its message, given the
# two attempts of an entry without `restart`, one second apart.
NEVER_ANSWERS = ["sh", "-c", "cat >/dev/null"]
REFUSES = ["/usr/bin/python3", "-c",
           "import json, sys\n"
           "for line in sys.stdin:\n"
           "    asked = json.loads(line)\n"
           "    print(json.dumps({'jsonrpc': '2.0', 'id': asked.get('id'),\n"
           "                      'error': {'code': -32000, 'message': 'no\\u001b[2J'}}), flush=True)\n"]


@pytest.mark.parametrize("command, extra, line, recorded", [
    (NEVER_ANSWERS, {"init_timeout_secs": 1, "restart": {"max_restarts": 0}},
     "kavo: MCP server 'files' not started after 1 attempt: init_timeout; its tools are not offered",
     "init_timeout"),
    (REFUSES, {},
     "kavo: MCP server 'files' not started after 2 attempts: init_failed: transport: rpc error -32000: "
     "no\ufffd[2J; its tools are not offered",
     "init_failed: transport: rpc error -32000: no\x1b[2J"),
])
def test_an_mcp_server_that_did_not_start_is_named_and_the_run_goes_on(
        project, command, extra, line, recorded):
    server = {"name": "files", "command": command, "allow": ["read"], **extra}
    with open(project / "project.yml", "a") as f:
        f.write("mcp_servers:\n  - " + json.dumps(server) + "\n")
    out = kavo("run", "p", "-d", project)
    assert out.returncode == 0, out.stderr
    assert line in out.stderr.splitlines()
    assert "---" in out.stdout
    # The record keeps the reason as the server gave it.
    system = kavo("events", "--raw", "-s", "system", "-d", project).stdout.splitlines()
    assert [json.loads(e)["kind"]["data"] for e in system] == [{"server": "files", "reason": recorded}]
    # Under `mcp serve` the line goes to standard error; the wire stays clean.
    proc = serve(project)
    proc.stdin.write(PING % 1)
    proc.stdin.flush()
    assert proc.stdout.readline() == b'{"jsonrpc":"2.0","id":1,"result":{}}\n'
    proc.stdin.close()
    assert proc.wait(timeout=60) == 0
    assert proc.stdout.read() == b""
    assert line in proc.stderr.read().decode().splitlines()
