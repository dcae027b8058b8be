"""Many shell steps reaching their time limit at once under `kavo mcp serve`.

  /usr/bin/python3 bench/mcp_timeouts.py bench   [--kavo K ...] [--rounds R] [--timeout S]
  /usr/bin/python3 bench/mcp_timeouts.py try     [--kavo K] [--timeout S] [--busy N]
  /usr/bin/python3 bench/mcp_timeouts.py table   [--kavo K] [--tries N] [--out FILE]

One server, one temporary project, one SQLite log. LONG runs are started at
once (half as `tools/call`, half as tasks) of a step `sleep 60.x` with
`timeout_secs: S`; once all of their commands run, SHORT calls of `sleep 1.x`
follow. The log is polled read-only every 20 ms (its highest row id and its
`pipeline_completed` rows); the server's children are polled every 10 ms, so
a process the timeouts start is counted once it lives that long (the count
is a lower bound).

bench: the time from the first long command's start until all LONG results
are committed, for commands that reach their limit (`sleep 60.x`,
`timeout_secs: S`) against the natural limit, commands of the same count that
end on their own after S seconds (`sleep S`, `timeout_secs: 900`): same
server build, same run, rounds alternating. With several --kavo builds each
is measured in turn (before and after a change). Without busy loops unless
--busy is given.

try: one try of the loaded shape: BUSY busy loops, LONG runs timing out,
SHORT calls once all run. Reported: the longest pause in commits while runs
are unrecorded, counted from the moment the first long command reaches its
limit; the same counted only while a long run is overdue (its command seen
running more than its limit, the 5 s grace and 1 s ago, and fewer long runs
recorded than are that late: starts spread over seconds leave stretches where
no command has reached its limit and nothing is due); the time from all LONG
running until every run is recorded; the processes the server started once the first limit passed. Then the stop:
the same shape again with SIGTERM 1 s after the first limit passed, and once
more with `timeout_secs: 900` (no timeouts) and SIGTERM at the same moment;
for each the time from SIGTERM until every run is recorded.

table: TRIES tries, one line each (JSON with --out, appended as they end,
so a cut-short table keeps what finished), and the summary against the
bounds: no pause of 4 s (plain, and while a run is overdue), all recorded within 35 s of all running, the stop
recorded no later than without timeouts.
"""
import argparse
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("KAVO_BUILD_DIR", ROOT / "build"))
GUARD = 240  # seconds: the bound of every wait, so that a hung server ends the try
GRACE = 5  # seconds a timed-out command has after its TERM


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def env():
    return {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}


def make_project(root, long_seconds, timeout, short_seconds):
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text(
        "name: timeouts\npolicy: {enabled: true, allow: ['sleep *'], deny: []}\n")
    (root / "pipelines" / "hang.yml").write_text(
        "name: hang\ninputs: [{name: msg}]\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
        f"    args: {{command: \"sleep {long_seconds}\", timeout_secs: {timeout}}}\n"
        "expose: {mcp: {}}\n")
    (root / "pipelines" / "quick.yml").write_text(
        "name: quick\ninputs: [{name: msg}]\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
        f"    args: {{command: \"sleep {short_seconds}\"}}\nexpose: {{mcp: {{}}}}\n")
    return root


class BusyLoops:
    """N shell loops that keep N cores busy until closed."""

    def __init__(self, count):
        self.procs = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"],
                                       start_new_session=True) for _ in range(count)]

    def close(self):
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.wait()


def processes_running(cmdline):
    """The live processes that run exactly `cmdline` (a list of words)."""
    wanted = ("\0".join(cmdline) + "\0").encode()
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read() == wanted:
                    found.add(int(entry))
        except OSError:
            pass
    return found


class LogWatch(threading.Thread):
    """Polls the log read-only: when its highest row id changed, and how many
    runs have their `pipeline_completed`."""

    def __init__(self, db):
        super().__init__(daemon=True)
        self.db = db
        self.changes = []  # (monotonic time, completed runs) at each new commit seen
        self.completed = 0
        self.stopping = threading.Event()

    def run(self):
        conn = None
        last = None
        while not self.stopping.is_set():
            try:
                if conn is None:
                    conn = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=1)
                top = conn.execute("SELECT MAX(id) FROM events").fetchone()[0]
                if top != last:
                    done = conn.execute("SELECT COUNT(*) FROM events "
                                        "WHERE kind_tag = 'pipeline_completed'").fetchone()[0]
                    last = top
                    self.completed = done
                    self.changes.append((time.monotonic(), done))
            except sqlite3.Error:
                if conn is not None:
                    conn.close()
                conn = None
            time.sleep(0.02)
        if conn is not None:
            conn.close()

    def stop(self):
        self.stopping.set()
        self.join()

    def time_all_recorded(self, runs):
        for at, done in self.changes:
            if done >= runs:
                return at
        return None

    def longest_pause(self, start, end):
        """The longest time in [start, end] with no new commit."""
        times = [start] + [at for at, _ in self.changes if start < at < end] + [end]
        return max(b - a for a, b in zip(times, times[1:]))

    def longest_overdue_pause(self, start, end, due, short_runs):
        """The longest time in [start, end] with no new commit while a long run
        is overdue: more of them past their limit, grace and a second (`due`,
        sorted) than runs recorded, not counting the short ones."""
        recorded = 0
        for at, done in self.changes:
            if at <= start:
                recorded = done
        times = [(at, done) for at, done in self.changes if start < at < end] + [(end, None)]
        longest, since = 0.0, start
        for at, done in times:
            long_recorded = max(0, recorded - short_runs)
            # The moment a run the log does not hold yet became overdue.
            overdue_from = due[long_recorded] if long_recorded < len(due) else None
            if overdue_from is not None and overdue_from < at:
                longest = max(longest, at - max(since, overdue_from))
            since = at
            if done is not None:
                recorded = done
        return longest


class ChildWatch(threading.Thread):
    """Polls the server's children; keeps each new one's name and when it was seen."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.seen = {}  # pid -> (monotonic time first seen, name)
        self.stopping = threading.Event()

    def children(self):
        found = set()
        try:
            for task in os.listdir(f"/proc/{self.pid}/task"):
                try:
                    with open(f"/proc/{self.pid}/task/{task}/children") as f:
                        found.update(int(p) for p in f.read().split())
                except OSError:
                    pass
        except OSError:
            pass
        return found

    def run(self):
        while not self.stopping.is_set():
            now = time.monotonic()
            for child in self.children() - self.seen.keys():
                try:
                    with open(f"/proc/{child}/comm") as f:
                        name = f.read().strip()
                except OSError:
                    name = "?"
                self.seen[child] = (now, name)
            time.sleep(0.01)

    def stop(self):
        self.stopping.set()
        self.join()

    def started_after(self, moment):
        names = {}
        for at, name in self.seen.values():
            if at >= moment:
                names[name] = names.get(name, 0) + 1
        return names


class Server:
    def __init__(self, kavo, root):
        self.proc = subprocess.Popen([kavo, "mcp", "serve", "-d", str(root)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
        self.errors = []
        threading.Thread(target=self._drain, args=(self.proc.stdout, None), daemon=True).start()
        threading.Thread(target=self._drain, args=(self.proc.stderr, self.errors),
                         daemon=True).start()
        self.next_id = 1

    @staticmethod
    def _drain(stream, keep):
        for line in stream:
            if keep is not None:
                keep.append(line.decode(errors="replace").rstrip())

    def call(self, name, as_task):
        params = {"name": name, "arguments": {"msg": "m"}}
        if as_task:
            params["task"] = {}
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call", "params": params}
        self.next_id += 1
        self.proc.stdin.write((json.dumps(message) + "\n").encode())

    def flush(self):
        self.proc.stdin.flush()

    def end(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=GUARD)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wait_until(predicate, limit=GUARD, every=0.05):
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(every)
    return True


def shape(kavo, timeout, long_runs, short_runs, busy, stop_at=None, own_end=False,
          limit=None):
    """One server of the shape; returns what was measured.

    timeout: when the long commands end: their `timeout_secs`, or with
    own_end, the seconds they sleep under a limit of 900 s.
    limit: the long step's `timeout_secs` when given (900: no timeouts).
    stop_at: SIGTERM this many seconds after the first long command started."""
    tag = f"{os.getpid()}{int(time.monotonic() * 1000) % 100000:05d}"
    long_seconds = f"{timeout}.{tag}1" if own_end else f"60.{tag}1"
    short_seconds = f"1.{tag}2"
    if limit is None:
        limit = 900 if own_end else timeout
    work = Path(tempfile.mkdtemp(prefix="kavo-timeouts-"))
    root = make_project(work / "p", long_seconds, limit, short_seconds)
    loops = BusyLoops(busy)
    server = Server(kavo, root)
    watch = LogWatch(root / ".kavo" / "events.db")
    children = ChildWatch(server.proc.pid)
    children.start()
    result = {"timeout_secs": limit, "long": long_runs, "short": short_runs, "busy": busy}
    try:
        sent = time.monotonic()
        for k in range(long_runs):
            server.call("hang", as_task=k % 2 == 1)
        server.flush()
        watch.start()
        first_seen = None
        started = {}  # pid -> when it was first seen running

        # Every long command has started (one that reached its limit before
        # the last one started still counts).
        def long_count():
            nonlocal first_seen
            now = time.monotonic()
            for pid in processes_running(["sleep", long_seconds]):
                started.setdefault(pid, now)
            if started and first_seen is None:
                first_seen = now
            return len(started) >= long_runs

        if not wait_until(long_count, every=0.02):
            result["error"] = "the long commands never all ran"
            return result
        all_running = time.monotonic()
        result["start_all_s"] = round(all_running - sent, 2)
        for _ in range(short_runs):
            server.call("quick", as_task=False)
        server.flush()
        first_limit = first_seen + timeout
        runs = long_runs + short_runs
        if stop_at is None:
            wait_until(lambda: watch.completed >= runs)
            done = watch.time_all_recorded(runs)
            end = done if done is not None else time.monotonic()
            window = max(all_running, first_limit)
            result["recorded"] = watch.completed
            result["all_recorded_s"] = round(done - all_running, 2) if done else None
            result["longest_pause_s"] = round(watch.longest_pause(window, end), 2)
            due = sorted(at + timeout + GRACE + 1.0 for at in started.values())
            result["longest_overdue_pause_s"] = round(
                watch.longest_overdue_pause(window, end, due, short_runs), 2)
            result["first_result_after_limit_s"] = round(
                min([at for at, d in watch.changes if at > window and d > short_runs] or [end])
                - first_limit, 2)
            result["started_after_limit"] = children.started_after(first_limit)
            result["commits"] = [(round(at - all_running, 2), done) for at, done in watch.changes]
        else:
            time.sleep(max(0.0, first_seen + stop_at - time.monotonic()))
            stopped = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            wait_until(lambda: watch.completed >= runs, limit=60)
            done = watch.time_all_recorded(runs)
            server.end()
            exited = time.monotonic()
            result["recorded"] = watch.completed
            result["stop_recorded_s"] = round(done - stopped, 2) if done else None
            result["exit_s"] = round(exited - stopped, 2)
            result["exit"] = server.proc.returncode
        return result
    finally:
        server.end()
        if watch.is_alive():
            watch.stop()
        children.stop()
        loops.close()
        if server.errors:
            result["stderr"] = server.errors[-3:]


def bench(args):
    print(f"{args.long} commands, limit {args.timeout} s, busy loops {args.busy}; "
          "time from the first command's start until all results are committed")
    for kavo in args.kavo:
        timed, own = [], []
        for _ in range(args.rounds):
            for own_end, into in ((False, timed), (True, own)):
                got = shape(kavo, args.timeout, args.long, 0, args.busy, own_end=own_end)
                log(kavo, "own end" if own_end else "timeout", got)
                if got.get("all_recorded_s") is None:
                    into.append(None)
                    continue
                into.append((got["all_recorded_s"] + got["start_all_s"], got))
        best_timed = min((t for t in timed if t), key=lambda t: t[0], default=None)
        best_own = min((t for t in own if t), key=lambda t: t[0], default=None)
        if not best_timed or not best_own:
            print(f"{kavo}: a round did not finish")
            continue
        processes = best_timed[1]["started_after_limit"]
        print(f"{kavo}\n  timing out: {best_timed[0]:.2f} s, ending on their own: "
              f"{best_own[0]:.2f} s, ratio {best_timed[0] / best_own[0]:.2f}; "
              f"processes started after the limit: {processes or 'none'}")


def one_try(args):
    row = {"at": time.strftime("%H:%M:%S", time.gmtime())}
    row["record"] = shape(args.kavo[0], args.timeout, args.long, args.short, args.busy)
    # SIGTERM 1 s after the first command reached its limit, while the others
    # reach theirs; then the same moment with no limit reached at all.
    stop_at = args.timeout + 1.0
    row["stop"] = shape(args.kavo[0], args.timeout, args.long, args.short, args.busy,
                        stop_at=stop_at)
    row["stop_900"] = shape(args.kavo[0], args.timeout, args.long, args.short, args.busy,
                            stop_at=stop_at, limit=900)
    try:
        row["load"] = os.getloadavg()[0]
    except OSError:
        pass
    return row


def verdict(row):
    record, stop, calm = row["record"], row["stop"], row["stop_900"]
    runs = record["long"] + record["short"]
    ok_pause = record.get("longest_pause_s", 99) < 4
    ok_overdue = record.get("longest_overdue_pause_s", 99) < 4
    ok_all = record.get("all_recorded_s") is not None and record["all_recorded_s"] <= 35 \
        and record["recorded"] >= runs
    ok_stop = stop.get("stop_recorded_s") is not None and (
        calm.get("stop_recorded_s") is None or stop["stop_recorded_s"] <= calm["stop_recorded_s"]
        + 0.5)
    return ok_pause, ok_overdue, ok_all, ok_stop


def table(args):
    out = open(args.out, "a") if args.out else None
    rows = []
    print("| try | at | load | start all | longest pause | pause, a run overdue | all recorded "
          "| processes after limit | stop recorded | stop recorded (900) | pause<4 "
          "| overdue pause<4 | all<=35 | stop<=900's |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for k in range(args.tries):
        row = one_try(args)
        rows.append(row)
        if out:
            out.write(json.dumps(row) + "\n")
            out.flush()
        r, s, c = row["record"], row["stop"], row["stop_900"]
        marks = ["yes" if ok else "NO" for ok in verdict(row)]
        print(f"| {k + 1} | {row['at']} | {row.get('load', 0):.0f} | {r.get('start_all_s')} s "
              f"| {r.get('longest_pause_s')} s | {r.get('longest_overdue_pause_s')} s "
              f"| {r.get('all_recorded_s')} s "
              f"({r.get('recorded')}) | {r.get('started_after_limit') or 'none'} "
              f"| {s.get('stop_recorded_s')} s ({s.get('recorded')}) "
              f"| {c.get('stop_recorded_s')} s ({c.get('recorded')}) | " + " | ".join(marks) + " |",
              flush=True)
    held = [all(verdict(row)) for row in rows]
    print(f"\n{sum(held)} of {len(rows)} tries within every bound")
    overdue_held = [all(v for k, v in enumerate(verdict(row)) if k != 0) for row in rows]
    print(f"{sum(overdue_held)} of {len(rows)} within every bound but the plain pause")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["bench", "try", "table"])
    parser.add_argument("--kavo", action="append", help="the kavo command (repeatable for bench)")
    parser.add_argument("--timeout", type=int, default=20)
    parser.add_argument("--long", type=int, default=300)
    parser.add_argument("--short", type=int, default=24)
    parser.add_argument("--busy", type=int, default=None)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tries", type=int, default=20)
    parser.add_argument("--out")
    args = parser.parse_args()
    args.kavo = args.kavo or [str(BUILD / "kavo")]
    if args.busy is None:
        args.busy = 0 if args.mode == "bench" else 16
    if args.mode == "bench":
        bench(args)
    elif args.mode == "try":
        print(json.dumps(one_try(args)))
    else:
        table(args)


if __name__ == "__main__":
    main()
