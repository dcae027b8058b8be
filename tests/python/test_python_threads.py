"""The interpreter lock and the bridge runtime: waits on the engine let other
Python threads run, and nothing starts a thread before the first operation
that needs the engine's runtime."""
import os
import subprocess
import threading
import time

from conftest import BUILD_DIR

from kavo import Event, EventBus, EventStore

COMPLETED = {"type": "WorkflowCompleted", "data": {"success": True}}


def counted_during(action):
    """How far a counting thread gets while `action` runs on this thread."""
    state = {"count": 0, "stop": False}

    def count():
        while not state["stop"]:
            state["count"] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = state["count"]
        action()
        return state["count"] - before
    finally:
        state["stop"] = True
        counter.join(30)


def test_other_threads_run_while_a_thread_waits_on_the_engine(tmp_path):
    store = EventStore(str(tmp_path / "events.db"))
    bus = EventBus(store)  # kept: a dropped bus would end the wait at once
    sub = bus.subscribe()
    started = time.monotonic()
    # Held for the whole call, the lock would let the counter take no step at all.
    assert counted_during(lambda: sub.recv(1.0)) > 1000
    assert time.monotonic() - started >= 0.9
    assert counted_during(lambda: [store.append(Event("s", COMPLETED, "py")) for _ in range(200)]) > 1000
    assert store.last_sequence("s") == 200


def test_threads_start_at_the_first_operation_on_the_engine(tmp_path):
    code = (
        "import os\n"
        "def tasks(): return len(os.listdir('/proc/self/task'))\n"
        "base = tasks()\n"
        "import kavo\n"
        "e = kavo.Event('s', {'type': 'WorkflowCompleted', 'data': {'success': True}}, 'py')\n"
        f"store = kavo.EventStore({str(tmp_path / 'events.db')!r})\n"
        "bus = kavo.EventBus(store)\n"
        "print(tasks() - base)\n"
        "store.count('s')\n"
        "print(tasks() - base)\n"
    )
    env = {**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")}
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    before, after = (int(line) for line in out.stdout.split())
    assert before == 0
    assert after >= os.cpu_count()
