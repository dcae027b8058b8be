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


def run_python(code):
    env = {**__import__("os").environ, "PYTHONPATH": str(BUILD_DIR / "python")}
    return subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, env=env, timeout=60)


def test_public_names_and_package_reexport():
    result = run_python(
        "import kavo\nfrom kavo import _kavo_core\n"
        "print([n for n in vars(_kavo_core) if not n.startswith('__')])\n"
        "print(kavo.__all__, kavo.cli_main is _kavo_core.cli_main, kavo.Event is _kavo_core.Event)\n"
        "print(_kavo_core.__doc__)\n"
        "import inspect; print(inspect.signature(_kavo_core.cli_main))\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['Event', 'EventStore', 'EventBus', 'Subscription', 'ToolRegistry', 'Runtime', "
        "'RunPipelineResult', 'StepResult', 'cli_main']",
        "['Event', 'EventBus', 'EventStore', 'RunPipelineResult', 'Runtime', 'StepResult', "
        "'Subscription', 'ToolRegistry', 'cli_main', 'tool'] True True",
        "The native Python module. Importable as `from kavo import _kavo_core`.",
        "(args)",
    ]


def test_reimport_yields_the_same_module_and_starts_no_thread():
    result = run_python(
        "import sys, threading\n"
        "from kavo import _kavo_core as first\n"
        "print(threading.active_count(), len(__import__('os').listdir('/proc/self/task')))\n"
        "del sys.modules['kavo._kavo_core']\n"
        "import importlib; second = importlib.import_module('kavo._kavo_core')\n"
        "print(first is second)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["1 1", "True"]


def test_second_interpreter_cannot_import():
    result = run_python(
        "import kavo._kavo_core\n"
        "import _xxsubinterpreters as interpreters\n"
        "sub = interpreters.create()\n"
        "interpreters.run_string(sub, '''\n"
        "try:\n"
        "    import kavo._kavo_core\n"
        "    print('imported')\n"
        "except ImportError as e:\n"
        "    print('ImportError', 'sub-interpreters' in str(e))\n"
        "''')\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ImportError True\n"
