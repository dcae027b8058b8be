"""What a stopping process leaves of its outputs' backlog: once its outputs' grace ends it takes
no further delivery, so the events it never came to stay untaken and unrecorded. A `serve`
beside it delivers them; a process alone drops them. The receiver is slow, so a backlog builds."""
import subprocess
import sys

from conftest import BUILD_DIR
from test_cli_outputs_beside_serve import SAY, Receiver, env, kavo
from test_cli_serve_requests import GUARD, rows, serve, wait_until  # noqa: F401

KINDS = ["workflow_node_started", "workflow_node_completed", "pipeline_completed"]
WHAT = "'{{ event.stream_id }} {{ event.kind }} {{ event.node_id }}'"


def make_project(root, port, steps):
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text(f"""name: demo
policy:
  enabled: true
  allow: ['echo *']
outputs:
  - type: http_post
    name: notify
    url: "http://127.0.0.1:{port}/hook"
    on: {KINDS}
    body_template: {WHAT}
    retry: {{attempts: 1}}
  - type: file_append
    name: journal
    path: journal.log
    on: {KINDS}
    template: {WHAT}
  - type: stdout
    name: seen
    on: {KINDS}
    template: {WHAT}
""")
    (root / "tools" / "say.yml").write_text(SAY)
    chain = "".join(f"  - id: s{i}\n    tool: say\n    args: {{text: s{i}}}\n"
                    + (f"    depends_on: [s{i - 1}]\n" if i > 1 else "") for i in range(1, steps + 1))
    (root / "pipelines" / "chain.yml").write_text(f"name: chain\nsteps:\n{chain}")
    (root / "pipelines" / "other.yml").write_text(
        "name: other\nsteps:\n  - id: s\n    tool: say\n    args: {text: other}\n")
    return root


def triggers(root):
    """Every event of the outputs' kinds, as their template renders it."""
    marks = ",".join("?" * len(KINDS))
    return sorted(f"{stream} {kind} {node or ''}" for stream, kind, node in rows(
        root, f"SELECT stream_id, kind_tag, json_extract(data, '$.kind.data.node_id') FROM events "
              f"WHERE kind_tag IN ({marks})", *KINDS))


def taken(root, output):
    marks = ",".join("?" * len(KINDS))
    return rows(root, "SELECT COUNT(*) FROM delivery_claims WHERE output = ? AND event_id IN "
                      f"(SELECT event_id FROM events WHERE kind_tag IN ({marks}))",
                output, *KINDS)[0][0]


def outcomes(root, output):
    """How many deliveries of `output` were recorded made, and how many given up."""
    found = dict(rows(root, "SELECT kind_tag, COUNT(*) FROM events WHERE kind_tag LIKE "
                            "'outbound_%' AND json_extract(data, '$.kind.data.sink') = ? "
                            "GROUP BY kind_tag", output))
    return found.get("outbound_dispatched", 0), found.get("outbound_failed", 0)


def test_a_runs_backlog_at_the_end_of_its_grace_is_left_to_the_serve_beside_it(tmp_path, serve):
    receiver = Receiver(delay=0.4)
    try:
        root = make_project(tmp_path / "proj", receiver.port, steps=20)
        server = serve(root, "other", "--poll-interval-ms", "20")
        kavo(root, "run", "chain")
        expected = triggers(root)
        assert len(expected) == 41
        # The run's outputs took what they came to; the serve takes the rest.
        wait_until(lambda: taken(root, "notify") == len(expected), "every post taken")
        code, _, err = server.stop()
        assert code == 0, err
        # Posted once at most, each; and of the one delivery under way as the run's grace
        # ended, no more than that one was given up (its request may have been made).
        posted = receiver.bodies
        assert len(set(posted)) == len(posted), posted
        assert set(posted) <= set(expected)
        assert len(set(expected) - set(posted)) <= 1, sorted(set(expected) - set(posted))
        made, given_up = outcomes(root, "notify")
        assert given_up <= 1 and made >= len(expected) - 1 and made + given_up <= len(expected)
        appended = (root / "journal.log").read_text().splitlines()
        assert len(set(appended)) == len(appended) and set(appended) <= set(expected)
        assert len(set(expected) - set(appended)) <= 1
    finally:
        receiver.close()


def run_in_python(root):
    # Python's Runtime runs no outputs: its events reach them only through the serve.
    script = ("import sys\nfrom kavo import Runtime\n"
              "Runtime.for_project(sys.argv[1]).run_pipeline('chain', {})\n")
    done = subprocess.run([sys.executable, "-c", script, str(root)], capture_output=True,
                          text=True, timeout=GUARD,
                          env=dict(env(), PYTHONPATH=str(BUILD_DIR / "python")))
    assert done.returncode == 0, done.stderr


def test_a_serve_stopped_alone_records_nothing_for_the_events_it_never_came_to(tmp_path, serve):
    receiver = Receiver(held=True)
    try:
        root = make_project(tmp_path / "proj", receiver.port, steps=5)
        server = serve(root, "other", "--poll-interval-ms", "20")
        run_in_python(root)
        expected = triggers(root)
        # Its stdout output, listed last, has printed them all: the post has them queued.
        wait_until(lambda: all(f"{line}\n" in server.lines for line in expected),
                   "the serve handed every event")
        wait_until(lambda: receiver.bodies, "the first post under way")
        code, _, err = server.stop()
        assert code == 0, err
        # The post under way when the grace ended is given up; nothing else was taken.
        assert outcomes(root, "notify") == (0, 1)
        assert taken(root, "notify") == 1
        assert len(receiver.bodies) == 1
    finally:
        receiver.close()
