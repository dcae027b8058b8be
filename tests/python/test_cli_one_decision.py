"""What one process asks is answered once: a Telegram approval of a run beside `serve` is
sent by serve's channel, processes that start together decide a left-over approval once
and ask an orphaned one again in one place, and the asker notes nothing waits on go."""
import json
import os
import signal
import sqlite3
import subprocess
import sys

from conftest import SOURCE_DIR
from test_cli_mcp_tasks import poll
from test_cli_process_end import env, make_project, markers
from test_cli_processes_ask_their_own import decisions, requested_ids
from test_cli_run import KAVO
from test_cli_serve import Server, completion, request, serve  # noqa: F401
from test_probe_telegram import free_port, press

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fake_llm_server import FakeLlmServer  # noqa: E402

GUARD = 60  # a hang guard, never a timing expectation
STARTS = 8


def db_rows(root, sql, *args):
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        return conn.execute(sql, args).fetchall()


def request_notes(root):
    """Asker notes of requests (run notes are the dead-run scan's)."""
    return sorted(row[0] for row in db_rows(
        root, "SELECT request_id FROM request_owners WHERE request_id NOT LIKE 'run:%'"))


def asked(root):
    """The approval ids requested so far; none before the log is made."""
    try:
        return requested_ids(root)
    except sqlite3.OperationalError:
        return []


def answers(root):
    return [(tag, by) for _, tag, by in decisions(root) if tag != "approval_requested"]


def ask_and_die(root):
    """A gated `kavo run` killed at its prompt; the id of its approval."""
    gated = subprocess.Popen([KAVO, "run", "gate", "-d", str(root)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())
    try:
        assert poll(lambda: len(asked(root)) == 1, GUARD)
    finally:
        gated.kill()
        gated.communicate(timeout=GUARD)
    return requested_ids(root)[0]


def telegram_project(root, api, port):
    make_project(root, *markers(93))
    with open(root / "project.yml", "a") as f:
        f.write("default_approval_channel: tg\napprovals:\n"
                "  - type: telegram\n    name: tg\n    bot_token: '123:SECRETTOKEN'\n"
                f"    chat_id: 42\n    bind: '127.0.0.1:{port}'\n    secret_token: hush\n"
                f"    api_base_url: '{api}'\n")
    return root


def test_a_runs_telegram_approval_is_sent_by_the_serve_beside_it(tmp_path, serve):  # noqa: F811
    with FakeLlmServer(tmp_path / "fake") as api:
        api.script({"status": 200, "body": {"ok": True}})
        port = free_port()
        root = telegram_project(tmp_path / "p", api.base_url.removesuffix("/v1"), port)
        server = serve("quick", "--poll-interval-ms", "20", "-d", root)
        server.read_until(lambda line: line.startswith("  press Ctrl+C"))
        # serve's channel holds the callback address, so the run's own cannot start.
        run = subprocess.Popen([KAVO, "run", "gate", "-d", str(root)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env())
        try:
            assert poll(lambda: api.requests(), GUARD)
            (sent,) = api.requests()
            body = json.loads(sent["body"])
            approval = body["reply_markup"]["inline_keyboard"][0][0]["callback_data"]
            assert approval == f"{requested_ids(root)[0]}:approve"
            assert press(port, approval) == 200
            _, err = run.communicate(timeout=GUARD)
        finally:
            if run.poll() is None:
                run.kill()
        assert run.returncode == 0, err
        assert "approval channel 'tg' failed to start" in err
        assert (root / "approved.txt").exists()
        code, _, _ = server.interrupt()
        assert code == 0
        # Sent once, by serve alone; decided once, by the press.
        assert len(api.requests()) == 1
    assert answers(root) == [("approval_granted", "telegram:ann")]
    assert request_notes(root) == []


def hold_port(port):
    """Something other than kavo listening on the callback address until its stdin closes."""
    holder = subprocess.Popen([sys.executable, "-c", "import socket,sys,time\n"
                               f"s=socket.socket();s.bind(('127.0.0.1',{port}));s.listen()\n"
                               "print('ready',flush=True);sys.stdin.read()"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "ready\n"
    return holder


def release(holder):
    holder.stdin.close()
    holder.wait(timeout=GUARD)


def start_gated_run(root):
    return subprocess.Popen([KAVO, "run", "gate", "-d", str(root)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())


def sent_approvals(api):
    """The approval ids of the sendMessage calls the stand-in Bot API received, in order."""
    return [json.loads(sent["body"])["reply_markup"]["inline_keyboard"][0][0]["callback_data"]
            .removesuffix(":approve") for sent in api.requests()]


def test_a_serve_started_after_the_run_asked_sends_its_approval(tmp_path, serve):  # noqa: F811
    with FakeLlmServer(tmp_path / "fake") as api:
        api.script({"status": 200, "body": {"ok": True}})
        port = free_port()
        root = telegram_project(tmp_path / "p", api.base_url.removesuffix("/v1"), port)
        # Something else holds the callback address while the run asks.
        holder = hold_port(port)
        run = None
        try:
            run = start_gated_run(root)
            assert poll(lambda: len(asked(root)) == 1, GUARD)
            release(holder)
            server = serve("quick", "--poll-interval-ms", "20", "-d", root)
            server.read_until(lambda line: line.startswith("  press Ctrl+C"))
            assert poll(lambda: api.requests(), GUARD)
            assert press(port, f"{requested_ids(root)[0]}:deny") == 200
            _, err = run.communicate(timeout=GUARD)
        finally:
            for process in (run, holder):
                if process is not None and process.poll() is None:
                    process.kill()
        assert "[rejected by human]" in err
        assert not (root / "approved.txt").exists()
        assert server.interrupt()[0] == 0
        assert len(api.requests()) == 1
    assert answers(root) == [("approval_denied", "telegram:ann")]


def test_a_killed_runs_handed_approval_is_denied_unsent_and_a_live_ones_is_sent(
        tmp_path, serve):  # noqa: F811
    with FakeLlmServer(tmp_path / "fake") as api:
        api.script({"status": 200, "body": {"ok": True}}, {"status": 200, "body": {"ok": True}})
        port = free_port()
        root = telegram_project(tmp_path / "p", api.base_url.removesuffix("/v1"), port)
        holder = hold_port(port)
        try:
            dead = start_gated_run(root)
            assert poll(lambda: len(asked(root)) == 1, GUARD)
            dead.kill()
            dead.communicate(timeout=GUARD)
        finally:
            release(holder)
        (orphan,) = requested_ids(root)
        server = serve("quick", "--poll-interval-ms", "20", "-d", root)
        server.read_until(lambda line: line.startswith("  press Ctrl+C"))
        assert poll(lambda: answers(root), GUARD)
        # A run alive beside serve hands its approval over; serve's sender sends what it
        # left over first, so once this one is out, the dead run's would have been too.
        live = start_gated_run(root)
        try:
            assert poll(lambda: api.requests(), GUARD)
            fresh = [approval for approval in requested_ids(root) if approval != orphan]
            assert sent_approvals(api) == fresh
            assert press(port, f"{fresh[0]}:deny") == 200
            live.communicate(timeout=GUARD)
        finally:
            if live.poll() is None:
                live.kill()
        assert server.interrupt()[0] == 0
        assert sent_approvals(api) == fresh
    assert [(approval, tag, by) for approval, tag, by in decisions(root)
            if tag != "approval_requested"] == [
        (orphan, "approval_denied", "orchestrator"), (fresh[0], "approval_denied", "telegram:ann")]
    (reason,) = [json.loads(data)["kind"]["data"]["reason"] for tag, data in db_rows(
        root, "SELECT kind_tag, data FROM events WHERE kind_tag = 'approval_denied' ORDER BY id")
        if json.loads(data)["kind"]["data"]["approval_id"] == orphan]
    assert reason == "requester_process_ended"


def test_a_serve_takes_a_killed_serves_callback_address_and_sends_what_never_reached_the_chat(
        tmp_path, serve):  # noqa: F811
    def banner(line):
        return line.startswith("  press Ctrl+C")

    with FakeLlmServer(tmp_path / "fake") as api:
        # The holder's one send is refused: taken, yet the chat never had it.
        api.script({"status": 500, "body": {"ok": False}},
                   *[{"status": 200, "body": {"ok": True}}] * 2)
        port = free_port()
        root = telegram_project(tmp_path / "p", api.base_url.removesuffix("/v1"), port)
        holder = serve("quick", "--poll-interval-ms", "20", "-d", root)
        holder.read_until(banner)
        waiter = serve("gate", "--poll-interval-ms", "20", "-d", root)
        waiter.read_until(banner)
        request(root, "gate", "first")
        assert poll(lambda: api.requests(), GUARD)
        holder.kill()
        # Asked after the holder died: handed over while the waiter waits, or its own
        # once it listens.
        request(root, "gate", "second")
        assert poll(lambda: len(api.requests()) == 3, GUARD)
        first, second = requested_ids(root)
        for approval in (first, second):
            assert press(port, f"{approval}:approve") == 200
        for stream in ("first", "second"):
            assert completion(root, stream)[0]["success"] is True
        code, _, err = waiter.interrupt()
        assert code == 0
        assert sorted(sent_approvals(api)) == sorted([first, first, second])
    assert ("kavo: approval channel 'tg' (telegram) waits for its address: failed to bind "
            f"127.0.0.1:{port}: Address already in use; tries again every 2 s\n") in err
    assert err.count(f"kavo: approval channel 'tg' (telegram) listens on 127.0.0.1:{port} now\n") == 1
    assert "failed to start" not in err
    assert sorted(answers(root)) == [("approval_granted", "telegram:ann")] * 2
    assert db_rows(root, "SELECT COUNT(*) FROM request_handoffs")[0][0] == 0


def test_starts_together_decide_a_dead_askers_approval_once(tmp_path):
    root = make_project(tmp_path / "p", *markers(94))
    ask_and_die(root)
    starts = [subprocess.Popen([KAVO, "run", "quick", "-d", str(root)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())
              for _ in range(STARTS)]
    for start in starts:
        _, err = start.communicate(timeout=GUARD)
        assert start.returncode == 0, err
    denials = [json.loads(data)["kind"]["data"]["reason"] for tag, data in db_rows(
        root, "SELECT kind_tag, data FROM events WHERE kind_tag LIKE 'approval_%' ORDER BY id")
        if tag != "approval_requested"]
    assert denials == ["requester_process_ended"]
    assert request_notes(root) == []


def test_two_serves_starting_together_ask_an_orphaned_approval_once(tmp_path):
    root = make_project(tmp_path / "p", *markers(95))
    asked = ask_and_die(root)
    # As a request of another boot or of an older version looks: no asker note.
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        conn.execute("DELETE FROM request_owners WHERE request_id = ?", (asked,))
    servers = [Server("quick", "--approval", "terminal", "--poll-interval-ms", "20", "-d", root)
               for _ in range(2)]
    try:
        for server in servers:
            server.read_until(lambda line: line.startswith("  press Ctrl+C"))
        # Whichever asks takes the answer; the other has no prompt to give it to.
        for server in servers:
            server.process.stdin.write("y\n")
            server.process.stdin.flush()
        assert poll(lambda: answers(root), GUARD)
        outs = []
        for server in servers:
            code, out, _ = server.interrupt()
            assert code == 0
            outs.append(out)
    finally:
        for server in servers:
            server.kill()
    assert sum(out.count("--- approval required") for out in outs) == 1
    assert answers(root) == [("approval_granted", "terminal:terminal")]
    assert request_notes(root) == []


def owner_columns(pid):
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    with open(f"/proc/{pid}/stat") as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    return boot, pid, ticks, os.readlink(f"/proc/{pid}/ns/pid")


def test_a_start_removes_the_notes_nothing_waits_on(tmp_path):
    root = make_project(tmp_path / "p", *markers(96))
    decided = subprocess.run([KAVO, "run", "gate", "-d", str(root)], input="n\n",
                             capture_output=True, text=True, env=env(), timeout=GUARD)
    assert "[rejected by human]" in decided.stderr
    (answered,) = requested_ids(root)
    ended = subprocess.Popen(["sleep", "0"])
    dead = (*owner_columns(ended.pid),)
    ended.wait()
    alive = owner_columns(os.getpid())
    notes = [
        (answered, alive),              # its request is decided: nothing waits on it
        ("never-published", dead),      # its asker died before the request reached the log
        ("about-to-publish", alive),    # its asker still runs: it may publish yet
    ]
    with sqlite3.connect(root / ".kavo" / "events.db") as conn:
        for request_id, (boot, pid, ticks, ns) in notes:
            conn.execute("INSERT INTO request_owners (request_id, boot_id, pid, start_ticks, "
                         "pid_ns, renewed_at) VALUES (?, ?, ?, ?, ?, strftime('%s','now'))",
                         (request_id, boot, pid, ticks, ns))
    quick = subprocess.run([KAVO, "run", "quick", "-d", str(root)], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, env=env(), timeout=GUARD)
    assert quick.returncode == 0, quick.stderr
    assert request_notes(root) == ["about-to-publish"]
