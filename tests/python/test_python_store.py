"""The Python EventStore class over real SQLite files: numbering, reads,
integer limits, errors with the store's own texts, and sharing a file with
kavo-probe (another process) and with other threads."""
import json
import pathlib
import sqlite3
import subprocess
import threading

import pytest

from kavo import Event, EventStore

COMPLETED = {"type": "WorkflowCompleted", "data": {"success": True}}


def event(stream="s"):
    return Event(stream, COMPLETED, "py")


def probe_append(probe, db, stream, count):
    made = subprocess.run([probe, "new", stream, str(count)], capture_output=True, text=True, check=True)
    out = subprocess.run([probe, "append", db], input=made.stdout, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return [json.loads(line)["id"] for line in made.stdout.splitlines()]


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "events.db")


def test_fresh_file_answers_empty(db):
    store = EventStore(db)
    assert (store.last_sequence("x"), store.count("x"), store.read_stream("x", 0),
            store.verify_chain("x"), store.read_all(0, 100)) == (0, 0, [], 0, [])
    assert repr(store) == "EventStore(sqlite)"


def test_appends_number_the_stream_and_leave_the_objects_alone(db):
    store = EventStore(db)
    given = [event("s"), event("other"), event("s"), event("s")]
    assert [store.append(e) for e in given] == [1, 1, 2, 3]
    assert [e.sequence for e in given] == [0, 0, 0, 0]

    stream = store.read_stream("s", 0)
    assert [(e.id, e.sequence) for e in stream] == [(given[i].id, n) for i, n in ((0, 1), (2, 2), (3, 3))]
    assert [e.id for e in store.read_stream(stream_id="s", from_seq=1)] == [e.id for e in stream]
    assert store.read_stream("s", 4) == []
    assert store.read_all(0, 0) == []
    assert [e.id for e in store.read_all(0, 2)] == [given[0].id, given[1].id]
    assert [e.id for e in store.read_all(from_global_seq=2, limit=100)] == [given[2].id, given[3].id]
    assert store.last_sequence("s") == 3
    assert (store.count("s"), store.count("s", None), store.count("s", kind_tag="workflow_completed"),
            store.count("s", ""), store.count("s", "pipeline_requested")) == (3, 3, 3, 0, 0)
    assert store.verify_chain("s") == 3


@pytest.mark.parametrize("call, exception, message", [
    (lambda s: s.read_all(-1, 1), OverflowError, None),
    (lambda s: s.read_all(0, 2**64), OverflowError, None),
    (lambda s: s.read_stream("s", -1), OverflowError, None),
    (lambda s: s.read_all(0, 2**63), RuntimeError, "^connection error: "),
    (lambda s: s.read_stream("s", 2**63), RuntimeError, "^connection error: "),
    (lambda s: s.read_all(0, 1.0), TypeError, "^argument 'limit': "),
    (lambda s: s.read_stream(b"s", 0), TypeError, "^argument 'stream_id': "),
    (lambda s: s.count("s", 3), TypeError, "^argument 'kind_tag': "),
    (lambda s: s.append({"id": "x"}), TypeError, "^argument 'event': "),
    (lambda s: s.append(), TypeError, None),
])
def test_argument_table(db, call, exception, message):
    store = EventStore(db)
    store.append(event())
    with pytest.raises(exception, match=message):
        call(store)
    # The object stays usable.
    assert store.read_all(0, 2**63 - 1)[0].sequence == 1


@pytest.mark.parametrize("path, exception", [
    ("{tmp}/missing/events.db", OSError),
    (pathlib.Path("events.db"), TypeError),
    (b"events.db", TypeError),
])
def test_constructor_refusals(tmp_path, path, exception):
    if isinstance(path, str):
        path = path.format(tmp=tmp_path)
    with pytest.raises(exception) as caught:
        EventStore(path)
    if exception is OSError:
        assert str(caught.value).startswith("connection error: ")
    assert not (tmp_path / "missing").exists()


def test_a_file_prefix_names_a_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store = EventStore("file:events.db?mode=ro")
    assert store.append(event()) == 1
    assert (tmp_path / "file:events.db?mode=ro").is_file()


def test_another_process_and_python_continue_one_chain(probe, db):
    written = probe_append(probe, db, "s", 3)
    store = EventStore(db)
    assert [e.id for e in store.read_stream("s", 0)] == written
    assert store.append(event("s")) == 4
    assert store.verify_chain("s") == 4
    verified = subprocess.run([probe, "verify", db, "s"], capture_output=True, text=True)
    assert (verified.returncode, verified.stdout) == (0, "4\n")
    assert probe_append(probe, db, "s", 1) and store.last_sequence("s") == 5


def test_a_changed_row_breaks_the_chain_and_the_object_still_answers(db):
    store = EventStore(db)
    for _ in range(3):
        store.append(event())
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE events SET data = replace(data, 'true', 'false') WHERE sequence = 2")
    with pytest.raises(RuntimeError, match=r"^connection error: Hash chain broken at event .*: hash mismatch"):
        store.verify_chain("s")
    assert store.count("s") == 3


def test_a_refused_insert_stores_nothing(db):
    store = EventStore(db)
    store.append(event())
    with sqlite3.connect(db) as conn:
        conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN "
                     "SELECT RAISE(ABORT, 'inserts refused'); END")
    with pytest.raises(RuntimeError, match="inserts refused"):
        store.append(event())
    assert (store.count("s"), store.last_sequence("s"), store.verify_chain("s")) == (1, 1, 1)


def test_four_threads_appending_to_one_stream(db):
    store = EventStore(db)
    results = [[] for _ in range(4)]

    def work(out):
        for _ in range(250):
            out.append(store.append(event("shared")))

    threads = [threading.Thread(target=work, args=(out,)) for out in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert sorted(n for out in results for n in out) == list(range(1, 1001))
    assert all(out == sorted(out) for out in results)
    assert store.verify_chain("shared") == 1000
