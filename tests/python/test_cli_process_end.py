"""However the process running a pipeline ends, its commands end with it and the log
says how the run ended."""
import json
import os
import signal
import sqlite3
import subprocess
import time

import pytest

from test_cli_mcp_serve_end import BUSY_LOOPS, busy_loops, ends_by_stream, sleeps_running
from test_cli_mcp_tasks import poll, sleep_running
from test_cli_run import KAVO, MCP_PEER, NODE, kavo, needs_mcp_peers, processes_holding
from test_cli_serve import approval_rows, completion, request, serve  # noqa: F401

# Bounds that only fire on a hang.
GUARD = 60


def make_project(root, a, b):
    """A project whose `nap` step leaves `sleep A` in the background and waits on `sleep B`."""
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['sleep *', 'echo *', 'touch *']\n"
        "  require_approval: ['touch *']\n")
    (root / "pipelines" / "nap.yml").write_text(
        "name: nap\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
        f"    args: {{command: \"sleep {a} & sleep {b}; echo done\"}}\n")
    (root / "pipelines" / "quick.yml").write_text(
        "name: quick\nsteps:\n  - id: hi\n    tool: execute_shell_command\n"
        "    args: {command: \"echo hi\"}\n")
    (root / "pipelines" / "gate.yml").write_text(
        "name: gate\nsteps:\n  - id: g\n    tool: execute_shell_command\n"
        "    args: {command: \"touch approved.txt\"}\n")
    return root


def markers(tag):
    return f"300.{os.getpid()}{tag}1", f"301.{os.getpid()}{tag}2"


def env():
    return {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}


def runs_of(root, pipeline):
    out = kavo("runs", "--raw", "-d", root)
    assert out.returncode == 0, out.stderr
    return [run for run in map(json.loads, out.stdout.splitlines()) if run["pipeline"] == pipeline]


def shell_session_events(root):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        rows = conn.execute("SELECT kind_tag, data FROM events WHERE kind_tag LIKE 'shell_session_%' "
                            "ORDER BY id").fetchall()
    return [(tag, json.loads(data)["kind"]["data"].get("reason")) for tag, data in rows]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL])
def test_a_signalled_run_ends_its_commands_and_is_left_failed(tmp_path, sig):
    a, b = markers(int(sig))
    root = make_project(tmp_path / "p", a, b)
    run = subprocess.Popen([KAVO, "run", "nap", "-d", str(root)], start_new_session=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env())
    try:
        assert poll(lambda: sleep_running(a) and sleep_running(b))
        os.kill(run.pid, sig)
        run.communicate(timeout=GUARD)
    finally:
        if run.poll() is None:
            run.kill()
    # Ended by the signal it received, as a shell reports it.
    assert run.returncode == -sig
    assert poll(lambda: not sleep_running(a) and not sleep_running(b))

    # The next command in the project finds the run over, whoever recorded it.
    assert kavo("run", "quick", "-d", root).returncode == 0
    (nap,) = runs_of(root, "nap")
    assert nap["status"] == "FAIL"
    if sig == signal.SIGKILL:
        assert nap["error"] == f"the process running it (pid {run.pid}) ended before the run finished"
    else:
        assert nap["error"] == "run stopped before it finished"
        # The shutdown ran: the session the stop ended is on record.
        assert shell_session_events(root) == [("shell_session_started", None),
                                              ("shell_session_closed", "workflow_stopped"),
                                              ("shell_session_started", None),
                                              ("shell_session_closed", "workflow_end")]


def test_a_terminated_server_stops_its_runs_and_their_commands(tmp_path, serve):  # noqa: F811
    a, b = markers(70)
    root = make_project(tmp_path / "p", a, b)
    server = serve("nap", "--poll-interval-ms", "20", "-d", root)
    server.read_until(lambda line: line.startswith("  press Ctrl+C"))
    request(root, "nap", "outside-nap")
    assert poll(lambda: sleep_running(a) and sleep_running(b))
    server.process.send_signal(signal.SIGTERM)
    server.process.communicate(timeout=GUARD)
    assert server.process.returncode == -signal.SIGTERM
    assert poll(lambda: not sleep_running(a) and not sleep_running(b))
    data, _, _ = completion(root, "outside-nap")
    assert data["success"] is False and data["error"] == "serve stopped before the run finished"


# As many runs as a serve has under way at once.
RUNS_IN_FLIGHT = 64


def test_a_terminated_server_under_load_records_every_stop_before_a_kill(tmp_path):
    a, b = markers(75)
    root = make_project(tmp_path / "p", a, b)
    printed = tmp_path / "out"
    with open(printed, "wb") as out, busy_loops(BUSY_LOOPS):
        server = subprocess.Popen([KAVO, "serve", "--all", "--poll-interval-ms", "20", "-d",
                                   str(root)], stdout=out, stderr=subprocess.STDOUT, env=env())
        try:
            assert poll(lambda: b"press Ctrl+C" in printed.read_bytes(), GUARD)
            for n in range(RUNS_IN_FLIGHT):
                request(root, "nap", f"load-{n}")
            assert poll(lambda: sleeps_running(b) == RUNS_IN_FLIGHT, 4 * GUARD)
            # A service manager's stop: SIGTERM, and SIGKILL after a grace.
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=2)
            except subprocess.TimeoutExpired:
                server.kill()
            server.wait(timeout=GUARD)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait(timeout=GUARD)
    assert server.returncode in (-signal.SIGTERM, -signal.SIGKILL)
    ends = ends_by_stream(root)
    assert len(ends) == RUNS_IN_FLIGHT
    unstopped = [errors for errors in ends.values()
                 if errors != ["serve stopped before the run finished"]]
    assert not unstopped, f"{len(unstopped)} of {RUNS_IN_FLIGHT} runs not recorded stopped once"
    assert poll(lambda: sleeps_running(a) == 0 and sleeps_running(b) == 0, GUARD)


def test_a_killed_servers_pending_approval_is_expired_not_asked_again(tmp_path, serve):  # noqa: F811
    root = make_project(tmp_path / "p", *markers(80))
    first = serve("gate", "--poll-interval-ms", "20", "-d", root)
    first.read_until(lambda line: line.startswith("  press Ctrl+C"))
    request(root, "gate", "outside-gate")
    assert poll(lambda: [tag for tag, _ in approval_rows(root)] == ["approval_requested"])
    first.process.kill()
    first.process.communicate(timeout=GUARD)

    second = serve("gate", "--poll-interval-ms", "20", "-d", root)
    second.read_until(lambda line: line.startswith("  press Ctrl+C"))
    rows = approval_rows(root)
    assert [tag for tag, _ in rows] == ["approval_requested", "approval_denied"]
    denial = json.loads(rows[1][1])["kind"]["data"]
    assert (denial["decided_by"], denial["reason"]) == ("orchestrator", "requester_process_ended")
    code, out, err = second.interrupt()
    assert code == 0
    assert "approval required" not in out + err
    assert not (root / "approved.txt").exists()
    # The dead server's run is closed too.
    data, _, _ = completion(root, "outside-gate")
    assert data["success"] is False and "ended before the run finished" in data["error"]


@needs_mcp_peers
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_stopped_run_shuts_the_runtime_down_before_it_ends(tmp_path, sig):
    a, b = markers(90 + int(sig))
    root = make_project(tmp_path / "p", a, b)
    marker = f"marker-stop-{int(sig)}-{os.getpid()}"
    server = {"name": "peer", "command": [NODE, str(MCP_PEER), "--extra-tool", marker]}
    with open(root / "project.yml", "a") as f:
        f.write("mcp_servers:\n  - " + json.dumps(server) + "\n")
    run = subprocess.Popen([KAVO, "run", "nap", "-d", str(root)], start_new_session=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env())
    try:
        assert poll(lambda: sleep_running(b))
        os.kill(run.pid, sig)
        run.communicate(timeout=GUARD)
    finally:
        if run.poll() is None:
            run.kill()
    assert run.returncode == -sig
    # The MCP server was stopped and its stop recorded before the process ended.
    assert processes_holding(marker) == []
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        stops = [json.loads(data)["kind"]["data"] for (data,) in conn.execute(
            "SELECT data FROM events WHERE kind_tag = 'mcp_server_disconnected'")]
    assert stops == [{"reason": "shutdown", "server": "peer"}]


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM])
def test_a_signal_ignored_at_start_stays_ignored(tmp_path, sig):
    # As `nohup kavo serve … &` starts it: the hang-up of a closed terminal must not end it.
    root = make_project(tmp_path / "p", *markers(100 + int(sig)))
    server = subprocess.Popen([KAVO, "serve", "quick", "--poll-interval-ms", "20", "-d", str(root)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env(),
                              preexec_fn=lambda: signal.signal(sig, signal.SIG_IGN))
    try:
        while not server.stdout.readline().startswith("  press Ctrl+C"):
            assert server.poll() is None
        # An ignored signal is dropped as it is sent, so the request below comes after it.
        server.send_signal(sig)
        request(root, "quick", "after-signal")
        data, _, _ = completion(root, "after-signal")
        assert data["success"] is True
        assert server.poll() is None
        server.send_signal(signal.SIGINT)
        server.communicate(timeout=GUARD)
        assert server.returncode == 0
    finally:
        if server.poll() is None:
            server.kill()
            server.communicate()


def step_project(root, allow, *commands, timeout_secs=None):
    """A project whose `steps` pipeline runs each command as a step of its own, all at once."""
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: " + json.dumps(allow) + "\n")
    steps = []
    for i, command in enumerate(commands):
        args = {"command": command}
        if timeout_secs is not None:
            args["timeout_secs"] = timeout_secs
        steps.append(f"  - id: s{i}\n    tool: execute_shell_command\n    args: {json.dumps(args)}\n")
    (root / "pipelines" / "steps.yml").write_text("name: steps\nsteps:\n" + "".join(steps))
    return root


# Ways a command's process leaves the shell's group but keeps its session.
LEAVING_SHAPES = {"timeout": "timeout 1000 sleep {} & echo started",
                  # «set» waits for a person; a shell started with job control on
                  # moves its job to a group of its own the same way.
                  "job control": "bash -m -c 'sleep {} & echo started'"}


@pytest.mark.parametrize("shape", LEAVING_SHAPES)
@pytest.mark.parametrize("end", ["finished", "killed"])
def test_a_process_that_left_the_group_ends_with_the_run(tmp_path, shape, end):
    marker, holding = markers(200 + 10 * list(LEAVING_SHAPES).index(shape) + len(end))
    commands = [LEAVING_SHAPES[shape].format(marker)]
    if end == "killed":
        # The run is still under way when kavo is killed.
        commands.append(f"sleep {holding}")
    root = step_project(tmp_path / "p", ["timeout *", "sleep *", "echo *", "bash -m -c *"], *commands)
    run = subprocess.Popen([KAVO, "run", "steps", "-d", str(root)], start_new_session=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env())
    try:
        if end == "killed":
            assert poll(lambda: sleep_running(marker) and sleep_running(holding))
            run.kill()
        out, err = run.communicate(timeout=GUARD)
    finally:
        if run.poll() is None:
            run.kill()
    if end == "finished":
        assert run.returncode == 0, err
        assert "started" in out.decode()
    assert poll(lambda: not sleep_running(marker) and not sleep_running(holding))


def test_a_shell_that_exits_answers_at_once_though_its_job_holds_the_output(tmp_path):
    marker, _ = markers(60)
    root = step_project(tmp_path / "p", ["sleep *", "exit *"], f"sleep {marker} & exit 3",
                        timeout_secs=600)
    started = time.monotonic()
    out = kavo("run", "steps", "-d", root)
    # Far below the step's own timeout of ten minutes, and generous.
    assert time.monotonic() - started < 10
    assert out.returncode == 1
    assert "[tool error] exit code 3" in out.stderr
    assert poll(lambda: not sleep_running(marker))
    assert shell_session_events(root) == [("shell_session_started", None),
                                          ("shell_session_closed", "exited")]


def test_parallel_shell_steps_each_record_their_shells_end(tmp_path):
    root = tmp_path / "p"
    ready = [tmp_path / f"ready{i}" for i in range(4)]
    # Each step waits until all four run, so each has a shell of its own.
    wait_all = " && ".join(f"[ -e {path} ]" for path in ready)
    commands = [f"touch {path}; until {wait_all}; do sleep 0.05; done; echo {i}"
                for i, path in enumerate(ready)]
    step_project(root, ["*"], *commands)
    out = kavo("run", "steps", "-d", root)
    assert out.returncode == 0, out.stderr
    events = shell_session_events(root)
    assert events.count(("shell_session_started", None)) == 4
    closes = sorted(reason for tag, reason in events if tag == "shell_session_closed")
    assert closes == ["replaced", "replaced", "replaced", "workflow_end"]


@pytest.mark.parametrize("waits, kept", [("a", "/tmp"), ("b", "/var")])
def test_the_steps_after_a_level_go_on_in_the_shell_that_ended_last(tmp_path, waits, kept):
    root = tmp_path / "p"
    places = {"a": "/tmp", "b": "/var"}
    # Both steps run at once, each in a shell of its own, before either goes on.
    # The waiting step then ends once the other's result is in the log, which
    # comes after that one's shell went back to the run.
    ready = {step: tmp_path / f"ready-{step}" for step in places}
    both = " && ".join(f"[ -e {path} ]" for path in ready.values())
    other = "b" if waits == "a" else "a"
    wait = (f"until sqlite3 .kavo/events.db \"SELECT 1 FROM events WHERE kind_tag = "
            f"'tool_call_completed' AND stream_id LIKE '%:step:{other}'\" | grep -q 1; "
            "do sleep 0.05; done; ")
    steps = "".join(
        f"  - id: {step}\n    tool: execute_shell_command\n    args: "
        + json.dumps({"command": f"touch {ready[step]}; until {both}; do sleep 0.05; done; "
                      + (wait if step == waits else "") + f"cd {place}"}) + "\n"
        for step, place in places.items())
    steps += ("  - id: c\n    tool: execute_shell_command\n    depends_on: [a, b]\n"
              "    args: {command: pwd}\n")
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text("name: demo\npolicy:\n  enabled: true\n  allow: ['*']\n")
    (root / "pipelines" / "steps.yml").write_text(
        "name: steps\nsteps:\n" + steps + "output: {step: c}\n")
    out = kavo("run", "steps", "-d", root)
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith(f"\nFinal output:\n{kept}\n")
    assert shell_session_events(root) == [("shell_session_started", None)] * 2 + [
        ("shell_session_closed", "replaced"), ("shell_session_closed", "workflow_end")]


def completions_of(root, stream):
    """The PipelineCompleted records of `stream`, in log order: (source, success, error)."""
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        rows = conn.execute("SELECT source, data FROM events WHERE stream_id = ? "
                            "AND kind_tag = 'pipeline_completed' ORDER BY id", (stream,)).fetchall()
    return [(source, json.loads(data)["kind"]["data"]["success"],
             json.loads(data)["kind"]["data"]["error"]) for source, data in rows]


def test_a_killed_servers_run_after_a_finished_one_on_its_stream_is_closed_once(
        tmp_path, serve):  # noqa: F811
    a, b = markers(64)
    root = make_project(tmp_path / "p", a, b)
    first = serve("nap", "quick", "--poll-interval-ms", "20", "-d", root)
    first.read_until(lambda line: line.startswith("  press Ctrl+C"))
    request(root, "quick", "shared")
    assert poll(lambda: len(completions_of(root, "shared")) == 1, GUARD)
    request(root, "nap", "shared")
    assert poll(lambda: sleep_running(a) and sleep_running(b), GUARD)
    first.process.kill()
    first.process.communicate(timeout=GUARD)

    # The next start closes the dead run; the one after finds nothing left to close.
    second = serve("quick", "--poll-interval-ms", "20", "-d", root)
    second.read_until(lambda line: line.startswith("  press Ctrl+C"))
    assert second.interrupt()[0] == 0
    assert kavo("run", "quick", "-d", root).returncode == 0
    assert completions_of(root, "shared") == [
        ("kavo-serve", True, None),
        ("engine", False,
         f"the process running it (pid {first.process.pid}) ended before the run finished")]


def unshare_works():
    try:
        return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                              capture_output=True, timeout=GUARD).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def kill_sleep(seconds):
    """Ends the `sleep SECONDS` processes, wherever they run."""
    wanted = f"sleep\0{seconds}\0".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read() == wanted:
                    os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


@pytest.mark.skipif(not unshare_works(), reason="needs `unshare --pid` (root)")
def test_a_live_run_in_another_pid_namespace_is_left_to_finish(tmp_path):
    a, b = markers(61)
    root = make_project(tmp_path / "p", a, b)
    # Another pid namespace, as a container sharing the project folder has.
    run = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", KAVO, "run", "nap",
                            "-d", str(root)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env())
    try:
        assert poll(lambda: sleep_running(a) and sleep_running(b), GUARD)
        # A start in this namespace cannot see that run's process: it leaves the run alone.
        assert kavo("run", "quick", "-d", root).returncode == 0
        (nap,) = runs_of(root, "nap")
        assert nap["status"] == "running"
        # The run goes on and closes itself, once.
        kill_sleep(b)
        run.communicate(timeout=GUARD)
    finally:
        kill_sleep(a)
        if run.poll() is None:
            run.kill()
    assert run.returncode == 0
    (nap,) = runs_of(root, "nap")
    assert nap["status"] == "ok"
    assert completions_of(root, nap["stream_id"]) == [("engine", True, None)]


CLOSED_OUTPUT = "closed output"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, CLOSED_OUTPUT])
def test_a_signalled_mcp_server_records_each_of_its_runs_stopped(tmp_path, sig):
    """A stop signal, or a client that closed the server's output while its input
    stays open, stops every run; nothing would read what they produce."""
    from test_cli_mcp_serve import make_project as mcp_project
    task_sleep, call_sleep = markers(62 + (int(sig) if sig != CLOSED_OUTPUT else 40))
    nap = "inputs: [{{name: msg}}]\nsteps:\n  - id: nap\n    tool: execute_shell_command\n" \
          "    args: {{command: \"sleep {}\"}}\nexpose: {{mcp: {{}}}}\n"
    root = mcp_project(tmp_path / "p", {"task_nap": nap.format(task_sleep),
                                        "call_nap": nap.format(call_sleep)})
    server = subprocess.Popen([KAVO, "mcp", "serve", "-d", str(root)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
    try:
        calls = [{"name": "task_nap", "arguments": {"msg": "m"},
                  "_meta": {"modelcontextprotocol.io/task": {"taskId": "t1"}}},
                 {"name": "call_nap", "arguments": {"msg": "m"}}]
        for id, params in enumerate(calls, 1):
            server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": id, "method": "tools/call",
                                           "params": params}).encode() + b"\n")
        server.stdin.flush()
        assert poll(lambda: sleep_running(task_sleep) and sleep_running(call_sleep), GUARD)
        if sig == CLOSED_OUTPUT:
            server.stdout.close()
            server.wait(timeout=GUARD)
            last = server.stderr.read().decode().splitlines()[-1]
        else:
            server.send_signal(sig)
            server.communicate(timeout=GUARD)
    finally:
        if server.poll() is None:
            server.kill()
    if sig == CLOSED_OUTPUT:
        assert (server.returncode, last) == (1, "error: mcp serve: write error: Broken pipe")
    else:
        assert server.returncode == -sig
    assert poll(lambda: not sleep_running(task_sleep) and not sleep_running(call_sleep))
    # Each run says it was stopped; a later start has nothing left to close.
    assert kavo("run", "echo", "-d", root, "-i", "msg=x").returncode == 0
    for pipeline in ("task_nap", "call_nap"):
        (run,) = runs_of(root, pipeline)
        assert (run["status"], run["error"]) == ("FAIL", "run stopped before it finished")
        assert len(completions_of(root, run["stream_id"])) == 1
