"""Discovery of a project's tools/*.py as the command line loads a project:
which files run, in which order and under which module names, and which
objects become tools. A pipeline step that names a tool validates only when
discovery found that tool."""
import os
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")

LOGS = "import os\nopen(os.environ['TOOLS_LOG'], 'a').write(__name__ + '\\n')\n"


def make_project(root, tools):
    (root / "tools").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text("name: p\n")
    for name, text in tools.items():
        path = root / "tools" / os.fsdecode(name)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text)
    return root


def load(root, tool, env=None):
    """Loads the project with one tool step naming `tool`; the loader's error text."""
    (root / "pipelines" / "check.yml").write_text(
        f"name: check\nsteps:\n  - id: s\n    tool: {tool}\n    args: {{}}\n")
    full_env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    full_env.update(env or {})
    # A resume plan loads the whole project (reading the log alone imports nothing).
    result = subprocess.run([KAVO, "--no-venv", "resume", "x", "--from-step", "s", "--dry-run",
                             "--dir", str(root)], capture_output=True, text=True, env=full_env,
                            timeout=60)
    assert result.returncode == 1, result.stdout
    return result.stderr


def known(root, *names, env=None):
    """The names among `names` that discovery found."""
    return [name for name in names if "unknown tool" not in load(root, name, env)]


def test_files_run_in_byte_order_as_modules_of_the_tools_package(tmp_path):
    marked = "from kavo import tool\n@tool\ndef {0}():\n    return '{0}'\n"
    root = make_project(tmp_path / "p", {
        "b.py": LOGS + "import _kavo_tools.a\nopen(os.environ['TOOLS_LOG'], 'a').write(_kavo_tools.a.NAME + '\\n')\n"
                + marked.format("bee"),
        "a.py": LOGS + "NAME = 'sibling ' + __name__\n" + marked.format("ay"),
        "A.py": LOGS + marked.format("big_ay"),
        # Named like standard and package modules: those must stay what they are.
        "json.py": LOGS + "import json as std\nassert std.dumps([1]) == '[1]'\n" + marked.format("from_json"),
        "kavo.py": LOGS + "import kavo\nassert kavo.ToolRegistry\n" + marked.format("from_kavo"),
        os.fsencode("\udcff.py"): LOGS,
        "notes.PY": LOGS, "util.pyc": LOGS, ".py": LOGS,
    })
    (root / "tools" / "dir.py").mkdir()
    log = tmp_path / "log"
    env = {"TOOLS_LOG": str(log)}
    assert "no event store found" in load(root, "from_kavo", env)
    assert log.read_text().splitlines() == [
        "_kavo_tools.A", "_kavo_tools.a", "_kavo_tools.b", "sibling _kavo_tools.a",
        "_kavo_tools.json", "_kavo_tools.kavo", "_kavo_tools.anon_kavo_tool",
    ]
    assert known(root, "big_ay", "ay", "bee", "from_json", "from_kavo", "dir", env=env) == [
        "big_ay", "ay", "bee", "from_json", "from_kavo"]


def test_no_tools_folder_or_a_file_named_tools_finds_nothing(tmp_path):
    root = tmp_path / "p"
    (root / "pipelines").mkdir(parents=True)
    (root / "project.yml").write_text("name: p\n")
    assert "unknown tool `x`" in load(root, "x")
    (root / "tools").write_text("not a folder")
    assert "unknown tool `x`" in load(root, "x")


GOOD = "from kavo import tool\n@tool\ndef good():\n    return 1\n"


@pytest.mark.parametrize("name, text, found, missing", [
    ("syntax", "from kavo import tool\n@tool\ndef lost(:\n", [], ["lost"]),
    ("raises", "from kavo import tool\n@tool\ndef lost(): pass\nraise ValueError('at import')\n",
     [], ["lost"]),
    ("not_utf8", b"from kavo import tool\n@tool\ndef lost(): return '\xff'\n", [], ["lost"]),
    ("nul", "from kavo import tool\n@tool\ndef lost(): pass\n# \0\n", [], ["lost"]),
    ("second_unresolved", "from kavo import tool\n@tool\ndef lost(): pass\n"
                          "@tool\ndef later(x: 'Undefined'): pass\n", [], ["lost", "later"]),
    ("marker_int", "from kavo import tool\n@tool\ndef lost(): pass\n"
                   "def odd(): pass\nodd._kavo_tool = 1\n", [], ["lost", "odd"]),
    ("marker_none", "def odd(): pass\nodd._kavo_tool = None\n"
                    "from kavo import tool\n@tool\ndef lost(): pass\n", [], ["lost", "odd"]),
    ("name_int", "from kavo import tool\n@tool\ndef lost(): pass\n"
                 "def odd(): pass\nodd._kavo_tool = True\nodd._kavo_tool_name = 5\n", [], ["lost", "odd"]),
    ("flags", "from kavo import tool\n@tool(name='alias', description='')\ndef renamed(): pass\n"
              "def off(): pass\noff._kavo_tool = False\n"
              "def loose(): pass\nloose._kavo_tool = True\nloose._kavo_tool_requires_approval = None\n"
              "class Unreadable:\n    def __getattr__(self, name): raise RuntimeError('no')\n"
              "thing = Unreadable()\n"
              "bound_twice = loose\n",
     ["alias", "loose"], ["renamed", "off", "thing", "bound_twice"]),
])
def test_a_failing_file_drops_only_its_own_tools(tmp_path, name, text, found, missing):
    root = make_project(tmp_path / "p", {"a_good.py": GOOD, f"{name}.py": text, "z_good.py": GOOD.replace("good", "last")})
    assert known(root, "good", "last", *found, *missing) == ["good", "last", *found]
