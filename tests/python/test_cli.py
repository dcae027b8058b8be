"""The `kavo` command as a user runs it: <build>/kavo in a subprocess."""

import os
import subprocess

import pytest

from conftest import BUILD_DIR

KAVO = str(BUILD_DIR / "kavo")
ABOUT = "Event-sourced agent engine with boundary contracts, hash-chain audit, and declarative pipelines"


def kavo(*args, cwd=None, env=None, executable=KAVO):
    full_env = {k: v for k, v in os.environ.items() if k != "KAVO_VENV_REEXEC"}
    full_env.update(env or {})
    return subprocess.run([executable, *args], capture_output=True, text=True, cwd=cwd, env=full_env, timeout=60)


@pytest.mark.parametrize(
    "args, status, stream, first_line",
    [
        ([], 2, "stderr", ABOUT),
        (["--help"], 0, "stdout", ABOUT),
        (["help", "mcp", "serve"], 0, "stdout", "Serve this project's pipelines as MCP tools over stdio (ADR-0033)."),
        (["--version"], 0, "stdout", "kavo 0.9.0"),
        (["mcp"], 2, "stderr", "MCP server utilities (probe a server, inspect tools)"),
        (["run", "--version"], 2, "stderr", "error: unexpected argument '--version' found"),
        (["events", "--limit", "-1"], 2, "stderr", "error: invalid value '-1' for '--limit <LIMIT>': a negative value is not accepted"),
        (["serve", "--poll-interval-ms", "-1"], 2, "stderr",
         "error: invalid value '-1' for '--poll-interval-ms <POLL_INTERVAL_MS>': a negative value is not accepted"),
        (["schema"], 1, "stderr", "error: specify a config kind (project, agent, pipeline, tool), or use --all"),
        (["mcp", "probe", "fs"], 1, "stderr",
         "error: missing command (usage: kavo mcp probe <name> -- <cmd> [args...])"),
        (["run", "main", "--no-venv", "-d", "nowhere"], 1, "stderr",
         "error: no project.yml found in nowhere. Run `kavo init` first."),
    ],
)
def test_statuses_and_streams(tmp_path, args, status, stream, first_line):
    result = kavo(*args, cwd=tmp_path)
    assert result.returncode == status
    out, other = (result.stdout, result.stderr) if stream == "stdout" else (result.stderr, result.stdout)
    assert out.splitlines()[0] == first_line
    assert other == ""


def test_program_name_is_the_file_name_of_argv0(tmp_path):
    link = tmp_path / "bin" / "kavo-dev"
    link.parent.mkdir()
    link.symlink_to(KAVO)
    result = kavo("--version", executable=str(link))
    assert result.stdout == "kavo-dev 0.9.0\n"


def test_failing_command_writes_only_the_error_line(tmp_path):
    result = kavo("observe", "--dir", "nowhere", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (
        "error: no event store found at nowhere/.kavo/events.db. Run a pipeline first or check --dir.\n"
    )


def test_observe_with_a_store_file_needs_a_terminal(tmp_path):
    (tmp_path / ".kavo").mkdir()
    (tmp_path / ".kavo" / "events.db").write_bytes(b"")
    result = subprocess.run([KAVO, "observe"], cwd=tmp_path, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (
        1, "error: failed to enable raw mode: Inappropriate ioctl for device\n")


def test_output_to_a_full_device_is_an_error(tmp_path):
    with open("/dev/full", "w") as full:
        result = subprocess.run([KAVO, "--version"], stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr == "error: cannot write to standard output: No space left on device\n"


def test_a_reader_that_went_away_ends_the_command_quietly(tmp_path):
    read_end, write_end = os.pipe()
    os.close(read_end)
    result = subprocess.run([KAVO, "--help"], stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60)
    os.close(write_end)
    assert (result.returncode, result.stderr) == (0, "")


# ---------------------------------------------------------------- .env files


def test_env_files_precedence_seen_in_the_store_path(tmp_path):
    project = tmp_path / "project"
    (project / "sub").mkdir(parents=True)
    (project / "project.yml").write_text(
        'name: demo\nstore: "sqlite:${env.KAVO_T_A}-${env.KAVO_T_B}-${env.KAVO_T_C}.db"\n'
    )
    (project / ".env").write_text("KAVO_T_A=dir\nKAVO_T_B=dir\nbroken line\nKAVO_T_C=never\n")
    (tmp_path / ".env").write_text("\ufeffexport KAVO_T_A=cwd\nKAVO_T_B='cwd'\nKAVO_T_C=\"cwd\" # note\n")
    result = kavo("observe", "--dir", "project", cwd=tmp_path, env={"KAVO_T_A": "real"})
    assert result.returncode == 1
    assert result.stderr == (
        "error: no event store found at project/real-dir-cwd.db. Run a pipeline first or check --dir.\n"
    )


# ---------------------------------------------------------------- venv hop


@pytest.fixture
def venv_project(tmp_path):
    """A project whose .venv/bin/kavo records how it was started."""
    bin_dir = tmp_path / ".venv" / "bin"
    bin_dir.mkdir(parents=True)
    marker = tmp_path / "hopped"
    script = bin_dir / "kavo"
    script.write_text(
        "#!/bin/sh\n"
        f'printf "%s|" "$0" "$@" > "{marker}"\n'
        f'printf "%s" "$KAVO_VENV_REEXEC" >> "{marker}"\n'
        "exit 7\n"
    )
    script.chmod(0o755)
    return tmp_path, marker


def test_hop_into_the_project_venv(venv_project):
    project, marker = venv_project
    result = kavo("run", "main", "-i", "a=1 2", "--dir", str(project))
    assert result.returncode == 7
    candidate = f"{project}/.venv/bin/kavo"
    assert marker.read_text() == f"{candidate}|run|main|-i|a=1 2|--dir|{project}|{candidate}"


@pytest.mark.parametrize(
    "args, env, message",
    [
        # Runs here, in this process: the folder holds a venv but no project.
        (["run", "main"], {"KAVO_VENV_REEXEC": ""}, "no project.yml found in"),
        (["--no-venv", "run", "main"], {}, "no project.yml found in"),
        (["run", "main", "--no-venv"], {}, "no project.yml found in"),
        # `fetch` runs here and stops at the missing pyproject.toml.
        (["fetch"], {}, "no pyproject.toml in"),
        # Runs here, in this process: the project has no log yet.
        (["events"], {}, "error: no event store found at "),
    ],
)
def test_no_hop(venv_project, args, env, message):
    project, marker = venv_project
    result = kavo(*args, cwd=project, env=env)
    assert result.returncode == 1
    assert message in result.stderr
    assert not marker.exists()


def test_hop_target_that_cannot_run(venv_project):
    project, marker = venv_project
    (project / ".venv" / "bin" / "kavo").chmod(0o644)
    result = kavo("serve", cwd=project)
    assert result.returncode == 1
    assert result.stderr == (
        f"error: failed to re-exec into project venv ({project}/.venv/bin/kavo): Permission denied\n"
        "hint: rerun with `--no-venv` to skip the venv hop\n"
    )


def test_no_hop_into_the_running_program(venv_project):
    project, marker = venv_project
    target = project / ".venv" / "bin" / "kavo"
    target.unlink()
    # The launcher runs on /usr/bin/python3: the same program once links are resolved.
    target.symlink_to("/usr/bin/python3")
    result = kavo("resume", "s", "--from-step", "a", cwd=project)
    # Ran here: the folder holds a venv but no project.
    assert (result.returncode, result.stderr) == (
        1, f"error: no project.yml found in {project}. Run `kavo init` first.\n")


# ---------------------------------------------------------------- cli_main from Python


def python(code, cwd=None):
    return subprocess.run(
        ["/usr/bin/python3", "-c", code],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=60,
        env={**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")},
    )


@pytest.mark.parametrize(
    "call, message",
    [
        ('cli_main("kavo init")', "argument 'args': Can't extract `str` to `Vec`"),
        ("cli_main(5)", "argument 'args': 'int' object cannot be converted to 'Sequence'"),
        ('cli_main(["kavo", 1])', "argument 'args': 'int' object cannot be converted to 'str'"),
        ("cli_main()", None),
        ('cli_main(["kavo"], ["x"])', None),
    ],
)
def test_cli_main_refuses_wrong_arguments(call, message):
    result = python(f"from kavo import cli_main\ntry:\n    {call}\nexcept TypeError as e:\n    print(e)\n")
    assert result.returncode == 0, result.stderr
    if message is not None:
        assert result.stdout == message + "\n"
    else:
        assert result.stdout.strip() != ""


def test_cli_main_takes_a_tuple_and_ends_the_process_on_help():
    result = python('from kavo import cli_main\ncli_main(("/x/kavo", "-V"))\nprint("after")\n')
    assert (result.returncode, result.stdout) == (0, "kavo 0.9.0\n")


def test_failing_cli_main_keeps_earlier_output_and_skips_finally(tmp_path):
    code = (
        "import atexit, sys\n"
        "from kavo import cli_main\n"
        "atexit.register(lambda: print('exit handler'))\n"
        "print('before', flush=False)\n"
        "sys.stderr.write('err before\\n')\n"
        "try:\n"
        "    cli_main(['kavo', 'schema'])\n"
        "finally:\n"
        "    print('finally')\n"
    )
    result = python(code, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == "before\n"
    assert result.stderr == ("err before\nerror: specify a config kind (project, agent, pipeline, tool), "
                             "or use --all\n")


def test_real_hop_into_a_venv_made_by_install(tmp_path):
    from conftest import SOURCE_DIR

    project = tmp_path / "project"
    project.mkdir()
    installed = subprocess.run(
        [str(SOURCE_DIR / "scripts" / "install"), "--prefix", str(project / ".venv"), "--bin-dir", ""],
        capture_output=True,
        text=True,
        # The folder the tests run from: it is built already, so the install
        # compiles nothing, whatever the compiler cache holds, and keeps its tests.
        env={**os.environ, "KAVO_BUILD_DIR": str(BUILD_DIR)},
        timeout=300,
    )
    assert installed.returncode == 0, installed.stderr
    assert [line for line in installed.stdout.splitlines() if "Building" in line or "Linking" in line] == []
    assert "KAVO_BUILD_TESTS:BOOL=ON" in (BUILD_DIR / "CMakeCache.txt").read_text().splitlines()
    assert installed.stdout.splitlines()[-1] == f"kavo installed: {project}/.venv/bin/kavo"
    # Code in a .pth file runs when the venv's interpreter starts: proof of the hop.
    marker = tmp_path / "venv-started"
    (site,) = (project / ".venv" / "lib").glob("python3*/site-packages")
    (site / "kavo_test_marker.pth").write_text(
        f"import os; open({str(marker)!r}, 'w').write(os.environ.get('KAVO_VENV_REEXEC', ''))\n"
    )
    result = kavo("run", "main", "--dir", str(project))
    assert (result.returncode, result.stderr) == (
        1, f"error: no project.yml found in {project}. Run `kavo init` first.\n")
    assert marker.read_text() == f"{project}/.venv/bin/kavo"
    assert not (SOURCE_DIR / "kavo_core.egg-info").exists()
    assert not (SOURCE_DIR / "python" / "kavo_core.egg-info").exists()


def test_working_directory_gone(tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    code = (
        f"import os, subprocess\nos.chdir({str(gone)!r})\nos.rmdir({str(gone)!r})\n"
        f"for args in (['observe'], ['run', 'x']):\n"
        f"    r = subprocess.run([{KAVO!r}, *args], capture_output=True, text=True)\n"
        "    print(r.returncode, r.stderr, end='')\n"
    )
    result = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout == (
        "1 error: cannot determine current directory: No such file or directory\n"
        "1 error: cannot determine current directory: No such file or directory\n"
    )


def test_hop_refuses_an_argument_holding_nul(venv_project):
    project, marker = venv_project
    result = python(f"from kavo import cli_main\ncli_main(['kavo', 'run', 'a\\0b', '--dir', {str(project)!r}])\n")
    assert result.returncode == 1
    assert result.stderr == (
        f"error: failed to re-exec into project venv ({project}/.venv/bin/kavo): an argument holds a NUL byte\n"
        "hint: rerun with `--no-venv` to skip the venv hop\n"
    )
    assert not marker.exists()
