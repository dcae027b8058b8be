"""A log the user may read but not write (another account's, or one copied to
read-only media) reads and verifies; writes fail with SQLite's read-only error,
and nothing in the folder changes. Run as root, the reader is the unprivileged
user nobody (setpriv); otherwise it is the test's own user with the write bits
taken away."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

NOBODY = 65534
READ_ONLY_ERROR = "connection error: attempt to write a readonly database\n"


def run(cmd, stdin=None):
    return subprocess.run(cmd, capture_output=True, text=True, input=stdin)


def as_reader(cmd):
    if os.geteuid() != 0:
        return cmd
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd]


@pytest.fixture
def place(probe):
    """A folder every user may enter, holding a copy of the probe (the build
    folder may not be open to other users) and a store folder `logs`."""
    root = Path(tempfile.mkdtemp(prefix="kavo-access-"))
    root.chmod(0o755)
    shutil.copy2(probe, root / "kavo-probe")
    (root / "logs").mkdir()
    yield root
    for path in [root / "logs", *(root / "logs").iterdir()]:
        path.chmod(0o755)
    shutil.rmtree(root)


def write_store(probe, db):
    events = run([probe, "new", "s", "5"]).stdout
    out = run([probe, "append", str(db)], stdin=events)
    assert out.returncode == 0, out.stderr


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


@pytest.mark.parametrize("folder_mode", [
    0o555,  # read-only media or another account's folder: read as immutable
    0o777,  # only the file is protected: SQLite may keep its -shm beside it
])
def test_a_store_that_cannot_be_written_can_be_read(probe, place, folder_mode):
    logs = place / "logs"
    db = logs / "events.db"
    write_store(probe, db)
    db.chmod(0o444)
    logs.chmod(folder_mode)
    before = db.read_bytes()
    reader = str(place / "kavo-probe")

    assert run(as_reader([reader, "verify", str(db), "s"])).stdout == "5\n"
    assert run(as_reader([reader, "count", str(db), "s"])).stdout == "5\n"
    assert len(run(as_reader([reader, "read", str(db), "s", "4"])).stdout.splitlines()) == 2
    stats = run(as_reader([reader, "stats", str(db)]))
    assert stats.stdout.splitlines()[0] == '{"max_global_seq":5}', stats.stderr

    events = run([probe, "new", "s", "1"]).stdout
    for cmd, stdin in [([reader, "append", str(db)], events), ([reader, "checkpoint", str(db)], None)]:
        out = run(as_reader(cmd), stdin=stdin)
        assert (out.returncode, out.stdout, out.stderr) == (1, "", READ_ONLY_ERROR), cmd[1]
    assert db.read_bytes() == before
    if folder_mode == 0o555:
        assert sorted(p.name for p in logs.iterdir()) == ["events.db"]


def test_a_wal_file_beside_it_in_a_read_only_folder_is_named_as_the_cause(probe, place):
    logs = place / "logs"
    db = logs / "events.db"
    write_store(probe, db)
    (logs / "events.db-wal").touch()
    db.chmod(0o444)
    logs.chmod(0o555)
    out = run(as_reader([str(place / "kavo-probe"), "verify", str(db), "s"]))
    assert out.returncode == 1
    assert out.stderr == (
        "connection error: unable to open database file (the file is in WAL mode and a -wal file "
        "lies beside it in a folder that is not writable: SQLite cannot create the -shm file it "
        "needs to read them)\n")


def test_an_append_after_a_cut_off_tail_is_refused(probe, tmp_path):
    db = str(tmp_path / "events.db")
    write_store(probe, db)
    subprocess.run(["sqlite3", db, "DELETE FROM events WHERE sequence = 5"], check=True)
    dump = run(["sqlite3", db, ".dump"]).stdout

    out = run([probe, "append", db], stdin=run([probe, "new", "s", "1"]).stdout)
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == ("connection error: chain of stream 's' does not match its head (tail is "
                          "sequence 4, head records sequence 5); nothing was appended, verify "
                          "shows why\n")
    assert run(["sqlite3", db, ".dump"]).stdout == dump
    out = run([probe, "verify", db, "s"])
    assert out.stderr == ("connection error: Stream truncated: tail is sequence 4 but head records "
                          "sequence 5 (missing 1 event(s))\n")
