"""The asynchronous runtime build and shutdown through kavo-probe, with the test-only plugin
types: what is started, in which order, what a failed start prints, and how shutdown stops it."""
import re
import subprocess


def run(probe, *args):
    return subprocess.run([probe, *map(str, args)], capture_output=True, text=True, timeout=60)


def make_project(root, connectors="", outputs=""):
    root.mkdir()
    text = "name: demo\n"
    if connectors:
        text += "connectors:\n" + connectors
    if outputs:
        text += "outputs:\n" + outputs
    (root / "project.yml").write_text(text)
    return root


def test_plugins_are_started_listed_and_stopped_in_order(probe, tmp_path):
    root = make_project(
        tmp_path / "p",
        connectors="  - {type: test_marker, name: c1}\n  - {type: test_failstart, name: f}\n"
        "  - {type: test_marker, name: c2}\n",
        outputs="  - {type: test_marker, name: o1}\n",
    )
    result = run(probe, "build", root, "--async", "--test-plugins", "--shutdown")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert [l for l in lines if l.startswith("plugin ")] == [
        "plugin c1 test_marker",
        "plugin c2 test_marker",
        "plugin o1 test_marker",
    ]
    assert re.fullmatch(r"shutdown_plugins_ms \d+", lines[-2])
    assert lines[-1] == "shutdown_mcp_ms 0"
    assert result.stderr == (
        "kavo: connector 'f' (test_failstart) not started: internal error: test start failure\n"
    )
    assert (root / "plugins.log").read_text() == (
        "c1 started\nc2 started\no1 started\nc1 stopped\nc2 stopped\no1 stopped\n"
    )
    assert (root / ".kavo" / "connectors.db").is_file()


def test_section_errors_and_unknown_types(probe, tmp_path):
    root = make_project(tmp_path / "p", connectors="  - {type: test_marker}\n",
                        outputs="  - {type: test_marker, fail: true}\n")
    result = run(probe, "build", root, "--async", "--test-plugins")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "outputs: invalid config for 'test_marker' (type 'test_marker'): refused by test\n"
    )
    # The connector started before the faulty outputs section was stopped again.
    assert (root / "plugins.log").read_text() == "test_marker started\ntest_marker stopped\n"

    # Without the test types no factory serves the word.
    other = make_project(tmp_path / "q", connectors="  - {type: test_marker}\n")
    result = run(probe, "build", other, "--async")
    assert (result.returncode, result.stderr) == (1, "connectors: unknown plugin type 'test_marker'\n")


def test_stdin_connectors_stay_out_when_standard_input_is_the_wire(probe, tmp_path):
    root = make_project(tmp_path / "p", connectors="  - {type: stdin, name: typed}\n"
                        "  - {type: stdin}\n  - {type: test_marker, name: c1}\n")
    plain = run(probe, "build", root, "--async", "--test-plugins", "--shutdown")
    assert plain.returncode == 0, plain.stderr
    assert [l for l in plain.stdout.splitlines() if l.startswith("plugin ")] == [
        "plugin typed stdin", "plugin stdin stdin", "plugin c1 test_marker"]

    wire = run(probe, "build", root, "--async", "--test-plugins", "--shutdown", "--stdin-wire")
    assert wire.returncode == 0, wire.stderr
    assert [l for l in wire.stdout.splitlines() if l.startswith("plugin ")] == [
        "plugin c1 test_marker"]
    why = "stdin connector is not available under mcp serve (standard input carries the MCP wire)"
    assert wire.stderr == (f"kavo: connector 'typed' (stdin) not started: {why}\n"
                           f"kavo: connector 'stdin' (stdin) not started: {why}\n")
