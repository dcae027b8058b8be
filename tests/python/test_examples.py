"""The example projects as the README and docs/getting-started.md tell a user to run them, each
on a copy."""
import json
import os
import re
import shutil
import subprocess
import sys

from conftest import BUILD_DIR, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402

KAVO = str(BUILD_DIR / "kavo")
LLM_VARIABLES = ("OPENAI_BASE_URL", "OPENAI_MODEL", "OPENAI_API_KEY")


def copy_example(name, tmp_path):
    target = tmp_path / name
    shutil.copytree(SOURCE_DIR / "examples" / name, target,
                    ignore=shutil.ignore_patterns(".kavo", ".env"))
    return target


def run_kavo(args, env=None):
    full_env = {k: v for k, v in os.environ.items() if k not in LLM_VARIABLES}
    full_env.pop("KAVO_VENV_REEXEC", None)
    full_env.update(env or {})
    return subprocess.run([KAVO, *args], capture_output=True, text=True, env=full_env,
                          timeout=120)


def readme_first_run_command():
    readme = (SOURCE_DIR / "README.md").read_text()
    command = re.search(r"`scripts/build && (build/kavo run [^`]*)`", readme).group(1)
    return command.split()


def test_readme_first_command_runs_the_hello_example(tmp_path):
    words = readme_first_run_command()
    assert words[:3] == ["build/kavo", "run", "greet"]
    project = copy_example("hello", tmp_path)
    args = [str(project) if w == "examples/hello" else w for w in words[1:]]
    out = run_kavo(args)
    assert out.returncode == 0, out.stderr
    assert re.fullmatch(r"kavo run: stream pipeline-greet-[0-9a-f-]{36}\n", out.stderr)
    assert out.stdout.startswith("\nPipeline: greet\n")
    assert "    [comfort] skipped (when=false)\n" in out.stdout
    assert out.stdout.endswith(
        "---\nPipeline completed successfully.\n\nFinal output:\nGlad to hear it. Have a great day!\n")


def test_hello_example_takes_the_other_branch(tmp_path):
    project = copy_example("hello", tmp_path)
    out = run_kavo(["run", "greet", "-d", str(project), "-i", "mood=tired"])
    assert out.returncode == 0, out.stderr
    assert "    [cheer] skipped (when=false)\n" in out.stdout
    assert out.stdout.endswith("Final output:\nSorry to hear that. Tomorrow is another day.\n")


def test_agent_example_names_the_first_missing_variable(tmp_path):
    project = copy_example("agent", tmp_path)
    out = run_kavo(["run", "ask", "-d", str(project), "-i", "question=hi"],
                   env={"OPENAI_BASE_URL": "http://127.0.0.1:9/v1"})
    assert out.returncode == 1
    assert out.stderr.startswith("error: failed to load project: ")
    assert "`${env.OPENAI_MODEL}`" in out.stderr


def test_agent_example_asks_the_configured_endpoint(tmp_path):
    project = copy_example("agent", tmp_path)
    with FakeLlmServer(tmp_path / "fake") as server:
        out = run_kavo(["run", "ask", "-d", str(project), "-i", "question=What is an event log?"],
                       env={"OPENAI_BASE_URL": server.base_url, "OPENAI_MODEL": "model-x",
                            "OPENAI_API_KEY": "sk-test"})
        requests = server.requests()
    assert out.returncode == 0, out.stderr
    assert re.fullmatch(r"kavo run: stream pipeline-ask-[0-9a-f-]{36}\n", out.stderr)
    assert out.stdout.endswith("Final output:\necho: What is an event log?\n")
    request, = requests
    assert request["path"].endswith("/chat/completions")
    assert request["headers"]["authorization"] == "Bearer sk-test"
    assert json.loads(request["body"])["model"] == "model-x"
