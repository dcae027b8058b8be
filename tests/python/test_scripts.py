"""The scripts of the source tree as a user runs them: `--help`, and how
scripts/test reports the two halves of a test run."""

import os
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR


def fake_programs(folder, names, log, fail_when="never"):
    """Programs that append one line to `log`: their name, the build folder of
    their environment and their arguments; each exits 1 when that line (with a
    blank at its end) holds `fail_when`, else 0."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in names:
        program = folder / name
        program.write_text(
            "#!/bin/sh\n"
            f"line=\"{name} $KAVO_BUILD_DIR $*\"\n"
            f"echo \"$line\" >> '{log}'\n"
            f"case \"$line \" in *'{fail_when}'*) exit 1 ;; esac\n"
        )
        program.chmod(0o755)


@pytest.mark.parametrize("script, args, usage", [
    ("scripts/build", ["--help"], "scripts/build [--all] [CMAKE_ARGS...]"),
    ("scripts/build", ["--all", "-h"], "scripts/build [--all] [CMAKE_ARGS...]"),
    ("scripts/test", ["--help"], "scripts/test"),
    ("scripts/install", ["--help"], "scripts/install [--prefix DIR] [--bin-dir DIR]"),
    ("scripts/setup", ["--help"], "scripts/setup --all"),
    (".ci/run", ["--help"], ".ci/run"),
])
def test_help_prints_the_usage_and_does_nothing_else(tmp_path, script, args, usage):
    log = tmp_path / "calls"
    fake_programs(tmp_path / "bin", ["cmake", "ctest", "ninja", "apt-get", "dpkg-query", "sudo", "npm"], log)
    result = subprocess.run(
        [str(SOURCE_DIR / script), *args], capture_output=True, text=True, timeout=60,
        env={**os.environ, "PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin",
             "KAVO_BUILD_DIR": str(tmp_path / "build")},
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert any(line.startswith(f"  {usage}") for line in result.stdout.splitlines())
    assert not log.exists()
    assert not (tmp_path / "build").exists()


@pytest.mark.parametrize("fail_when, calls, failed", [
    ("never", ["build", "ctest", "build", "ctest"], None),
    # The first half fails in its build or in its tests: the sanitizer half runs all the same.
    ("build {out} --all ", ["build", "build", "ctest"], "tests"),
    ("--test-dir {out} ", ["build", "ctest", "build", "ctest"], "tests"),
    ("--test-dir {out}-sanitize ", ["build", "ctest", "build", "ctest"], "tests under the sanitizers"),
    ("build {out}-sanitize ", ["build", "ctest", "build"], "tests under the sanitizers"),
])
def test_test_script_runs_both_halves_and_fails_if_either_did(tmp_path, fail_when, calls, failed):
    root, out, log = tmp_path / "root", tmp_path / "out", tmp_path / "calls"
    fail_when = fail_when.format(out=out)
    fake_programs(root / "scripts", ["build"], log, fail_when)
    fake_programs(tmp_path / "bin", ["ctest"], log, fail_when)
    shutil.copy(SOURCE_DIR / "scripts" / "test", root / "scripts" / "test")
    result = subprocess.run(
        [str(root / "scripts" / "test")], capture_output=True, text=True, timeout=60,
        env={**os.environ, "PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin", "KAVO_BUILD_DIR": str(out)},
    )
    lines = log.read_text().splitlines()
    assert [line.split()[0] for line in lines] == calls
    assert lines[calls.index("build", 1)].startswith(f"build {out}-sanitize --all -DKAVO_SANITIZE=ON ")
    if failed is None:
        assert (result.returncode, result.stderr) == (0, "")
    else:
        assert (result.returncode, result.stderr.splitlines()[-1]) == (1, f"== failed: {failed} ==")


def test_test_script_gives_its_arguments_to_both_builds(tmp_path):
    root, out, log = tmp_path / "root", tmp_path / "out", tmp_path / "calls"
    fake_programs(root / "scripts", ["build"], log)
    fake_programs(tmp_path / "bin", ["ctest"], log)
    shutil.copy(SOURCE_DIR / "scripts" / "test", root / "scripts" / "test")
    env = {**os.environ, "PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin", "KAVO_BUILD_DIR": str(out)}
    result = subprocess.run([str(root / "scripts" / "test"), "-DX=1", "-DY=a b"],
                            capture_output=True, text=True, timeout=60, env=env)
    assert (result.returncode, result.stderr) == (0, "")
    builds = [line for line in log.read_text().splitlines() if line.startswith("build ")]
    assert [line.endswith(" -DX=1 -DY=a b") for line in builds] == [True, True]

    log.unlink()
    refused = subprocess.run([str(root / "scripts" / "test"), "all"], capture_output=True, text=True,
                             timeout=60, env=env)
    assert (refused.returncode, refused.stderr) == (2, "usage: scripts/test [CMAKE_ARGS...]\n")
    assert not log.exists()


@pytest.mark.parametrize("cache, configure, build", [
    # A fresh folder, or one built for the product alone: the tests stay out.
    (None, "-DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=OFF", "--build {out}"),
    ("KAVO_BUILD_TESTS:BOOL=OFF", "-DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=OFF", "--build {out}"),
    # A folder that holds the tests (a test run may be using it) keeps them.
    ("KAVO_BUILD_TESTS:BOOL=ON", None, "--build {out} --target kavo_product"),
])
def test_product_build_keeps_the_tests_of_a_folder_that_has_them(tmp_path, cache, configure, build):
    root, out, log = tmp_path / "root", tmp_path / "out", tmp_path / "calls"
    fake_programs(root / "scripts", ["setup"], log)
    fake_programs(tmp_path / "bin", ["cmake"], log)
    shutil.copy(SOURCE_DIR / "scripts" / "build", root / "scripts" / "build")
    if cache:
        out.mkdir()
        (out / "CMakeCache.txt").write_text(f"CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n{cache}\n")
    result = subprocess.run([str(root / "scripts" / "build")], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin",
                                 "KAVO_BUILD_DIR": str(out)})
    assert (result.returncode, result.stderr) == (0, "")
    setup, configured, built = log.read_text().splitlines()
    assert setup == f"setup {out} "
    assert configured.endswith(f"--no-warn-unused-cli {configure}" if configure else "--no-warn-unused-cli")
    assert built == f"cmake {out} {build.format(out=out)}"
