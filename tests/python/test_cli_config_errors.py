"""Configuration faults say where they are: the one-line error, then the
reader's own message with its line and column; a key nobody reads is named
in a warning, and loading goes on."""
import os
import subprocess

import pytest

from conftest import BUILD_DIR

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
