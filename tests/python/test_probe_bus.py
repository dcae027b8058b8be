"""The store watcher seen from outside: a second process's appends reach a
watching process's subscriber exactly once each, in order; rows that existed
before the watcher started do not; and events a process publishes itself are
received once even with its watcher reading them back."""
import json
import subprocess
import time


def run(probe, *args, stdin=None):
    return subprocess.run([probe, *args], capture_output=True, text=True, input=stdin)


def append_events(probe, db, stream, count):
    made = run(probe, "new", stream, str(count))
    assert made.returncode == 0, made.stderr
    appended = run(probe, "append", str(db), stdin=made.stdout)
    assert appended.returncode == 0, appended.stderr
    return [json.loads(line)["id"] for line in made.stdout.splitlines()]


def test_watch_delivers_another_processes_appends_once_each_in_order(probe, tmp_path):
    db = tmp_path / "events.db"
    history = append_events(probe, db, "history", 3)
    # A generous window: the appends below start two processes each and commit
    # one by one, and a loaded machine (sanitizer builds alongside) makes every
    # step slow; the window is all the time they get.
    watcher = subprocess.Popen([probe, "watch", str(db), "12000"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        started = watcher.stderr.readline()
        assert started == "started 3\n"
        first = append_events(probe, db, "s", 40)
        time.sleep(0.3)
        second = append_events(probe, db, "t", 2)
        out, err = watcher.communicate(timeout=30)
    finally:
        watcher.kill()
    assert watcher.returncode == 0, err
    lines = out.splitlines()
    expected = [f"{id} workflow_completed {n + 1}" for n, id in enumerate(first)]
    expected += [f"{id} workflow_completed {n + 1}" for n, id in enumerate(second)]
    assert lines == expected
    assert not set(history) & {line.split()[0] for line in lines}


def test_self_publish_receives_each_event_once(probe, tmp_path):
    out = run(probe, "self-publish", str(tmp_path / "events.db"), "200")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "received 200\n"


def test_watch_and_self_publish_refuse_bad_arguments(probe, tmp_path):
    for args in (["watch", "x"], ["watch", "x", "soon"], ["self-publish", "x", "-1"]):
        out = run(probe, *args)
        assert out.returncode == 2, args
        assert out.stderr.startswith("usage: kavo-probe ")
    missing = run(probe, "watch", str(tmp_path / "no" / "such" / "events.db"), "10")
    assert missing.returncode == 1
    assert missing.stderr.startswith("connection error: ")
