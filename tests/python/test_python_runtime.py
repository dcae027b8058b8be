"""The Python Runtime class and the run results: loading a project, running its pipelines
in-process (also from several threads), and the results as independent copies."""
import os
import subprocess
import sys
import threading

import pytest

from conftest import BUILD_DIR, SOURCE_DIR
from kavo import RunPipelineResult, Runtime, StepResult

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402
from test_cli_run import GATED_THEN_ASK  # noqa: E402
from test_cli_run_records_refused import marks, refuse, with_chain  # noqa: E402

GUARD = 60  # seconds: a hang guard, never a timing expectation

SAY = """name: say
description: print a line
parameters: {type: object, properties: {text: {type: string}}}
requires_approval: false
implementation: {kind: shell, command_template: 'echo ${args.text}'}
"""
PIPELINE_P = """name: p
inputs: [{name: topic}]
steps:
  - id: s1
    tool: say
    args: {text: "one ${inputs.topic}"}
  - id: s2
    tool: say
    depends_on: [s1]
    args: {text: "two ${steps.s1.output}"}
output: {step: s2}
"""


def make_project(root, pipelines=None):
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['echo *']\n")
    (root / "tools" / "say.yml").write_text(SAY)
    for name, text in (pipelines if pipelines is not None else {"p": PIPELINE_P}).items():
        (root / "pipelines" / f"{name}.yml").write_text(text)
    return root


@pytest.fixture
def project(tmp_path):
    return make_project(tmp_path / "proj")


def all_events(rt):
    return rt.store().read_all(0, 100000)


def requested_inputs(rt):
    return [e.kind["data"]["inputs"] for e in all_events(rt) if e.kind_tag == "pipeline_requested"]


@pytest.mark.parametrize("path, approval, error, message", [
    # No project is reported before the approval value is looked at.
    ("missing", "Terminal", RuntimeError, "no project.yml found in {missing}. Run `kavo init` first."),
    ("proj", "Terminal", ValueError,
     'unknown approval handler "Terminal" \u2014 expected "terminal" or "none"'),
    ("proj", "", ValueError, 'unknown approval handler "" \u2014 expected "terminal" or "none"'),
    ("broken", "terminal", RuntimeError, "failed to load project: "),
])
def test_for_project_errors_in_their_order(tmp_path, project, path, approval, error, message):
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "project.yml").write_text("name: [unclosed\n")
    target = str(tmp_path / path)
    with pytest.raises(error) as raised:
        Runtime.for_project(target, approval)
    assert str(raised.value).startswith(message.format(missing=target))


def test_for_project_takes_only_str(project):
    import pathlib
    with pytest.raises(TypeError, match="^argument 'path': "):
        Runtime.for_project(pathlib.Path(project))
    with pytest.raises(TypeError, match="^argument 'approval': "):
        Runtime.for_project(str(project), approval=None)
    with pytest.raises(TypeError, match="No constructor defined for Runtime"):
        Runtime()


def test_project_root_is_kept_as_given(project, monkeypatch):
    monkeypatch.chdir(project)
    rt = Runtime.for_project(".", approval="none")
    assert rt.project_root() == "."
    assert repr(rt) == 'Runtime(project_root=".", pipelines=1)'
    assert Runtime.for_project(str(project)).project_root() == str(project)


def test_pipelines_in_byte_order(tmp_path):
    named = {n: f"name: {n}\nsteps:\n  - id: s\n    tool: say\n    args: {{text: x}}\n"
             for n in ("b", "a", "B")}
    rt = Runtime.for_project(str(make_project(tmp_path / "three", named)))
    assert rt.pipelines() == ["B", "a", "b"]
    assert Runtime.for_project(str(make_project(tmp_path / "none", {}))).pipelines() == []


def test_run_pipeline_inputs(project):
    rt = Runtime.for_project(str(project))
    rt.run_pipeline("p")
    rt.run_pipeline("p", None)
    rt.run_pipeline("p", {})
    result = rt.run_pipeline(name="p", inputs={"topic": "x"})
    assert requested_inputs(rt) == [{}, {}, {}, {"topic": "x"}]
    assert result.final_output == "two one x"


@pytest.mark.parametrize("inputs", [{"topic": 1}, {1: "x"}, [("topic", "x")], "topic=x"])
def test_run_pipeline_rejects_other_inputs_before_publishing(project, inputs):
    rt = Runtime.for_project(str(project))
    with pytest.raises(TypeError, match="^argument 'inputs': "):
        rt.run_pipeline("p", inputs)
    assert all_events(rt) == []


def test_run_pipeline_errors(project):
    rt = Runtime.for_project(str(project))
    with pytest.raises(RuntimeError, match=r"^pipeline run failed: pipeline 'P' not found\. "
                                           r"Available: p$"):
        rt.run_pipeline("P")
    with pytest.raises(TypeError, match="^argument 'name': "):
        rt.run_pipeline(b"p")
    # The runtime stays usable after a failed run.
    assert rt.run_pipeline("p").success is True


def test_results_are_read_only_independent_copies(project):
    rt = Runtime.for_project(str(project))
    result = rt.run_pipeline("p", {"topic": "x"})
    assert isinstance(result, RunPipelineResult)
    assert (result.pipeline_name, result.success) == ("p", True)
    assert repr(result) == 'RunPipelineResult(pipeline="p", success=true, steps=2)'

    first, second = result.step_results(), result.step_results()
    assert first is not second and list(first) == list(second) == ["s1", "s2"]
    del first["s1"]
    assert list(result.step_results()) == ["s1", "s2"]

    step = result.step("s2")
    assert isinstance(step, StepResult) and step is not result.step("s2")
    assert (step.step_id, step.agent_name, step.output, step.iterations, step.success) == (
        "s2", "tool:say", "two one x", 1, True)
    assert repr(step) == 'StepResult(step_id="s2", success=true, iterations=1)'
    assert result.step("S2") is None and result.step("missing") is None
    with pytest.raises(TypeError, match="^argument 'step_id': "):
        result.step(2)
    for target, name in ((result, "success"), (result, "other"), (step, "output")):
        with pytest.raises(AttributeError):
            setattr(target, name, "x")
    for cls in (RunPipelineResult, StepResult):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()


def test_run_with_a_failed_step(tmp_path):
    with FakeLlmServer(tmp_path / "fake") as server:
        # One iteration spent on a tool call: the step ends without an answer and fails.
        server.script({"reply": {"tool_calls": [
            {"id": "c1", "name": "say", "arguments": {"text": "hm"}}]}})
        root = make_project(tmp_path / "g", {"g": (
            "name: g\nsteps:\n  - id: s1\n    tool: say\n    args: {text: first}\n"
            "  - id: think\n    agent: a\n    task: go\n    depends_on: [s1]\n")})
        (root / "agents").mkdir()
        (root / "agents" / "a.yml").write_text("name: a\nmax_iterations: 1\ntools: [say]\n")
        with open(root / "project.yml", "a") as f:
            f.write(f"llm: {{provider: openai, model: m, base_url: '{server.base_url}'}}\n")
        result = Runtime.for_project(str(root)).run_pipeline("g")
    assert repr(result) == 'RunPipelineResult(pipeline="g", success=false, steps=2)'
    assert repr(result.step("think")) == 'StepResult(step_id="think", success=false, iterations=1)'
    assert result.step("think").agent_name == "a"


def test_no_resolved_output_is_none(tmp_path):
    skipped_last = """name: s
steps:
  - id: a
    tool: say
    args: {text: x}
  - id: b
    tool: say
    depends_on: [a]
    when: "${steps.a.output} == y"
    args: {text: y}
"""
    rt = Runtime.for_project(str(make_project(tmp_path / "s", {"s": skipped_last})))
    result = rt.run_pipeline("s")
    assert result.success is True
    assert result.final_output is None
    assert list(result.step_results()) == ["a"]


def test_a_subscription_in_one_thread_sees_a_run_in_another(project):
    rt = Runtime.for_project(str(project))
    subscription = rt.bus().subscribe()
    seen = []

    def watch():
        for event in subscription:
            seen.append(event.kind_tag)
            if event.kind_tag == "pipeline_completed":
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    runner = threading.Thread(target=rt.run_pipeline, args=("p",))
    runner.start()
    runner.join(GUARD)
    watcher.join(GUARD)
    assert not watcher.is_alive()
    assert seen[:2] == ["pipeline_requested", "workflow_started"]
    assert seen[-1] == "pipeline_completed"


def test_concurrent_runs_on_one_runtime(project):
    rt = Runtime.for_project(str(project))
    results = {}

    def run(topic):
        results[topic] = rt.run_pipeline("p", {"topic": topic})

    threads = [threading.Thread(target=run, args=(str(i),)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(GUARD)
    assert {t: r.final_output for t, r in results.items()} == {
        str(i): f"two one {i}" for i in range(4)}
    streams = {e.stream_id for e in all_events(rt) if e.kind_tag == "pipeline_requested"}
    assert len(streams) == 4


def test_bus_and_store_outlive_the_runtime(project):
    rt = Runtime.for_project(str(project))
    bus, store = rt.bus(), rt.store()
    assert bus is not rt.bus()
    subscription = rt.bus().subscribe()
    rt.run_pipeline("p")
    del rt
    import gc
    gc.collect()
    from kavo import Event
    bus.publish(Event("after", {"type": "WorkflowCompleted", "data": {"success": True}}, "py"))
    assert store.last_sequence("after") == 1
    tags = []
    while (event := subscription.try_recv()) is not None:
        tags.append(event.kind_tag)
    assert tags[-1] == "workflow_completed" and "pipeline_completed" in tags


HOST = """import sys
from kavo import Runtime
rt = Runtime.for_project(sys.argv[1], sys.argv[2])
result = rt.run_pipeline("g", {})
print("RESULT", result.success, result.final_output)
"""


@pytest.mark.parametrize("approval, typed, approved, result", [
    # The terminal channels read the host's standard input, one line per prompt.
    ("terminal", "y\nblue\n", True, "RESULT True blue"),
    ("terminal", "n\n", False, "[rejected by human]"),
    # No approver: the ask step still prompts, the gated call is never asked.
    ("none", "", False, None),
])
def test_for_project_answers_prompts_on_standard_input(tmp_path, approval, typed, approved, result):
    import os
    import subprocess
    from conftest import BUILD_DIR
    root = make_project(tmp_path / "proj", {"g": GATED_THEN_ASK})
    (root / "project.yml").write_text("name: demo\npolicy:\n  enabled: true\n"
                                      "  allow: ['echo *', 'touch *']\n"
                                      "  require_approval: ['touch *']\n")
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"))
    host = subprocess.Popen(["/usr/bin/python3", "-c", HOST, str(root), approval],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=root, env=env)
    try:
        out, err = host.communicate(typed, timeout=GUARD if result else 5)
    except subprocess.TimeoutExpired:
        host.kill()
        out, err = host.communicate()
    assert (root / "approved.txt").exists() == approved
    if result is None:
        assert "--- approval required" not in out
    else:
        assert out.count("--- approval required") == 1, err
        assert result in out + err


FORKED_CHILD = """
import multiprocessing, sys
from kavo import Runtime

def child(path, answers):
    try:
        Runtime.for_project(path)
        answers.put("built")
    except RuntimeError as error:
        answers.put("RuntimeError: " + str(error))

Runtime.for_project(sys.argv[1])
fork = multiprocessing.get_context("fork")
answers = fork.Queue()
process = fork.Process(target=child, args=(sys.argv[1], answers))
process.start()
print(answers.get(timeout=60))
process.join(60)
print(process.pid)
"""


def test_a_process_forked_after_the_runtime_was_built_gets_an_error_not_a_hang(project, tmp_path):
    script = tmp_path / "forked.py"
    script.write_text(FORKED_CHILD)
    done = subprocess.run([sys.executable, str(script), str(project)], capture_output=True,
                          text=True, timeout=GUARD,
                          env={**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")})
    assert done.returncode == 0, done.stderr
    answer, child = done.stdout.splitlines()
    assert answer.startswith("RuntimeError: the kavo runtime was started in process ")
    assert answer.endswith(f" and cannot be used in process {child}, which was forked from it; "
                           "start child processes with multiprocessing's \"spawn\" or "
                           "\"forkserver\" method")


def test_a_run_whose_policy_record_is_lost_acts_no_more_and_records_its_end(tmp_path):
    """The log refuses the policy's record of the second step's verdict, and every later
    one, but takes the rest: the command judged does not run, no further step starts, and
    the run's later writes still record its end, failed with the loss."""
    root = with_chain(make_project(tmp_path / "proj", {}))
    rt = Runtime.for_project(str(root), approval="none")
    refuse(root, "intention_evaluated", after=1)

    with pytest.raises(RuntimeError) as failed:
        rt.run_pipeline("chain")

    assert marks(root) == ["s1"]
    run = [e for e in all_events(rt) if e.stream_id.startswith("pipeline-chain-")]
    stream = run[0].stream_id
    lost = f"could not record IntentionEvaluated on stream '{stream}': refused here"
    assert str(failed.value) == f"pipeline run failed: {lost}"
    assert [e.kind["data"]["node_id"] for e in run if e.kind_tag == "workflow_node_started"] == [
        "s1", "s2"]
    [refused] = [e.kind["data"] for e in run
                 if e.kind_tag == "tool_call_completed" and e.stream_id.endswith(":step:s2")]
    assert (refused["result"], refused["is_error"]) == ("refused here", True)
    [completed] = [e.kind["data"] for e in run if e.kind_tag == "pipeline_completed"]
    assert (completed["success"], completed["error"]) == (False, lost)


def test_a_run_behind_a_lock_never_released_fails_once_its_bound_is_spent(tmp_path, monkeypatch):
    """`run_pipeline` has no stop: behind a lock another connection never lets go of, it
    gives up once its writes have met refusals for its bound, rather than never return."""
    import sqlite3
    root = make_project(tmp_path / "proj", {"empty": "name: empty\nsteps: []\n"})
    monkeypatch.setenv("KAVO_BUSY_WRITE_BOUND_SECS", "1")
    monkeypatch.setenv("KAVO_STORE_BUSY_TIMEOUT_MS", "500")
    rt = Runtime.for_project(str(root), approval="none")
    lock = sqlite3.connect(root / ".kavo" / "events.db", timeout=GUARD, isolation_level=None)
    try:
        lock.execute("BEGIN IMMEDIATE")
        with pytest.raises(RuntimeError) as failed:
            rt.run_pipeline("empty")
    finally:
        lock.close()
    message = str(failed.value)
    assert message.startswith(
        "pipeline run failed: could not record the run's owner note on stream 'pipeline-empty-")
    assert message.endswith("': database is locked")
    assert not [e for e in all_events(rt) if e.stream_id.startswith("pipeline-empty-")]


# Runs `p` and prints how long the call took and its error; with a third argument,
# behind a lock that another connection takes first and never lets go of.
LOCKED_RUN = """
import json, sqlite3, sys, time
from kavo import Runtime

rt = Runtime.for_project(sys.argv[1], approval="none")
if len(sys.argv) > 2:
    lock = sqlite3.connect(sys.argv[1] + "/.kavo/events.db", isolation_level=None)
    lock.execute("BEGIN IMMEDIATE")
began = time.monotonic()
try:
    rt.run_pipeline("p")
    error = None
except RuntimeError as failed:
    error = str(failed)
print(json.dumps({"waited": time.monotonic() - began, "error": error}))
"""


@pytest.mark.parametrize("steps", [1, 10])
def test_a_run_behind_a_lock_never_released_waits_its_bound_in_all_and_runs_no_more(
        tmp_path, steps):
    """However many steps it has, a run nothing stops waits no longer than its bound and
    one busy timeout, and once it gives up no further command runs: each step would make
    a file. The run is a process of its own, so that a run waiting on ends by the test's
    own timeout."""
    import json
    bound, busy_timeout = 1, 0.5
    lines = ["name: p", "steps:"]
    for n in range(1, steps + 1):
        lines += [f"  - id: s{n}", "    tool: execute_shell_command",
                  f"    args: {{command: \"touch {tmp_path}/marker-{n}\"}}"]
        if n > 1:
            lines.append(f"    depends_on: [s{n - 1}]")
    root = make_project(tmp_path / "proj", {"p": "\n".join(lines) + "\n"})
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['touch *']\n")
    script = tmp_path / "locked.py"
    script.write_text(LOCKED_RUN)
    done = subprocess.run(
        [sys.executable, str(script), str(root), "locked"], capture_output=True, text=True,
        timeout=GUARD,
        env={**os.environ, "PYTHONPATH": str(BUILD_DIR / "python"),
             "KAVO_BUSY_WRITE_BOUND_SECS": str(bound),
             "KAVO_STORE_BUSY_TIMEOUT_MS": str(int(busy_timeout * 1000))})
    assert done.returncode == 0, done.stderr
    ran = json.loads(done.stdout.splitlines()[-1])
    assert ran["error"].startswith("pipeline run failed: could not record the run's owner note on "
                                   "stream 'pipeline-p-")
    assert ran["error"].endswith("': database is locked")
    assert not list(tmp_path.glob("marker-*"))
    # The bound and one busy timeout, with room for a loaded machine's own work.
    assert ran["waited"] < bound + busy_timeout + 5, ran


# A step whose Python tool takes the log's lock on another connection and never lets it
# go: the run's next write (the step's ToolCallCompleted) meets it mid-run.
LOCKING_TOOL = '''\
import sqlite3, sys
from kavo import tool

held = []

@tool
def take_the_lock():
    lock = sqlite3.connect(sys.argv[1] + "/.kavo/events.db", isolation_level=None)
    lock.execute("BEGIN IMMEDIATE")
    held.append(lock)
    return "locked"
'''


@pytest.mark.parametrize("bound, busy_timeout", [(5, 5), (1, 2)])
def test_a_run_locked_mid_run_ends_within_its_bound_and_one_busy_timeout(
        tmp_path, bound, busy_timeout):
    """The figure the docs give, measured as a user meets it: a 5 s bound, the store's own
    5 s busy timeout, and a lock taken in the middle of a step (by the step's own tool, so
    that where it is taken does not depend on timing) and never released. The run's waits
    (its writes, its completion's last try) add up to the bound and one busy timeout;
    nothing else of the process (its owner renewals, its checkpoint) holds the completion
    back by another busy timeout. A bound shorter than the busy timeout counts as one: the
    refused write waits out its whole busy timeout before the bound is looked at."""
    import json
    root = make_project(tmp_path / "proj", {"p": "name: p\nsteps:\n  - id: s\n"
                                                 "    tool: take_the_lock\n"})
    (root / "tools" / "locking.py").write_text(LOCKING_TOOL)
    script = tmp_path / "locked.py"
    script.write_text(LOCKED_RUN)
    env = {**os.environ, "PYTHONPATH": str(BUILD_DIR / "python"),
           "KAVO_BUSY_WRITE_BOUND_SECS": str(bound)}
    env.pop("KAVO_STORE_BUSY_TIMEOUT_MS", None)
    if busy_timeout != 5:
        env["KAVO_STORE_BUSY_TIMEOUT_MS"] = str(busy_timeout * 1000)
    done = subprocess.run([sys.executable, str(script), str(root)], capture_output=True,
                          text=True, timeout=GUARD * 2, cwd=root, env=env)
    assert done.returncode == 0, done.stderr
    ran = json.loads(done.stdout.splitlines()[-1])
    assert ran["error"].startswith("pipeline run failed: could not record ToolCallCompleted on "
                                   "stream 'pipeline-p-")
    assert ran["error"].endswith(":step:s': database is locked")
    # Room for a loaded machine's own work, well short of another busy timeout.
    assert ran["waited"] < max(bound, busy_timeout) + busy_timeout + 3, ran
    # The refused write and the completion's last try each wait a whole busy timeout.
    assert ran["waited"] >= 2 * busy_timeout - 0.2, ran
