import json
import subprocess


def describe(probe, *events):
    lines = "".join(json.dumps(e) + "\n" for e in events)
    out = subprocess.run([probe, "describe"], input=lines, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def event(kind, data, seq=1):
    return {
        "id": "0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a",
        "stream_id": "s",
        "sequence": seq,
        "timestamp": "2026-01-01T10:00:00Z",
        "kind": {"type": kind, "data": data},
        "correlation_id": None,
        "causation_id": None,
        "source": "engine",
    }


def test_describe_prints_one_record_per_event_as_recorded(probe):
    out = describe(
        probe,
        event("ToolCallCompleted", {"call_id": "t1", "result": "r", "result_preview": "\u001b[2Jok",
                                    "is_error": True, "duration_ms": 7, "replayed": False}),
        event("UserMessageReceived", {"content": {"User": "hi"}, "connector": "stdin"}),
    )
    assert out[0] == {
        "label": "Tool done", "summary": "7ms \u001b[2Jok",
        "detail": "call_id: t1\nduration: 7ms\nerror: true\nresult: \u001b[2Jok",
        "icon": "\u2717", "tone": 2, "depth": 2,
    }
    assert out[1]["summary"] == "stdin: hi"
    assert list(out[1]) == ["label", "summary", "detail", "icon", "tone", "depth"]


def test_describe_refuses_a_line_that_is_not_an_event(probe):
    out = subprocess.run([probe, "describe"], input="{}\n", capture_output=True, text=True)
    assert out.returncode == 1
    assert out.stderr.startswith("serialization error: ")
