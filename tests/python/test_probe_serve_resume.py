"""Serve-mode routing and fork-resume seen from outside: a request another
process appends is run on its own stream and recorded once by "kavo-serve";
a stop signal ends the serve process cleanly; a recorded run resumes from a
chosen step, and the dry run prints only the plan."""
import json
import signal
import subprocess
import time

from kavo import Event, EventStore

PROJECT = "name: demo\npolicy:\n  enabled: true\n  allow: [\"printf *\"]\n"
PIPELINE = """name: main
inputs: [{name: k}]
steps:
  - {id: a, tool: execute_shell_command, args: {command: "printf 'a:${inputs.k}'"}}
  - {id: b, tool: execute_shell_command, args: {command: "printf 'b after ${steps.a.output}'"}, depends_on: [a]}
"""


def make_project(tmp_path):
    (tmp_path / "pipelines").mkdir()
    (tmp_path / "project.yml").write_text(PROJECT)
    (tmp_path / "pipelines" / "main.yml").write_text(PIPELINE)
    return tmp_path


def wait_for_completion(store, stream, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for event in store.read_stream(stream, 0):
            if event.kind["type"] == "PipelineCompleted":
                return event
        time.sleep(0.05)
    raise AssertionError(f"no PipelineCompleted on {stream}")


def request(store, stream, pipeline):
    store.append(Event(stream, {"type": "PipelineRequested",
                                "data": {"pipeline": pipeline, "inputs": {"k": "v"}}}, "connector:test"))


def test_serve_runs_outside_requests_and_stops_on_signal(probe, tmp_path):
    root = make_project(tmp_path)
    serve = subprocess.Popen([probe, "serve", str(root), "--all", "--poll-interval-ms", "20"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert serve.stdout.readline() == "ready\n"
        store = EventStore(str(root / ".kavo" / "events.db"))
        request(store, "req-main", "main")
        request(store, "req-ghost", "ghost")
        done = wait_for_completion(store, "req-main")
        ghost = wait_for_completion(store, "req-ghost")
        serve.send_signal(signal.SIGTERM)
        out, err = serve.communicate(timeout=30)
    finally:
        serve.kill()
    assert serve.returncode == 0, err
    assert done.source == "kavo-serve"
    assert done.kind["data"] == {"pipeline": "main", "success": True,
                                 "final_output": "b after a:v", "error": None}
    assert ghost.kind["data"]["error"] == "pipeline 'ghost' not found"
    lines = out.splitlines()
    assert lines[-1] == "stopped 0 0"
    received = sorted(lines[:-1])
    assert [line.split(" (corr=")[0] for line in received] == [
        "  -> received PipelineRequested for 'ghost'", "  -> received PipelineRequested for 'main'"]
    assert received[1].endswith(", stream=req-main)")


def test_resume_forks_a_recorded_run_and_dry_run_only_plans(probe, tmp_path):
    root = make_project(tmp_path)
    ran = subprocess.run([probe, "run", str(root), "main", "-i", "k=v"], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    parent = json.loads(ran.stdout.splitlines()[-1])["stream_id"]
    store = EventStore(str(root / ".kavo" / "events.db"))
    before = len(store.read_all(0, 100000))

    dry = subprocess.run([probe, "resume", str(root), parent, "b", "--dry-run"],
                         capture_output=True, text=True)
    assert dry.returncode == 0, dry.stderr
    plan = json.loads(dry.stdout)
    assert list(plan) == ["pipeline", "parent_stream_id", "fork_at_step", "frozen_steps",
                          "reexecute_steps", "shadowed_tools", "inputs", "parent_correlation_id"]
    assert (plan["frozen_steps"], plan["reexecute_steps"], plan["inputs"]) == (["a"], ["b"], {"k": "v"})
    assert len(store.read_all(0, 100000)) == before

    resumed = subprocess.run([probe, "resume", str(root), parent, "b"], capture_output=True, text=True)
    assert resumed.returncode == 0, resumed.stderr
    outcome = json.loads(resumed.stdout)
    assert outcome["frozen_steps"] == ["a"]
    assert outcome["stream_id"] != parent
    assert outcome["result"]["final_output"] == "b after a:v"
    assert outcome["result"]["step_results"]["a"]["iterations"] == 0

    missing = subprocess.run([probe, "resume", str(root), parent, "zz"], capture_output=True, text=True)
    assert missing.returncode == 1
    assert missing.stderr == "fork step 'zz' not found in pipeline 'main'. Available: [a, b]\n"
