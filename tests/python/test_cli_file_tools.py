"""write_file and read_file steps under `kavo run`: an allowed call touches the
file the rules judged, whatever another process does to the names meanwhile,
and the project's own files always ask a human."""
import json
import os
import sqlite3
import subprocess
import sys

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")
SECRET = "hunter2-f00d"


def kavo(*args):
    env = dict(os.environ)
    env.pop("KAVO_VENV_REEXEC", None)
    return subprocess.run([KAVO, *map(str, args)], capture_output=True, text=True, env=env,
                          input="", timeout=600)


def project(root, file_write, store=None):
    (root / "pipelines").mkdir(parents=True)
    text = "name: demo\n" + f"contracts: {{file_write: {json.dumps(file_write)}}}\n"
    if store:
        text += f"store: '{store}'\n"
    (root / "project.yml").write_text(text)
    return root


def pipeline(root, name, calls):
    """One independent tool step per (tool, args) pair."""
    steps = "".join(f"  - id: s{i}\n    tool: {tool}\n    args: {json.dumps(args)}\n"
                    for i, (tool, args) in enumerate(calls))
    (root / "pipelines" / f"{name}.yml").write_text(f"name: {name}\nsteps:\n{steps}")


def events(db):
    with sqlite3.connect(db) as conn:
        rows = conn.execute("SELECT kind_tag, data FROM events ORDER BY id").fetchall()
    return [(tag, json.loads(data)) for tag, data in rows]


# Each pipeline's steps form one level, which runs to its end even when some of
# its steps fail. Swappers run as their own process until killed, so they change names while
# kavo judges and opens; the tests assert only what must hold at every moment.
LINK_LOOP = """
import os, sys
target, name = sys.argv[1:]
while True:
    try:
        os.link(target, name)
    except FileExistsError:
        pass
    try:
        os.unlink(name)
    except FileNotFoundError:
        pass
"""

EXCHANGE_LOOP = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = (os.fsencode(p) for p in sys.argv[1:])
if libc.renameat2(-100, a, -100, b, 2) != 0:
    sys.exit(3)
while True:
    libc.renameat2(-100, a, -100, b, 2)
"""


class Swapper:
    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, "-c", script, *map(str, args)])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        status = self.proc.poll()
        self.proc.kill()
        self.proc.wait(timeout=60)
        if status == 3:
            pytest.skip("this file system cannot exchange two names atomically")


def test_a_hard_link_swapped_in_never_carries_a_write_outside(tmp_path):
    root = project(tmp_path / "proj", {"allowed_dirs": ["out"]})
    (root / "out" / "h").mkdir(parents=True)
    victim = tmp_path / "outside.txt"
    victim.write_text("original")
    pipeline(root, "w", [("write_file", {"path": "out/h/f.txt", "content": "from the model"})] * 200)
    with Swapper(LINK_LOOP, victim, root / "out" / "h" / "f.txt"):
        out = kavo("run", "w", "-d", root)
    # Steps refused by the rules fail the run after their level; all 200 ran.
    assert out.stdout.count("    [s") == 200, out.stdout + out.stderr
    assert victim.read_text() == "original"


@pytest.mark.parametrize("path, swapped, swapped_with", [
    ("out/f.txt", "out/f.txt", "out/to-env"),  # a symbolic link to the project's .env
    ("out/f.txt", "out/f.txt", "out/env-twin"),  # a second name of .env
    ("out/d/f.txt", "out/d", "out/to-outside"),  # a link to a folder outside
])
def test_a_name_swapped_during_reads_never_shows_a_secret(tmp_path, path, swapped, swapped_with):
    root = project(tmp_path / "proj", {"allowed_dirs": []})
    (root / ".env").write_text(f"TOKEN={SECRET}\n")
    (root / "out" / "d").mkdir(parents=True)
    (root / "out" / "f.txt").write_text("benign")
    (root / "out" / "d" / "f.txt").write_text("benign")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "f.txt").write_text(SECRET)
    os.symlink("../.env", root / "out" / "to-env")
    os.link(root / ".env", root / "out" / "env-twin")
    os.symlink(tmp_path / "outside", root / "out" / "to-outside")
    pipeline(root, "r", [("read_file", {"path": path})] * 200)
    with Swapper(EXCHANGE_LOOP, root / swapped, root / swapped_with):
        out = kavo("run", "r", "-d", root)
    assert out.stdout.count("    [s") == 200, out.stdout + out.stderr
    shown = out.stdout + out.stderr + json.dumps(events(root / ".kavo" / "events.db"))
    assert shown.count(SECRET) == 0


def test_files_that_decide_the_next_run_ask_a_human_under_any_allowed_folder(tmp_path):
    root = project(tmp_path / "proj", {"allowed_dirs": ["."]}, store="sqlite:data/log.db")
    (root / ".git" / "hooks").mkdir(parents=True)
    before = (root / "project.yml").read_text()
    folder = "File write into a protected project folder requires approval: "
    file = "File write to a protected project file requires approval: "
    asked = {
        "project.yml": file, "pyproject.toml": file, "data/log.db": file,
        "data/log.db-wal": file, "data/log.db-shm": file, ".kavo/connectors.db": folder,
        "pipelines/next.yml": folder, "agents/a.yml": folder, ".git/hooks/pre-commit": folder,
        "./out/../project.yml": file,
    }
    calls = [("write_file", {"path": p, "content": "x"}) for p in [*asked, "notes/n.txt"]]
    pipeline(root, "w", calls)
    out = kavo("run", "w", "-d", root)
    assert out.stdout.count("    [s") == len(calls), out.stdout + out.stderr
    described = sorted(data["kind"]["data"]["description"]
                       for tag, data in events(root / "data" / "log.db")
                       if tag == "approval_requested")
    assert described == sorted(reason + path for path, reason in asked.items())
    assert (root / "project.yml").read_text() == before
    assert not (root / "pyproject.toml").exists() and not (root / "agents").exists()
    assert (root / "notes" / "n.txt").read_text() == "x"


def test_a_fresh_project_writes_into_its_missing_allowed_folders(tmp_path):
    root = project(tmp_path / "proj", {"allowed_dirs": ["./output", "./memory"]})
    pipeline(root, "w", [("write_file", {"path": "output/x.txt", "content": "one"}),
                         ("write_file", {"path": "memory/deep/m.txt", "content": "two"})])
    out = kavo("run", "w", "-d", root)
    assert out.returncode == 0, out.stdout + out.stderr
    assert (root / "output" / "x.txt").read_text() == "one"
    assert (root / "memory" / "deep" / "m.txt").read_text() == "two"
