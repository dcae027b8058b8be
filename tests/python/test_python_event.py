"""The Python Event class: construction from a kind dict, the id setters, the
JSON round trip, the timestamp text, and what cannot be changed."""
import inspect
import json
import subprocess

import pytest

from kavo import Event, EventStore

COMPLETED = {"type": "WorkflowCompleted", "data": {"success": True}}
REQUESTED = {"type": "PipelineRequested", "data": {"pipeline": "main", "inputs": {"q": "x"}}}
UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


@pytest.mark.parametrize("kind, tag", [
    (COMPLETED, "workflow_completed"),
    (REQUESTED, "pipeline_requested"),
    # The key order of the dict does not matter.
    ({"data": {"success": False}, "type": "WorkflowCompleted"}, "workflow_completed"),
])
def test_accepted_kinds(kind, tag):
    event = Event("s1", kind, "cli")
    assert event.kind_tag == tag
    assert event.kind == {"type": kind["type"], "data": kind["data"]}
    assert (event.sequence, event.correlation_id, event.causation_id) == (0, None, None)
    assert event.timestamp.endswith("+00:00")
    assert len(event.id) == 36 and event.id == event.id.lower()


@pytest.mark.parametrize("kind, exception, text", [
    ({"type": "workflow_completed", "data": {"success": True}}, ValueError,
     "Invalid event kind: unknown variant `workflow_completed`"),
    ({"type": "NoSuchKind", "data": {}}, ValueError, "Invalid event kind: "),
    ({"type": "WorkflowCompleted", "data": {}}, ValueError, "Invalid event kind: missing field `success`"),
    ({"type": "WorkflowCompleted", "data": {"success": float("nan")}}, ValueError, "Invalid event kind: "),
    ([COMPLETED], TypeError, "argument 'kind': "),
    ({"type": "WorkflowCompleted", "data": {"success": object()}}, TypeError, "Object of type object is not JSON serializable"),
])
def test_refused_kinds(kind, exception, text):
    with pytest.raises(exception) as caught:
        Event("s", kind, "cli")
    assert str(caught.value).startswith(text), str(caught.value)


@pytest.mark.parametrize("args, name", [((1, COMPLETED, "x"), "stream_id"),
                                        (("s", COMPLETED, b"x"), "source")])
def test_text_arguments_must_be_str(args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        Event(*args)


def test_every_event_gets_its_own_id():
    assert len({Event("s", COMPLETED, "x").id for _ in range(100)}) == 100


@pytest.mark.parametrize("text", [
    UUID, UUID.upper(), "{" + UUID + "}", "urn:uuid:" + UUID, UUID.replace("-", ""),
])
def test_uuid_forms_accepted(text):
    event = Event("s", COMPLETED, "x")
    assert event.with_correlation(text) is None
    assert event.with_causation(text) is None
    assert (event.correlation_id, event.causation_id) == (UUID, UUID)


@pytest.mark.parametrize("text", [" " + UUID, UUID + " ", "", "URN:UUID:" + UUID, UUID[:-1] + "g"])
def test_uuid_forms_refused_leave_the_event_unchanged(text):
    event = Event("s", COMPLETED, "x")
    event.with_correlation(UUID)
    with pytest.raises(ValueError, match="^Invalid UUID: "):
        event.with_correlation(text)
    assert event.correlation_id == UUID
    with pytest.raises(TypeError, match="^argument 'id': "):
        event.with_causation(42)


def test_second_id_replaces_the_first():
    other = "00000000-0000-4000-8000-000000000000"
    event = Event("s", COMPLETED, "x")
    event.with_causation(UUID)
    event.with_causation(id=other)
    assert event.causation_id == other


def test_json_round_trip_keeps_every_field():
    event = Event("s", REQUESTED, "cli")
    event.with_correlation(UUID)
    text = event.to_json()
    assert " " not in text and json.loads(text)["timestamp"].endswith("Z")
    assert event.timestamp.endswith("+00:00")
    back = Event.from_json(text)
    fields = ["id", "stream_id", "sequence", "timestamp", "kind", "correlation_id", "causation_id", "source"]
    assert [getattr(back, f) for f in fields] == [getattr(event, f) for f in fields]
    assert back.to_json() == text
    # A value, not an identity: equal fields do not make equal objects.
    assert back != event


@pytest.mark.parametrize("text, exception, message", [
    ("{", ValueError, "^Invalid JSON: "),
    ('{"id": 1}', ValueError, "^Invalid JSON: "),
    (b"{}", TypeError, "^argument 'json': "),
])
def test_from_json_refusals(text, exception, message):
    with pytest.raises(exception, match=message):
        Event.from_json(text)


def test_kind_is_a_fresh_dict_each_time():
    event = Event("s", REQUESTED, "cli")
    given = event.kind
    given["data"]["pipeline"] = "changed"
    given["type"] = "Other"
    assert event.kind == REQUESTED
    assert event.kind is not event.kind


def test_constructor_keeps_no_reference_to_the_callers_dict():
    kind = json.loads(json.dumps(REQUESTED))
    event = Event("s", kind, "cli")
    kind["data"]["inputs"]["q"] = "changed"
    assert event.kind == REQUESTED


@pytest.mark.parametrize("name", ["id", "stream_id", "sequence", "timestamp", "source",
                                  "correlation_id", "causation_id", "kind_tag", "kind"])
def test_properties_are_read_only(name):
    event = Event("s", COMPLETED, "x")
    with pytest.raises(AttributeError):
        setattr(event, name, "x")


def test_repr_signatures_and_docstrings():
    event = Event(stream_id="it's", kind=COMPLETED, source="cl'i")
    assert repr(event) == "Event(stream_id='it's', kind='workflow_completed', seq=0, source='cl'i')"
    assert str(inspect.signature(Event)) == "(stream_id, kind, source)"
    assert str(inspect.signature(event.with_correlation)) == "(id)"
    assert str(inspect.signature(Event.from_json)) == "(json)"
    assert Event.to_json.__doc__ == "Serialize the full event to JSON."
    assert "dict" in Event.__doc__


@pytest.mark.parametrize("fraction, shown", [
    ("", ""), (".000", ""), (".120", ".120"), (".123456", ".123456"),
    (".123456789", ".123456789"), (".5", ".500"), (".000001", ".000001"),
])
def test_timestamps_of_stored_events_keep_the_fewest_exact_digits(probe, tmp_path, fraction, shown):
    made = subprocess.run([probe, "new", "t", "1"], capture_output=True, text=True, check=True)
    record = json.loads(made.stdout)
    record["timestamp"] = "2026-03-04T05:06:07" + fraction + "Z"
    db = str(tmp_path / "events.db")
    subprocess.run([probe, "append", db], input=json.dumps(record) + "\n",
                   capture_output=True, text=True, check=True)
    [event] = EventStore(db).read_stream("t", 0)
    assert event.timestamp == "2026-03-04T05:06:07" + shown + "+00:00"
    assert json.loads(event.to_json())["timestamp"] == "2026-03-04T05:06:07" + shown + "Z"
