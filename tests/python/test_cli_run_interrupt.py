"""Ctrl+C on `kavo run`, as a terminal sends it to the foreground process group."""
import os
import signal
import subprocess

from test_cli_mcp_tasks import poll, sleep_running
from test_cli_run import KAVO


def test_ctrl_c_ends_the_run_and_the_command_its_step_runs(tmp_path):
    seconds = f"3600.{os.getpid()}5"
    (tmp_path / "pipelines").mkdir()
    (tmp_path / "project.yml").write_text(
        "name: demo\npolicy: {enabled: true, allow: ['sleep *'], deny: []}\n")
    (tmp_path / "pipelines" / "main.yml").write_text(
        "name: main\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
        f"    args: {{command: \"sleep {seconds}\"}}\n")
    run = subprocess.Popen([KAVO, "run", "main", "-d", str(tmp_path)], start_new_session=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert poll(lambda: sleep_running(seconds))
        os.killpg(run.pid, signal.SIGINT)
        run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
    # Ended by the signal, as any program Ctrl+C ends, and its command with it.
    assert run.returncode == -signal.SIGINT
    assert poll(lambda: not sleep_running(seconds))
