"""The probe reads its inputs by the loader's rules: FILE arguments must be
regular files within the size limit, standard input gets the size limit. And
no input ends a load with an abort, not even one that exhausts memory."""
import os
import resource
import subprocess


def run(probe, *args, stdin=None, preexec_fn=None):
    return subprocess.run([probe, *map(str, args)], capture_output=True, text=True, stdin=stdin,
                          timeout=60, preexec_fn=preexec_fn)


def test_fifos_devices_and_huge_files_end_in_an_error(probe, tmp_path):
    fifo = tmp_path / "fifo.yml"
    os.mkfifo(fifo)
    huge = tmp_path / "huge.yml"
    with open(huge, "wb") as f:
        f.truncate((16 << 20) + 1)
    cases = [
        (["project", fifo], f"failed to read config file: {fifo}"),
        (["project", "/dev/zero"], "failed to read config file: /dev/zero"),
        (["project", huge], f"failed to read config file: {huge}"),
        (["agent", fifo], f"failed to read config file: {fifo}"),
        (["pipeline", "/dev/zero"], "failed to read config file: /dev/zero"),
    ]
    for args, first_line in cases:
        out = run(probe, *args)
        assert (out.returncode, out.stdout) == (1, ""), args
        assert out.stderr.splitlines()[0] == first_line, args

    for command in ["roundtrip", "kind-value"]:
        with open("/dev/zero", "rb") as zero:
            out = run(probe, command, stdin=zero)
        assert (out.returncode, out.stderr) == (1, "standard input: larger than 16 MiB\n")


def limit_address_space(megabytes):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return apply


def test_a_load_that_exhausts_memory_is_an_error_of_the_file(probe, tmp_path):
    (tmp_path / "pipelines").mkdir()
    (tmp_path / "project.yml").write_text("name: demo\n")
    pipeline = tmp_path / "pipelines" / "p.yml"
    pipeline.write_text("name: p\nsteps: []\n")
    limited = limit_address_space(128)
    # The same limit leaves room for an ordinary load ...
    out = run(probe, "load", tmp_path, preexec_fn=limited)
    assert out.returncode == 0, out.stderr
    # ... but not for the two million nodes of a 4 MiB flow sequence.
    pipeline.write_text("name: p\nsteps: []\nx: [" + "a," * (2 << 20) + "a]\n")
    out = run(probe, "load", tmp_path, preexec_fn=limited)
    assert out.returncode == 1
    assert out.stderr.splitlines() == [f"invalid YAML in {pipeline}", "message: out of memory"]
