"""kavo-probe cli-parse: the parsed record as JSON, or what `kavo` itself would print."""

import json
import subprocess


def test_parsed_record_and_outcomes(probe):
    parsed = subprocess.run([probe, "cli-parse", "kavo", "runs", "-l", "+3", "--no-venv"], capture_output=True, text=True)
    assert parsed.returncode == 0
    assert json.loads(parsed.stdout) == {
        "no_venv": True,
        "command": "runs",
        "args": {"pipeline": None, "limit": 3, "raw": False, "dir": None},
    }
    version = subprocess.run([probe, "cli-parse", "/bin/kavo", "-V"], capture_output=True, text=True)
    assert (version.returncode, version.stdout, version.stderr) == (0, "kavo 0.9.0\n", "")
    error = subprocess.run([probe, "cli-parse", "kavo", "verify", "extra"], capture_output=True, text=True)
    assert (error.returncode, error.stdout) == (2, "")
    assert error.stderr == (
        "error: unexpected argument 'extra' found\n\n"
        "Usage: kavo verify [OPTIONS]\n\n"
        "For more information, try '--help'.\n"
    )
