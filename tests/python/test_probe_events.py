import json
import re
import subprocess


def run(probe, *args):
    return subprocess.run([probe, *args], capture_output=True, text=True)


def test_new_prints_one_fresh_event_per_line(probe):
    out = run(probe, "new", "my stream", "3")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 3
    events = [json.loads(line) for line in lines]
    for line, event in zip(lines, events):
        assert list(event) == ["id", "stream_id", "sequence", "timestamp", "kind",
                               "correlation_id", "causation_id", "source"]
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", event["id"])
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z", event["timestamp"])
        assert line.endswith(',"kind":{"type":"WorkflowCompleted","data":{"success":true}},'
                             '"correlation_id":null,"causation_id":null,"source":"probe"}')
        assert event["stream_id"] == "my stream" and event["sequence"] == 0
    assert len({e["id"] for e in events}) == 3
    # Padded to nine fraction digits, RFC 3339 UTC texts compare like their instants.
    def padded(stamp):
        whole, _, fraction = stamp.rstrip("Z").partition(".")
        return whole + "." + fraction.ljust(9, "0")
    stamps = [padded(e["timestamp"]) for e in events]
    assert stamps == sorted(stamps)


def test_new_with_zero_prints_nothing_and_bad_counts_are_usage_errors(probe):
    out = run(probe, "new", "s", "0")
    assert out.returncode == 0 and out.stdout == ""
    for args in (["new", "s"], ["new", "s", "-1"], ["new", "s", "x"], ["new", "s", "1", "2"]):
        out = run(probe, *args)
        assert out.returncode == 2, args
        assert out.stderr == "usage: kavo-probe new STREAM N\n"
