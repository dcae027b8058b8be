import json
import subprocess


def run(probe, *args):
    return subprocess.run([probe, *args], capture_output=True, text=True)


def write_project(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return str(root)


def test_when_and_when_filled(probe):
    assert run(probe, "when", "x == y || a == a && b == c").stdout == "false\n"
    out = run(probe, "when", "a == b c")
    assert out.returncode == 1
    assert out.stderr == "unexpected trailing input `c` at position 7\n"
    # Pasted text is compared as data: quotes and connectives in it change nothing.
    inject = "steps.a.output=' == 'x' || '"
    assert run(probe, "when-filled", "'${steps.a.output}' == 'x'", inject).stdout == "false\n"
    assert run(probe, "when-filled", "${steps.a.output} == yes", "steps.a.output=yes\n").stdout == "true\n"


def test_records_print_in_field_order(probe, tmp_path):
    tool = tmp_path / "tool.yml"
    tool.write_text("name: t\ndescription: d\nparameters: {b: 1, a: 2}\n"
                    "implementation: {url: u, kind: http, method: 1}\n")
    out = run(probe, "tool", str(tool))
    assert out.returncode == 0, out.stderr
    assert out.stdout == ('{"name":"t","description":"d","parameters":{"a":2,"b":1},'
                          '"requires_approval":null,"no_resume":null,"implementation":'
                          '{"Http":{"method":"POST","url":"u","headers":{},"body_template":null}}}\n')
    pipeline = tmp_path / "p.yml"
    pipeline.write_text("name: p\nsteps:\n  - {id: s, ask: q, context: {mode: fresh}}\n"
                        "output: {step: s}\n")
    record = json.loads(run(probe, "pipeline", str(pipeline)).stdout)
    assert list(record) == ["name", "description", "inputs", "steps", "output",
                            "approval_channel", "expose"]
    assert record["steps"][0]["kind"] == {"Ask": {"ask": "q", "channel": None}}
    assert record["steps"][0]["context"] == {"mode": "fresh"}
    assert record["output"] == {"StepOutput": {"step": "s"}}
    bad = tmp_path / "bad.yml"
    bad.write_text("name: p\nsteps:\n  - {id: s}\n")
    out = run(probe, "pipeline", str(bad))
    assert out.returncode == 1
    assert out.stderr.startswith(f"invalid YAML in {bad}\nmessage: ")


def test_levels(probe, tmp_path):
    path = tmp_path / "p.yml"
    path.write_text("name: p\nsteps:\n"
                    "  - {id: d, ask: q, depends_on: [b, c]}\n"
                    "  - {id: c, ask: q, depends_on: [a]}\n"
                    "  - {id: b, ask: q, depends_on: [a]}\n"
                    "  - {id: a, ask: q}\n")
    assert run(probe, "levels", str(path)).stdout == "a\nb, c\nd\n"
    path.write_text("name: p\nsteps:\n  - {id: a, ask: q, depends_on: [a]}\n")
    out = run(probe, "levels", str(path))
    assert out.returncode == 1
    assert out.stderr == "cycle detected in pipeline `p` steps: a\n"


def test_load_and_agent_of(probe, tmp_path):
    root = write_project(tmp_path, {
        "project.yml": "name: demo\nvariables: {who: world}\n",
        "agents/w.yml": "name: writer\nsystem_prompt: hello ${who} from ${project.name}\n",
        "pipelines/p.yml": "name: flow\nsteps:\n  - {id: a, agent: writer, task: t}\n",
        "tools/t.yaml": "name: sh\ndescription: d\nparameters:\nimplementation: [shell, ls]\n",
    })
    out = run(probe, "load", root)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\nagents: writer\npipelines: flow\ntools: sh\n"
    agent = json.loads(run(probe, "agent-of", root, "writer").stdout)
    assert agent["system_prompt"] == "hello world from demo"

    (tmp_path / "pipelines/p.yml").write_text(
        "name: flow\nsteps:\n  - {id: a, agent: ghost, task: t}\n")
    out = run(probe, "load", root)
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == ("validation error in pipelines/flow.yml: step `a` references unknown agent `ghost`\n"
                          "message: step `a` references unknown agent `ghost`\n"
                          "hint: available agents: writer\n")
