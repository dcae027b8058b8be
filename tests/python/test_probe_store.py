import json
import sqlite3
import subprocess


def run(probe, *args, stdin=None, cwd=None):
    return subprocess.run([probe, *args], capture_output=True, text=True, input=stdin, cwd=cwd)


def fresh_events(probe, stream, count):
    out = run(probe, "new", stream, str(count))
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_append_read_and_stats_show_column_sequences(probe, tmp_path):
    db = str(tmp_path / "events.db")
    out = run(probe, "append", db, stdin=fresh_events(probe, "run", 3) + fresh_events(probe, "Aux", 1))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "1\n2\n3\n1\n"

    out = run(probe, "read", db, "run", "2")
    events = [json.loads(line) for line in out.stdout.splitlines()]
    assert [e["sequence"] for e in events] == [2, 3]

    out = run(probe, "read-all", db, "1", "2")
    ids = [int(line.split(" ", 1)[0]) for line in out.stdout.splitlines()]
    assert ids == [2, 3]
    assert json.loads(out.stdout.splitlines()[0].split(" ", 1)[1])["sequence"] == 2

    out = run(probe, "stats", db)
    assert out.stdout.splitlines() == [
        '{"max_global_seq":4}',
        '{"stream":"Aux","count":1}',
        '{"stream":"run","count":3}',
        '{"head":"Aux"}',
        '{"head":"run"}',
    ]
    assert run(probe, "verify", db, "run").stdout == "3\n"
    assert run(probe, "last-seq", db, "run").stdout == "3\n"
    # An absent tag counts every event; an empty tag is a tag that matches nothing.
    assert run(probe, "count", db, "run").stdout == "3\n"
    assert run(probe, "count", db, "run", "").stdout == "0\n"
    assert run(probe, "count", db, "run", "workflow_completed").stdout == "3\n"


def test_verify_failure_prints_the_store_error_and_exits_1(probe, tmp_path):
    db = str(tmp_path / "events.db")
    run(probe, "append", db, stdin=fresh_events(probe, "s", 3))
    with sqlite3.connect(db) as conn:
        conn.execute("DELETE FROM events WHERE sequence = 3")
    out = run(probe, "verify", db, "s")
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == ("connection error: Stream truncated: tail is sequence 2 but head "
                          "records sequence 3 (missing 1 event(s))\n")


def test_backend_and_open(probe, tmp_path):
    cases = [
        ("-", 'Sqlite { path: "/root/.kavo/events.db" }\n', 0),
        ("sqlite:/x.db", 'Sqlite { path: "/x.db" }\n', 0),
        ("postgresql://me:se@cret@db/kavo", 'Postgres { url: "postgresql://db/kavo" }\n', 0),
        ("Sqlite", "unsupported store URL `Sqlite` in project.yml\n", 1),
    ]
    for setting, text, status in cases:
        out = run(probe, "backend", "/root", setting)
        assert out.returncode == status, setting
        assert (out.stdout if status == 0 else out.stderr) == text, setting

    assert run(probe, "open", "sqlite:ok.db", cwd=tmp_path).stdout == "ok\n"
    assert run(probe, "open", "sqlite:ok.db", "--async", cwd=tmp_path).stdout == "ok\n"
    out = run(probe, "open", "postgres://h/db", cwd=tmp_path)
    assert out.returncode == 1
    assert out.stderr == ("connection error: Postgres backend requires async open "
                          "\u2014 use open_store_async\n")
    out = run(probe, "open", "postgres://h/db", "--async", cwd=tmp_path)
    assert out.stderr == ("connection error: Postgres backend not compiled in "
                          "\u2014 rebuild with `--features postgres`\n")
    out = run(probe, "open", "sqlite:missing/x.db", cwd=tmp_path)
    assert out.stderr == "connection error: unable to open database file\n"
    assert not (tmp_path / "missing").exists()


def test_relative_names_that_sqlite_reads_specially_are_plain_files(probe, tmp_path):
    # A URI or the in-memory name must not replace the file the path names:
    # each is created in the current directory and keeps what was appended.
    for name in ["file:uri.db?mode=memory", ":memory:", "file:uri.db?vfs=nonexistent"]:
        out = run(probe, "append", name, stdin=fresh_events(probe, "s", 2), cwd=tmp_path)
        assert out.returncode == 0, (name, out.stderr)
        assert (tmp_path / name).is_file(), name
        assert run(probe, "count", name, "s", cwd=tmp_path).stdout == "2\n", name
    out = run(probe, "count", "", "s", cwd=tmp_path)
    assert (out.returncode, out.stderr) == (1, "connection error: unable to open database file\n")


def test_unanswered_lists_requests_without_a_reply(probe, tmp_path):
    db = str(tmp_path / "events.db")
    template = json.loads(fresh_events(probe, "s", 1))
    request = dict(template, correlation_id="11111111-1111-4111-8111-111111111111",
                   kind={"type": "ApprovalRequested",
                         "data": {"approval_id": "a", "stream_id": "s", "description": "d",
                                  "explanation": None, "channel": "terminal"}})
    answered = dict(request, id="22222222-2222-4222-8222-222222222222",
                    correlation_id="33333333-3333-4333-8333-333333333333")
    reply = dict(answered, id="44444444-4444-4444-8444-444444444444",
                 kind={"type": "ApprovalGranted",
                       "data": {"approval_id": "a", "stream_id": "s", "decided_by": "me",
                                "reason": None}})
    lines = "".join(json.dumps(e, separators=(",", ":")) + "\n" for e in (request, answered, reply))
    assert run(probe, "append", db, stdin=lines).returncode == 0
    out = run(probe, "unanswered", db, "approval_requested", "approval_granted")
    assert [json.loads(line)["id"] for line in out.stdout.splitlines()] == [request["id"]]
