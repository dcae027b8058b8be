"""Packages the `kavo` Python package with the native module that CMake built.

Nothing is compiled here: the module comes from <build folder>/python/kavo
($KAVO_BUILD_DIR, default build/ beside this file), so run scripts/build first
(scripts/install does). setuptools' own scratch folders go to a temporary
folder, never into CMake's build/.
"""

import atexit
import os
import shutil
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
MODULE = "_kavo_core.abi3.so"
SCRATCH = tempfile.mkdtemp(prefix="kavo-setuptools-")
atexit.register(shutil.rmtree, SCRATCH, ignore_errors=True)


def built_module():
    build_dir = Path(os.environ.get("KAVO_BUILD_DIR", ROOT / "build"))
    module = build_dir / "python" / "kavo" / MODULE
    if not module.is_file():
        raise SystemExit(f"{module} is missing: run scripts/build first")
    return module


class BuildWithPrebuiltModule(build_py):
    """Copies the prebuilt module beside the package's Python files."""

    def run(self):
        super().run()
        target = Path(self.build_lib) / "kavo"
        target.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built_module(), target / MODULE)


class BinaryDistribution(Distribution):
    """Holds a native module, so the wheel is tagged for this platform."""

    def has_ext_modules(self):
        return True


setup(
    distclass=BinaryDistribution,
    cmdclass={"build_py": BuildWithPrebuiltModule},
    options={
        "build": {"build_base": os.path.join(SCRATCH, "build")},
        "egg_info": {"egg_base": SCRATCH},
        "bdist_wheel": {"py_limited_api": "cp39"},
    },
)
