"""The Python store path against the C++ one, in one run and one temporary
folder, alternating rounds so that both see the same machine load.

  /usr/bin/python3 bench/python_store.py [ROUNDS]

Appends: `kavo-probe append` of 2 000 event lines into one file against
`EventStore.append(Event.from_json(line))` of the same lines into another
(the probe's time includes its process start and the open, as does the
Python side's). Reads: `read_stream` of those 2 000 events against
`kavo-probe read`. Hand-off: the median time from the start of a publish on
one Python thread to the return of `recv` on another, beside the median time
of the publish call alone (its append is most of it). The build folder is
$KAVO_BUILD_DIR or ./build.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

BUILD = Path(os.environ.get("KAVO_BUILD_DIR", Path(__file__).resolve().parents[1] / "build"))
sys.path.insert(0, str(BUILD / "python"))
PROBE = str(BUILD / "kavo-probe")

from kavo import Event, EventBus, EventStore  # noqa: E402

EVENTS = 2000


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def probe(*args, stdin=None):
    subprocess.run([PROBE, *args], input=stdin, stdout=subprocess.DEVNULL, check=True, text=True)


def append_round(folder, index, lines, text):
    cpp_db = str(folder / f"cpp-{index}.db")
    py_db = str(folder / f"py-{index}.db")
    cpp = timed(lambda: probe("append", cpp_db, stdin=text))

    def python_append():
        store = EventStore(py_db)
        for line in lines:
            store.append(Event.from_json(line))

    py = timed(python_append)
    cpp_read = timed(lambda: probe("read", py_db, "bench", "0"))
    store = EventStore(py_db)
    py_read = timed(lambda: store.read_stream("bench", 0))
    assert len(store.read_stream("bench", 0)) == EVENTS
    return py / cpp, py_read / cpp_read, cpp, py


def handoff_median(folder, count=500):
    bus = EventBus(EventStore(str(folder / "bus.db")))
    sub = bus.subscribe()
    starts, ends, published = [], [], []

    def receive():
        for _ in range(count):
            sub.recv(30)
            ends.append(time.perf_counter())

    receiver = threading.Thread(target=receive)
    receiver.start()
    kind = {"type": "WorkflowCompleted", "data": {"success": True}}
    for _ in range(count):
        event = Event("handoff", kind, "bench")
        starts.append(time.perf_counter())
        bus.publish(event)
        published.append(time.perf_counter() - starts[-1])
        while len(ends) < len(starts):  # one at a time, so each hand-off is measured alone
            time.sleep(0)
    receiver.join()
    return statistics.median(e - s for s, e in zip(starts, ends)), statistics.median(published)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        text = subprocess.run([PROBE, "new", "bench", str(EVENTS)], capture_output=True, text=True,
                              check=True).stdout
        lines = text.splitlines()
        results = [append_round(folder, i, lines, text) for i in range(rounds)]
        append_ratio = statistics.median(r[0] for r in results)
        read_ratio = statistics.median(r[1] for r in results)
        print(f"append {EVENTS}: python/probe ratio {append_ratio:.2f} "
              f"(median of {rounds}; probe {statistics.median(r[2] for r in results) * 1e3:.0f} ms, "
              f"python {statistics.median(r[3] for r in results) * 1e3:.0f} ms)")
        print(f"read_stream {EVENTS}: python/probe ratio {read_ratio:.2f}")
        handoff, publish = handoff_median(folder)
        print(f"publish->recv hand-off median: {handoff * 1e6:.0f} us "
              f"(of which the publish call itself, append included: {publish * 1e6:.0f} us)")


if __name__ == "__main__":
    main()
