import json
import subprocess


def run(probe, command, stdin):
    return subprocess.run([probe, command], input=stdin, capture_output=True, text=True)


def test_roundtrip_writes_a_freshly_made_event_back_byte_for_byte(probe):
    made = subprocess.run([probe, "new", "s", "1"], capture_output=True, text=True, check=True).stdout
    out = run(probe, "roundtrip", made)
    assert out.returncode == 0, out.stderr
    assert out.stdout == made


def test_roundtrip_normalises_accepted_forms(probe):
    text = json.dumps({
        "source": "engine",
        "kind": {"data": {"success": True}, "type": "WorkflowCompleted", "extra": [[[]]]},
        "timestamp": "2024-05-01 12:00:00.5+02:00",
        "sequence": 3,
        "stream_id": "s",
        "id": "{0B5C8F1E-4A1D-4C2B-9A7E-1F2E3D4C5B6A}",
    }, indent=2)
    out = run(probe, "roundtrip", text)
    assert out.returncode == 0, out.stderr
    assert out.stdout == (
        '{"id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a","stream_id":"s","sequence":3,'
        '"timestamp":"2024-05-01T10:00:00.500Z","kind":{"type":"WorkflowCompleted","data":{"success":true}},'
        '"correlation_id":null,"causation_id":null,"source":"engine"}\n')


def test_probe_failures_print_the_read_error_and_exit_1(probe):
    cases = [
        ("roundtrip", "", "EOF while parsing a value at line 1 column 0\n"),
        ("roundtrip", "x", "expected value at line 1 column 1\n"),
        ("kind-value", '{"type":"WorkflowCompleted"}', "missing field `data` at line 1 column 28\n"),
        ("kind-value", '{"type":"WorkflowCompleted","data":{"success":true}} x',
         "trailing characters at line 1 column 54\n"),
    ]
    for command, stdin, stderr in cases:
        out = run(probe, command, stdin)
        assert (out.returncode, out.stdout, out.stderr) == (1, "", stderr), (command, stdin)


def test_kind_value_prints_the_sorted_value_form(probe):
    out = run(probe, "kind-value",
              '["OutputResolved", {"via": {"skipped": ["b"], "form": "any_of"}, "chosen_step": "a"}]\n')
    assert out.returncode == 0, out.stderr
    assert out.stdout == '{"data":{"chosen_step":"a","via":{"form":"any_of","skipped":["b"]}},"type":"OutputResolved"}\n'
