"""write_file and read_file steps under `kavo run`: an allowed call touches the
file the rules judged, whatever another process does to the names meanwhile,
as the file system's own rules (permissions, owners) let it; a file replaced
by a new version is judged again; and the project's own files always ask a
human."""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")
SECRET = "hunter2-f00d"


def kavo(*args, command=KAVO, as_user=()):
    env = dict(os.environ)
    env.pop("KAVO_VENV_REEXEC", None)
    return subprocess.run([*as_user, command, *map(str, args)], capture_output=True, text=True,
                          env=env, input="", timeout=600)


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
        "project.yml": file, "pyproject.toml": file, "uv.lock": file, ".python-version": file,
        "data/log.db": file, "data/log.db-wal": file, "data/log.db-shm": file,
        "data/log.db-journal": file, ".kavo/connectors.db": folder,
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


NOBODY = 65534


@pytest.fixture
def shared_place():
    """A folder every user may enter, holding a copy of kavo (the build folder
    may not be open to other users)."""
    place = Path(tempfile.mkdtemp(prefix="kavo-file-tools-"))
    place.chmod(0o755)
    shutil.copy2(KAVO, place / "kavo")
    yield place
    for folder, dirs, _ in os.walk(place):
        for name in dirs:
            os.chmod(os.path.join(folder, name), 0o755)
    shutil.rmtree(place)


def test_a_write_obeys_the_permissions_of_the_file_and_its_folder(shared_place):
    if os.geteuid() != 0:
        pytest.skip("needs root to run kavo as the user nobody")
    root = project(shared_place / "proj", {"allowed_dirs": ["out"]})
    for folder in ["out/ro", "out/locked", "out/sticky"]:
        (root / folder).mkdir(parents=True)
    (root / "out" / "ro" / "f.txt").write_text("read-only")
    (root / "out" / "ro" / "f.txt").chmod(0o444)
    (root / "out" / "locked" / "f.txt").write_text("writable")
    (root / "out" / "locked" / "f.txt").chmod(0o666)
    (root / "out" / "sticky" / "f.txt").write_text("root's")
    (root / "out" / "sticky" / "f.txt").chmod(0o666)
    paths = ["out/ro/f.txt", "out/locked/f.txt", "out/sticky/f.txt"]
    pipeline(root, "w", [("write_file", {"path": p, "content": "new"}) for p in paths])
    for folder, _, files in os.walk(root):
        for name in [folder, *(os.path.join(folder, f) for f in files)]:
            if not name.startswith(str(root / "out" / "sticky")):
                os.chown(name, NOBODY, NOBODY)
    (root / "out" / "locked").chmod(0o555)  # no name can be added or removed there
    (root / "out" / "sticky").chmod(0o1777)  # root's own, as /tmp is
    nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    out = kavo("run", "w", "-d", root, command=shared_place / "kavo", as_user=nobody)
    assert out.stdout.count("    [s") == 3, out.stdout + out.stderr
    assert f"failed to write {root}/out/ro/f.txt: Permission denied" in out.stdout + out.stderr
    assert (root / "out" / "ro" / "f.txt").read_text() == "read-only"
    assert (root / "out" / "locked" / "f.txt").read_text() == "new"
    assert (root / "out" / "sticky" / "f.txt").read_text() == "new"
    assert (root / "out" / "sticky" / "f.txt").stat().st_uid == 0
    for folder in ["ro", "locked", "sticky"]:
        assert sorted(p.name for p in (root / "out" / folder).iterdir()) == ["f.txt"]


@pytest.fixture
def small_disk(shared_place):
    """A 256 KiB file system at out/small of the shared place's project."""
    disk = shared_place / "proj" / "out" / "small"
    disk.mkdir(parents=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(disk)],
                             capture_output=True, text=True, timeout=60)
    if mounted.returncode != 0:
        pytest.skip("a small tmpfs cannot be mounted here: " + mounted.stderr.strip())
    yield disk
    subprocess.run(["umount", "-l", str(disk)], timeout=60)


def test_a_write_in_place_that_finds_no_room_leaves_the_old_file_whole(shared_place, small_disk):
    if os.geteuid() != 0:
        pytest.skip("needs root to run kavo as the user nobody")
    root = project(shared_place / "proj", {"allowed_dirs": ["out"]})
    old = "twenty-three bytes old\n"
    sizes = {"big.txt": 300_000, "fits.txt": 100_000, "short.txt": 3}
    for name in sizes:
        (small_disk / name).write_text(old)
        (small_disk / name).chmod(0o666)
    pipeline(root, "w", [("write_file", {"path": f"out/small/{name}", "content": "n" * size})
                         for name, size in sizes.items()])
    for folder, _, files in os.walk(root):
        for name in [folder, *(os.path.join(folder, f) for f in files)]:
            os.chown(name, NOBODY, NOBODY)
    small_disk.chmod(0o555)  # no name can be added there: each file is written in place
    nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    out = kavo("run", "w", "-d", root, command=shared_place / "kavo", as_user=nobody)
    assert out.stdout.count("    [s") == 3, out.stdout + out.stderr
    assert (f"failed to write {small_disk}/big.txt: No space left on device"
            in out.stdout + out.stderr)
    assert (small_disk / "big.txt").read_text() == old
    assert (small_disk / "fits.txt").read_text() == "n" * sizes["fits.txt"]
    assert (small_disk / "short.txt").read_text() == "n" * sizes["short.txt"]
    assert sorted(p.name for p in small_disk.iterdir()) == sorted(sizes)


def test_a_file_written_by_root_keeps_its_owner_and_mode(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("only root can write another user's file that is not open to it")
    root = project(tmp_path / "proj", {"allowed_dirs": ["out"]})
    (root / "out").mkdir()
    mine = root / "out" / "mine.txt"
    mine.write_text("private")
    mine.chmod(0o600)
    os.chown(mine, NOBODY, NOBODY)
    pipeline(root, "w", [("write_file", {"path": "out/mine.txt", "content": "rewritten"})])
    out = kavo("run", "w", "-d", root)
    assert out.returncode == 0, out.stdout + out.stderr
    info = mine.stat()
    assert (mine.read_text(), info.st_uid, info.st_gid, info.st_mode & 0o7777) == (
        "rewritten", NOBODY, NOBODY, 0o600)


RENAMER = """
import os, sys, time
folder = sys.argv[1]
for i in range(10**9):
    new = os.path.join(folder, ".status.new")
    with open(new, "w") as f:
        f.write(f"version {i % 2}")
    os.replace(new, os.path.join(folder, "status.txt"))
    time.sleep(0.05)
"""


def test_reads_of_a_file_renamed_into_place_over_and_over_all_succeed(tmp_path):
    root = project(tmp_path / "proj", {"allowed_dirs": []})
    (root / "out").mkdir()
    (root / "out" / "status.txt").write_text("version 1")
    pipeline(root, "r", [("read_file", {"path": "out/status.txt"})] * 200)
    with Swapper(RENAMER, root / "out"):
        out = kavo("run", "r", "-d", root)
    assert out.returncode == 0, out.stdout + out.stderr
    results = [data["kind"]["data"] for tag, data in events(root / ".kavo" / "events.db")
               if tag == "tool_call_completed"]
    assert len(results) == 200
    assert {(r["is_error"], r["result"]) for r in results} <= {
        (False, "version 0"), (False, "version 1")}
