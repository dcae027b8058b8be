"""`kavo serve` over time and beside another serve: each request is claimed by one run,
a stream's requests run one after another across processes, and requests that no run took
(recorded while no serve ran, or still waiting when it stopped) run at the next start,
except those the connectors of a command that runs no router recorded. The log is read back
with sqlite3."""
import json
import os
import subprocess
import time

from kavo import Event, EventStore
from test_cli_serve_requests import (KAVO, completions, copy_in_one_transaction, rows, serve,
                                     wait_until)

NAP = """name: nap
inputs: [{name: message}]
steps:
  - id: s
    tool: execute_shell_command
    args: {command: "sleep 0.2"}
"""


def make_project(root):
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text(
        "name: demo\npolicy:\n  enabled: true\n  allow: ['sleep *']\n")
    (root / "pipelines" / "nap.yml").write_text(NAP)
    (root / "pipelines" / "hold.yml").write_text(NAP.replace("nap", "hold").replace("0.2", "60"))
    (root / "pipelines" / "empty.yml").write_text(
        "name: empty\ninputs: [{name: message}]\nsteps: []\n")
    return root


def stage(path, requests):
    """A log of PipelineRequested events, (stream, pipeline) each, in order; their event ids."""
    staged = EventStore(str(path))
    ids = []
    for n, (stream, pipeline) in enumerate(requests):
        event = Event(stream, {"type": "PipelineRequested",
                               "data": {"pipeline": pipeline, "inputs": {"message": str(n)}}},
                      "test")
        staged.append(event)
        ids.append(str(event.id))
    return ids


def append_requests(tmp_path, root, requests, name="burst.db"):
    ids = stage(tmp_path / name, requests)
    copy_in_one_transaction(tmp_path / name, root / ".kavo" / "events.db")
    return ids


def starts(root):
    """The request each WorkflowStarted answers, in log order."""
    return [cause for (cause,) in rows(
        root, "SELECT causation_id FROM events WHERE kind_tag = 'workflow_started' ORDER BY id")]


def last_kind(root, stream):
    return rows(root, "SELECT kind_tag FROM events WHERE stream_id = ? ORDER BY sequence DESC "
                      "LIMIT 1", stream)[0][0]


def runs_of(root, stream):
    """The requests run on `stream`, in order, and how many runs opened while one was open
    (a run whose process was killed and that nothing closed since)."""
    ran, open_run, overlaps = [], False, 0
    for kind, cause in rows(root, "SELECT kind_tag, causation_id FROM events WHERE stream_id = ? "
                                  "ORDER BY sequence", stream):
        if kind == "workflow_started":
            overlaps += open_run
            open_run = True
            ran.append(cause)
        elif kind == "pipeline_completed":
            open_run = False
    return ran, overlaps


def runs_in_order(root, stream):
    """The requests run on `stream`, in order; fails when a run opens before the last closed."""
    ran, overlaps = runs_of(root, stream)
    assert overlaps == 0, f"a run opened while another ran on {stream}"
    return ran


def test_a_backlog_on_one_stream_holds_back_no_other_stream(tmp_path, serve):
    root = make_project(tmp_path / "p")
    server = serve(root, "hold", "empty", "--poll-interval-ms", "20")
    # More waiting runs of a minute on one stream than serve runs at once, then one
    # request of another stream.
    append_requests(tmp_path, root, [("busy", "hold")] * 80 + [("quiet", "empty")])
    wait_until(lambda: completions(root, "quiet"), "the other stream's run")
    assert len(starts(root)) == 2  # the first of the backlog, and the quiet one
    status, _, err = server.stop()
    assert (status, err) == (0, "")
    stopped = [data["error"] for _, data in completions(root, "busy")]
    assert stopped == ["serve stopped before the run finished"]


def test_requests_recorded_while_no_serve_ran_run_at_the_next_start(tmp_path, serve):
    root = make_project(tmp_path / "p")
    serve(root, "empty").kill()
    ids = append_requests(tmp_path, root, [("down-a", "empty"), ("down-b", "empty"),
                                           ("down-a", "empty"), ("down-a", "nap")])
    server = serve(root, "empty")
    wait_until(lambda: len(completions(root)) >= 3, "the three requests caught up")
    status, out, err = server.stop()
    assert (status, err) == (0, "")
    assert "  catching up 3 request(s) recorded before this start that no run has taken\n" in out
    assert sorted(starts(root)) == sorted(ids[:3])
    assert runs_in_order(root, "down-a") == [ids[0], ids[2]]
    # Nothing is left over: a further start has nothing to catch up.
    _, out, _ = serve(root, "empty").stop()
    assert "catching up" not in out and sorted(starts(root)) == sorted(ids[:3])


def test_a_backlog_cut_by_a_kill_runs_each_request_once_after_a_restart(tmp_path, serve):
    root = make_project(tmp_path / "p")
    server = serve(root, "nap", "--poll-interval-ms", "20")
    ids = append_requests(tmp_path, root, [("chat", "nap")] * 50)
    wait_until(lambda: len(completions(root)) >= 10, "ten runs")
    server.kill()
    served_before = len(completions(root))
    serve(root, "nap", "--poll-interval-ms", "20")
    wait_until(lambda: len(starts(root)) == 50 and last_kind(root, "chat") == "pipeline_completed",
               "the backlog")
    time.sleep(0.5)  # room for a request run twice to show up; none may
    ran, left_open = runs_of(root, "chat")
    assert ran == ids, "each request once, in order"
    # The run the kill cut off was closed at the restart, before the next one began.
    assert left_open == 0 and served_before >= 10
    assert len(completions(root, "chat")) == 50


def test_two_serves_share_a_burst_without_running_a_request_twice(tmp_path, serve):
    root = make_project(tmp_path / "p")
    first = serve(root, "empty", "--poll-interval-ms", "20")
    second = serve(root, "empty", "--poll-interval-ms", "20")
    burst = [(f"own-{n}", "empty") for n in range(200)] + [("shared", "empty")] * 200
    ids = append_requests(tmp_path, root, burst)
    wait_until(lambda: len(completions(root)) >= 400, "four hundred runs")
    for server in (first, second):
        status, _, err = server.stop()
        assert (status, err) == (0, "")
    assert sorted(starts(root)) == sorted(ids)
    assert len(completions(root)) == 400
    assert runs_in_order(root, "shared") == ids[200:]


def test_requests_waiting_at_ctrl_c_are_left_for_the_next_start(tmp_path, serve):
    root = make_project(tmp_path / "p")
    server = serve(root, "nap", "--poll-interval-ms", "20")
    ids = append_requests(tmp_path, root, [("queue", "nap")] * 20)
    wait_until(lambda: len(completions(root)) >= 2, "two runs")
    status, _, err = server.stop()
    assert (status, err) == (0, "")
    # Every request that started has its completion; the rest have neither.
    started = starts(root)
    assert len(completions(root)) == len(started) < 20
    assert started == ids[:len(started)]
    server = serve(root, "nap", "--poll-interval-ms", "20")
    wait_until(lambda: len(completions(root)) >= 20, "the rest")
    _, out, _ = server.stop()
    assert f"  catching up {20 - len(started)} request(s)" in out
    assert runs_in_order(root, "queue") == ids
    assert len(completions(root)) == 20


def test_a_killed_servers_run_is_closed_though_another_serve_refused_a_later_request(tmp_path,
                                                                                    serve):
    """The refusal of the stream's next request is that request's completion, not the dead
    run's: the next start closes the dead run, once."""
    root = make_project(tmp_path / "p")
    first = serve(root, "hold")
    append_requests(tmp_path, root, [("s", "hold")], "one.db")
    wait_until(lambda: starts(root), "the first request's run")
    other = serve(root, "--all")
    first.kill()
    EventStore(str(root / ".kavo" / "events.db")).append(Event("s", {
        "type": "PipelineRequested", "data": {"pipeline": "ghost", "inputs": {"message": "1"}}},
        "test"))
    wait_until(lambda: completions(root, "s"), "the refusal of the second request")
    other.stop()
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    for _ in range(2):
        done = subprocess.run([KAVO, "run", "empty", "-i", "message=x", "-d", str(root)],
                              capture_output=True, text=True, env=env, timeout=60)
        assert done.returncode == 0, done.stderr
    listed = subprocess.run([KAVO, "runs", "--raw", "-d", str(root)], capture_output=True,
                            text=True, env=env, timeout=60)
    runs = {run["run_id"]: (run["status"], run["error"])
            for run in map(json.loads, listed.stdout.splitlines())}
    ended = (f"the process running it (pid {first.process.pid}) ended before the run "
             "finished")
    assert (runs["s#1"], runs["s#2"]) == (("FAIL", ended), ("FAIL", "pipeline 'ghost' not found"))
    assert len(completions(root, "s")) == 2


def test_requests_a_connector_recorded_under_a_command_that_runs_no_router_are_not_run(
        tmp_path, serve):
    root = make_project(tmp_path / "p")
    (root / "pipelines" / "rest.yml").write_text(NAP.replace("nap", "rest").replace("0.2", "2.5"))
    (root / "inbox.txt").write_text("ada\ngrace\n")
    with open(root / "project.yml", "a") as project:
        project.write("connectors:\n"
                      "  - {type: file_read, name: inbox, path: inbox.txt, pipeline: nap}\n"
                      "  - {type: cron, name: ticker, cron: '* * * * * *', pipeline: empty,"
                      " inputs: {message: tick}}\n")
    # Under serve the connectors' requests run, as before.
    server = serve(root, "nap", "empty", "--poll-interval-ms", "20")
    wait_until(lambda: len(completions(root, "inbox")) >= 2, "both lines greeted")
    status, _, err = server.stop()
    assert (status, err) == (0, "")
    # A run and a resume start the connectors too: the file is read again, and the
    # clock ticks during the run.
    env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    for command in (["run", "rest"], ["resume", "inbox#2", "--from-step", "s"]):
        done = subprocess.run([KAVO, *command, "-d", str(root)], capture_output=True, text=True,
                              env=env, stdin=subprocess.DEVNULL, timeout=60)
        assert done.returncode == 0, done.stderr
    recorded = [event_id for (event_id,) in rows(
        root, "SELECT event_id FROM events WHERE kind_tag = 'pipeline_requested'")]
    ran_before = starts(root)
    assert len(requests_on(root, "inbox")) == 6 and requests_on(root, "ticker")
    # A tick the first serve recorded between its router's stop and its connectors' is
    # left for the next serve: the only requests it may catch up.
    left = {event_id for (event_id,) in rows(
        root, "SELECT event_id FROM events e WHERE kind_tag = 'pipeline_requested' AND "
              "stream_id IN ('inbox', 'ticker') AND NOT EXISTS "
              "(SELECT 1 FROM request_claims c WHERE c.request_id = e.event_id)")}
    # The next serve runs none of what they recorded, and says nothing of it.
    server = serve(root, "nap", "empty", "--poll-interval-ms", "20")
    wait_until(lambda: len(completions(root, "inbox")) >= 4, "the new serve's own two lines")
    time.sleep(0.5)  # room for a caught-up request to show up; none may
    status, out, err = server.stop()
    assert (status, err) == (0, "")
    caught_up = [line for line in out.splitlines() if "catching up" in line]
    assert caught_up == ([f"  catching up {len(left)} request(s) recorded before this start that "
                          "no run has taken"] if left else []), out
    assert not set(starts(root)[len(ran_before):]) & (set(recorded) - left)

    # The listing shows what will never run as not run, each under the run id it always had.
    listed = subprocess.run([KAVO, "runs", "--raw", "-l", "1000", "-d", str(root)],
                            capture_output=True, text=True, env=env, timeout=60)
    assert listed.returncode == 0, listed.stderr
    runs = {run["run_id"]: run for run in map(json.loads, listed.stdout.splitlines())}
    inbox = [(runs[f"inbox#{n}"]["status"], runs[f"inbox#{n}"]["error"]) for n in range(1, 9)]
    assert inbox == [("ok", None)] * 2 + [("not_run", NOT_RUN)] * 4 + [("ok", None)] * 2
    ticks = [run for run in runs.values() if run["stream_id"] == "ticker"]
    assert {run["status"] for run in ticks} <= {"ok", "not_run", "running"}
    assert "not_run" in {run["status"] for run in ticks}
    table = subprocess.run([KAVO, "runs", "-p", "nap", "-l", "1000", "-d", str(root)],
                           capture_output=True, text=True, env=env, timeout=60).stdout
    assert table.count("\u2013 not_run") == 4, table


NOT_RUN = ("recorded by a command that runs no router (`kavo run`, `kavo resume` or `kavo mcp "
           "serve`); only `kavo serve` runs connector requests")


def requests_on(root, stream):
    return rows(root, "SELECT event_id FROM events WHERE kind_tag = 'pipeline_requested' "
                      "AND stream_id = ?", stream)
