"""`kavo observe` on a real terminal: a private tmux server (its own socket in the test's
folder) runs the command in a 120x40 pane; the pane must show what `kavo-probe observe-frame`
draws for the same state, keys must act as the browser's table says, and every way out must
leave the terminal as it was."""
import json
import os
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")
PROBE = str(BUILD_DIR / "kavo-probe")

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

DIAMOND = """name: demo
steps:
  - id: a
    agent: writer
    task: t
  - id: b
    tool: grep
    depends_on: [a]
"""


def event(stream, kind, data, second):
    return {"id": str(uuid.uuid4()), "stream_id": stream, "sequence": 0,
            "timestamp": "2026-01-01T10:00:%02dZ" % second,
            "kind": {"type": kind, "data": data},
            "correlation_id": None, "causation_id": None, "source": "engine"}


def append(project, events):
    lines = "".join(json.dumps(e) + "\n" for e in events)
    out = subprocess.run([PROBE, "append", str(project / ".kavo" / "events.db")], input=lines,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / ".kavo").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "pipelines" / "demo.yml").write_text(DIAMOND)
    append(root, [
        event("run-1", "PipelineRequested", {"pipeline": "demo", "inputs": {"topic": "cats"}}, 0),
        event("run-1", "WorkflowNodeStarted", {"node_id": "a", "description": "first"}, 1),
        event("run-2", "PipelineRequested", {"pipeline": "demo", "inputs": {}}, 3),
    ])
    return root


class Pane:
    """One tmux server with one 120x40 pane running a shell line; the line records the
    terminal settings before and after the command and its exit status, then idles."""

    def __init__(self, tmp_path, command, term="xterm-256color"):
        self.dir = tmp_path
        self.socket = str(tmp_path / "tmux.sock")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
        self.env.update(TZ="UTC", LANG="C.UTF-8")
        self.tmux = ["tmux", "-u", "-S", self.socket, "-f", "/dev/null"]
        line = (f"stty -g > {tmp_path}/before; echo $$ > {tmp_path}/shell; "
                f"TERM={term} TZ=UTC {command} 2> {tmp_path}/stderr; echo $? > {tmp_path}/status; "
                f"stty -g > {tmp_path}/after.tmp; mv {tmp_path}/after.tmp {tmp_path}/after; sleep 600")
        subprocess.run(self.tmux + ["new-session", "-d", "-x", "120", "-y", "40", "sh", "-c", line],
                       env=self.env, check=True)

    def run(self, *args):
        return subprocess.run(self.tmux + list(args), env=self.env, capture_output=True, text=True)

    def rows(self):
        return [row.rstrip() for row in self.run("capture-pane", "-p").stdout.split("\n")[:40]]

    def show(self, fmt):
        return self.run("display-message", "-p", fmt).stdout.strip()

    def keys(self, *keys):
        self.run("send-keys", *keys)

    def wait_for(self, check, what, limit=15):
        deadline = time.monotonic() + limit
        last = None
        while time.monotonic() < deadline:
            last = check()
            if last:
                return last
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}: {self.rows()}")

    def wait_rows(self, expected, limit=15):
        self.wait_for(lambda: self.rows() == expected, "the expected frame", limit)

    def ended(self):
        return (self.dir / "after").exists()

    def status(self):
        self.wait_for(self.ended, "the command to end")
        return int((self.dir / "status").read_text())

    def stderr(self):
        return (self.dir / "stderr").read_text()

    def stty_unchanged(self):
        return (self.dir / "before").read_text() == (self.dir / "after").read_text()

    def close(self):
        self.run("kill-server")


@pytest.fixture
def pane_factory(tmp_path):
    panes = []

    def make(command, **kw):
        sub = tmp_path / f"pane{len(panes)}"
        sub.mkdir()
        panes.append(Pane(sub, command, **kw))
        return panes[-1]

    yield make
    for p in panes:
        p.close()


def frame(project, *args):
    out = subprocess.run([PROBE, "observe-frame", str(project), "--size", "120x40", *args],
                         capture_output=True, text=True, env=dict(os.environ, TZ="UTC"))
    assert out.returncode == 0, out.stderr
    return [row.rstrip() for row in out.stdout.split("\n")[:40]]


def observe(project, *args):
    return " ".join([KAVO, "observe", "-d", str(project), *args])


def test_the_pane_shows_the_frame_of_the_same_state(project, pane_factory):
    pane = pane_factory(observe(project))
    pane.wait_rows(frame(project))
    pane.keys("Tab")
    pane.wait_rows(frame(project, "--do", "tab"))
    pane.keys("Down", "Enter")
    pane.wait_rows(frame(project, "--do", "tab,down,enter"))
    pane.run("resize-window", "-x", "100", "-y", "30")
    expected = subprocess.run([PROBE, "observe-frame", str(project), "--size", "100x30", "--do",
                               "tab,down,enter"], capture_output=True, text=True,
                              env=dict(os.environ, TZ="UTC")).stdout.split("\n")[:30]
    pane.wait_for(lambda: pane.rows()[:30] == [r.rstrip() for r in expected], "the resized frame")
    pane.keys("q")
    assert pane.status() == 0


def test_an_unknown_run_starts_on_the_newest(project, pane_factory):
    pane = pane_factory(observe(project, "-r", "no-such-run"))
    pane.wait_rows(frame(project, "--run", "no-such-run"))
    assert frame(project, "--run", "no-such-run") == frame(project)


def test_freeze_holds_the_list_until_refresh(project, pane_factory):
    pane = pane_factory(observe(project))
    pane.wait_rows(frame(project))
    pane.keys("f")
    pane.wait_for(lambda: "Runs (2) · frozen" in pane.rows()[0], "the frozen title")
    append(project, [event("run-3", "PipelineRequested", {"pipeline": "demo", "inputs": {}}, 9)])
    time.sleep(2.5)  # longer than a refresh period: a live view would have shown it
    assert "Runs (2) · frozen" in pane.rows()[0]
    pane.keys("r")
    pane.wait_for(lambda: "Runs (3) · frozen" in pane.rows()[0], "the refreshed list")
    pane.keys("f")
    append(project, [event("run-4", "PipelineRequested", {"pipeline": "demo", "inputs": {}}, 10)])
    pane.wait_for(lambda: "Runs (4)" in pane.rows()[0], "the live list", limit=10)


@pytest.mark.parametrize("keys", [["q"], ["Escape"], ["C-c"], ["M-q"]])
def test_quit_keys_leave_the_terminal_as_it_was(project, pane_factory, keys):
    pane = pane_factory(observe(project))
    pane.wait_rows(frame(project))
    pane.keys(*keys)
    assert pane.status() == 0
    assert pane.stty_unchanged()
    assert pane.show("#{alternate_on}") == "0"
    assert pane.show("#{cursor_flag}") == "1"
    assert pane.stderr() == ""


def test_keys_that_do_nothing(project, pane_factory):
    pane = pane_factory(observe(project))
    expected = frame(project)
    pane.wait_rows(expected)
    for key in ["Q", "J", "K", "F", "c", "M-C-c"]:
        pane.keys(key)
    time.sleep(0.5)
    assert not pane.ended()
    assert pane.rows() == expected
    pane.keys("q")
    assert pane.status() == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGINT])
def test_a_signal_from_another_process_puts_the_terminal_back(project, pane_factory, sig):
    pane = pane_factory(observe(project))
    pane.wait_rows(frame(project))
    # The command is the shell's only child (the tmux server's command line names it too).
    shell = (pane.dir / "shell").read_text().strip()
    found = subprocess.run(["pgrep", "-P", shell], capture_output=True, text=True).stdout.split()
    assert len(found) == 1
    for pid in found:
        os.kill(int(pid), sig)
    pane.wait_for(pane.ended, "the command to end")
    assert pane.stty_unchanged()
    assert pane.show("#{alternate_on}") == "0"


def test_failures_before_the_terminal(project, pane_factory, tmp_path):
    # Standard input that is not a terminal.
    out = subprocess.run([KAVO, "observe", "-d", str(project)], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr) == (
        1, "error: failed to enable raw mode: Inappropriate ioctl for device\n")

    # A store file that is not a database.
    bad = tmp_path / "bad"
    (bad / ".kavo").mkdir(parents=True)
    (bad / ".kavo" / "events.db").write_bytes(b"not a database, " * 64)
    out = subprocess.run([KAVO, "observe", "-d", str(bad)], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 1
    assert out.stderr.startswith("error: failed to open event store: ")

    # An unknown terminal type: the terminal is put back.
    pane = pane_factory(observe(project), term="kavo-no-such-term")
    assert pane.status() == 1
    assert pane.stderr() == "error: failed to create terminal: unknown terminal type 'kavo-no-such-term'\n"
    assert pane.stty_unchanged()
    assert pane.show("#{alternate_on}") == "0"


# ---------------------------------------------------------------- fork-resume

FORK_PIPELINE = """name: main
steps:
  - {id: a, tool: execute_shell_command, args: {command: "printf a"}}
  - {id: b, tool: execute_shell_command, args: {command: "%s"}, depends_on: [a]}
"""


def recorded_run(tmp_path, b_command):
    root = tmp_path / "forkproj"
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text(
        'name: demo\npolicy:\n  enabled: true\n  allow: ["printf *", "sleep *", "false"]\n')
    (root / "pipelines" / "main.yml").write_text(FORK_PIPELINE % "printf b")
    ran = subprocess.run([PROBE, "run", str(root), "main"], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    # The fork runs against the configuration as it is now.
    (root / "pipelines" / "main.yml").write_text(FORK_PIPELINE % b_command)
    return root, json.loads(ran.stdout.splitlines()[-1])["stream_id"]


def screen_has(pane, text):
    return any(text in row for row in pane.rows())


def open_popup_at_step_b(pane, first=True):
    if first:
        pane.wait_for(lambda: screen_has(pane, "Runs (1)"), "the run list")
        # Frozen, so that no refresh puts the step selection back to the first step.
        pane.keys("f", "Tab", "Down")
        pane.wait_for(lambda: screen_has(pane, "node: b"), "step b selected")
    pane.keys("R")
    pane.wait_for(lambda: screen_has(pane, "[Enter] confirm   [Esc] cancel"), "the confirmation")
    assert screen_has(pane, "from step b?"), "\n".join(pane.rows())
    assert screen_has(pane, "RequiresHumanApproval will be denied (fail-closed).")


def test_fork_confirm_cancel_then_done_opens_the_new_run(tmp_path, pane_factory):
    root, parent = recorded_run(tmp_path, "printf again")
    pane = pane_factory(observe(root))
    for n, closing in enumerate(["Escape", "q"]):
        open_popup_at_step_b(pane, first=n == 0)
        pane.keys(closing)
        pane.wait_for(lambda: not screen_has(pane, "Fork-resume"), "the popup to close")
        assert not pane.ended()
    open_popup_at_step_b(pane, first=False)
    pane.keys("Enter")
    pane.wait_for(lambda: screen_has(pane, "Fork-resume — done"), "the done phase")
    assert screen_has(pane, "Forked to new stream.")
    assert screen_has(pane, "[Enter] open new run   [Esc] dismiss")
    pane.keys("Enter")
    pane.wait_for(lambda: not screen_has(pane, "Fork-resume"), "the popup to close")
    assert screen_has(pane, "Runs (2) · frozen")
    assert screen_has(pane, "↩ from")  # the selected, newest run is the fork
    pane.keys("q")
    assert pane.status() == 0


@pytest.mark.parametrize("b_command, reason", [
    ("false", "deterministic tool step 'b' failed: [tool error] exit code 1"),
    (None, "b"),
])
def test_fork_failures_are_shown(tmp_path, pane_factory, b_command, reason):
    root, parent = recorded_run(tmp_path, b_command or "printf b")
    pane = pane_factory(observe(root))
    open_popup_at_step_b(pane)
    if b_command is None:
        # The step to fork from is gone from the configuration by the time the job runs.
        (root / "pipelines" / "main.yml").write_text(
            "name: main\nsteps:\n  - {id: a, tool: execute_shell_command, args: {command: \"printf a\"}}\n")
    pane.keys("Enter")
    pane.wait_for(lambda: screen_has(pane, "Fork-resume — failed"), "the failed phase")
    assert screen_has(pane, reason), "\n".join(pane.rows())
    assert screen_has(pane, "[Enter/Esc] dismiss")
    pane.keys("Escape")
    pane.wait_for(lambda: not screen_has(pane, "Fork-resume"), "the popup to close")
    pane.keys("q")
    assert pane.status() == 0


def test_a_running_fork_ignores_quit_keys_and_esc_only_hides_it(tmp_path, pane_factory):
    root, parent = recorded_run(tmp_path, "sleep 8")
    pane = pane_factory(observe(root))
    open_popup_at_step_b(pane)
    pane.keys("Enter")
    pane.wait_for(lambda: screen_has(pane, "Fork-resume — running"), "the running phase")
    assert screen_has(pane, "(working — Esc to dismiss popup; fork keeps running)")
    pane.wait_for(lambda: screen_has(pane, "— live log —"), "the live log")
    pane.keys("q")
    pane.keys("C-c")
    time.sleep(0.5)
    assert not pane.ended()
    assert screen_has(pane, "Fork-resume — running")
    pane.keys("Escape")
    pane.wait_for(lambda: not screen_has(pane, "Fork-resume"), "the popup to hide")
    pane.keys("q")
    assert pane.status() == 0
    assert pane.stty_unchanged()
    # The job was not waited for: the fork never completed.
    from kavo import EventStore
    store = EventStore(str(root / ".kavo" / "events.db"))
    completed = [e.stream_id for e in store.read_all(0, 100000)
                 if e.kind["type"] == "PipelineCompleted"]
    assert completed == [parent]
