import os
import sys
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ.get("KAVO_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SOURCE_DIR = Path(__file__).resolve().parents[2]

if str(BUILD_DIR / "python") not in sys.path:
    sys.path.insert(0, str(BUILD_DIR / "python"))


@pytest.fixture
def probe():
    """Path of the test-only kavo-probe program in the build folder."""
    return str(BUILD_DIR / "kavo-probe")


def run_on_terminal(argv, env=None, cwd=None, timeout=120, text=True):
    """Runs `argv` with its standard output on a pseudo-terminal (raw mode: no
    newline translation) and standard error on a pipe, as a person sees a
    command's styled output; returns a CompletedProcess."""
    import pty
    import select
    import subprocess
    import threading
    import time
    import tty

    master, slave = pty.openpty()
    tty.setraw(slave)
    proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.PIPE, env=env, cwd=cwd)
    os.close(slave)
    err = []
    reader = threading.Thread(target=lambda: err.append(proc.stderr.read()))
    reader.start()
    out = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            proc.kill()
            raise AssertionError(f"{argv} still running after {timeout}s")
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's far end closed
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    proc.wait(timeout=timeout)
    reader.join(timeout=timeout)
    out, err = bytes(out), err[0]
    if text:
        out, err = out.decode(), err.decode()
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)
