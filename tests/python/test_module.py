import subprocess
import sys

from conftest import BUILD_DIR


def test_module_is_stable_abi_build():
    from kavo import _kavo_core

    assert _kavo_core.__file__.endswith(".abi3.so")
    assert _kavo_core.__name__ == "kavo._kavo_core"


def test_module_exports_only_its_init_symbol():
    so = next((BUILD_DIR / "python" / "kavo").glob("_kavo_core*.so"))
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True, check=True)
    exported = sorted(line.split()[-1] for line in out.stdout.splitlines() if line.split()[-2] in "TDBRW")
    assert exported == ["PyInit__kavo_core"]
