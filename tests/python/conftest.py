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
