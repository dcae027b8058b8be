"""The Python EventBus and Subscription classes: delivery, queue bounds,
correlation filters, separate buses, the end of a bus, timeouts and the
receive lock shared by threads."""
import gc
import inspect
import math
import sqlite3
import threading
import time

import pytest

from kavo import Event, EventBus, EventStore, Subscription

COMPLETED = {"type": "WorkflowCompleted", "data": {"success": True}}
UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"
OTHER = "00000000-0000-4000-8000-000000000000"
GUARD = 30  # seconds: a hang guard, never a timing expectation


def event(stream="s", correlation=None):
    made = Event(stream, COMPLETED, "py")
    if correlation:
        made.with_correlation(correlation)
    return made


@pytest.fixture
def store(tmp_path):
    return EventStore(str(tmp_path / "events.db"))


def in_thread(function):
    """Runs `function` in a thread; returns a getter that joins it and yields its result."""
    box = {}

    def run():
        try:
            box["value"] = function()
        except BaseException as error:  # noqa: B036 (handed back to the test)
            box["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def result():
        thread.join(GUARD)
        assert not thread.is_alive(), "thread still waiting"
        if "error" in box:
            raise box["error"]
        return box["value"]

    return result


def test_subscribers_get_what_is_published_after_they_subscribe(store):
    bus = EventBus(store)
    early = bus.publish(event())
    assert early is None
    sub = bus.subscribe()
    sent = [event(), event()]
    for e in sent:
        bus.publish(event=e)
    got = [sub.recv(GUARD), sub.recv(GUARD)]
    assert [e.id for e in got] == [e.id for e in sent]
    # The published objects keep their own sequence; the subscriber's copies
    # carry the numbers the store gave them.
    assert [e.sequence for e in sent] == [0, 0]
    assert [e.sequence for e in got] == [2, 3]
    assert [e.sequence for e in store.read_stream("s", 0)] == [1, 2, 3]
    assert sub.try_recv() is None


def test_an_unread_subscription_keeps_its_first_256(store):
    bus = EventBus(store)
    full, other, narrow = bus.subscribe(), bus.subscribe(), bus.subscribe_correlation(UUID)
    sent = [event(correlation=UUID) for _ in range(300)]
    for e in sent:
        bus.publish(e)
    for sub, capacity in ((full, 256), (other, 256), (narrow, 4)):
        kept = []
        while (got := sub.try_recv()) is not None:
            kept.append(got.id)
        assert kept == [e.id for e in sent[:capacity]]
    assert store.count("s") == 300


@pytest.mark.parametrize("form", [UUID, UUID.upper(), "{" + UUID + "}", "urn:uuid:" + UUID,
                                  UUID.replace("-", "")])
def test_a_correlation_subscription_receives_only_its_id(store, form):
    bus = EventBus(store)
    sub = bus.subscribe_correlation(correlation_id=form)
    for e in (event(), event(correlation=OTHER), event(correlation=UUID)):
        bus.publish(e)
    got = sub.recv(GUARD)
    assert got.correlation_id == UUID
    assert sub.try_recv() is None


@pytest.mark.parametrize("text, exception, message", [
    ("not-a-uuid", ValueError, "^Invalid UUID: "),
    (" " + UUID, ValueError, "^Invalid UUID: "),
    (7, TypeError, "^argument 'correlation_id': "),
])
def test_subscribe_correlation_refusals(store, text, exception, message):
    with pytest.raises(exception, match=message):
        EventBus(store).subscribe_correlation(text)


def test_two_buses_over_one_store_do_not_cross_deliver(store):
    first, second = EventBus(store), EventBus(store)
    sub_first, sub_second = first.subscribe(), second.subscribe()
    first.publish(event("a"))
    second.publish(event("b"))
    assert sub_first.recv(GUARD).stream_id == "a" and sub_first.try_recv() is None
    assert sub_second.recv(GUARD).stream_id == "b" and sub_second.try_recv() is None
    assert [e.stream_id for e in store.read_all(0, 10)] == ["a", "b"]


def test_dropping_the_only_bus_ends_iteration_after_the_queued_events(store):
    bus = EventBus(store)
    sub = bus.subscribe()
    looped = in_thread(lambda: [e.stream_id for e in sub])
    bus.publish(event("one"))
    bus.publish(event("two"))
    del bus
    gc.collect()
    assert looped() == ["one", "two"]
    assert sub.recv() is None and sub.try_recv() is None


def test_a_refused_append_publishes_nothing(store, tmp_path):
    bus = EventBus(store)
    sub = bus.subscribe()
    with sqlite3.connect(str(tmp_path / "events.db")) as conn:
        conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN "
                     "SELECT RAISE(ABORT, 'inserts refused'); END")
    with pytest.raises(RuntimeError, match="^connection error: .*inserts refused"):
        bus.publish(event())
    assert sub.try_recv() is None
    assert store.count("s") == 0


NEGATIVE = "cannot convert float seconds to Duration: value is negative"
TOO_BIG = "cannot convert float seconds to Duration: value is either too big or NaN"


@pytest.mark.parametrize("timeout", [0, -0.0, 0.05])
def test_short_timeouts_on_a_quiet_bus_return_none(store, timeout):
    bus = EventBus(store)  # kept: a dropped bus would close the queue at once
    sub = bus.subscribe()
    started = time.monotonic()
    assert sub.recv(timeout) is None
    assert sub.recv(timeout_secs=timeout) is None
    assert time.monotonic() - started >= 2 * timeout * 0.9
    bus.publish(event())
    assert sub.recv(timeout).stream_id == "s"


@pytest.mark.parametrize("timeout, exception, message", [
    (-1, ValueError, NEGATIVE),
    (-1e-9, ValueError, NEGATIVE),
    (float("-inf"), ValueError, NEGATIVE),
    (-(2**80), ValueError, NEGATIVE),
    (math.nan, ValueError, TOO_BIG),
    (float("inf"), ValueError, TOO_BIG),
    (2.0**64, ValueError, TOO_BIG),
    (2**80, ValueError, TOO_BIG),
    ("x", TypeError, "argument 'timeout_secs': "),
    ([1], TypeError, "argument 'timeout_secs': "),
])
def test_bad_timeouts_take_nothing_and_leave_the_subscription_usable(store, timeout, exception, message):
    bus = EventBus(store)
    sub = bus.subscribe()
    sent = event()
    bus.publish(sent)
    with pytest.raises(exception) as caught:
        sub.recv(timeout)
    assert str(caught.value).startswith(message)
    assert sub.recv(0).id == sent.id


def test_a_queued_event_is_taken_even_with_a_zero_timeout_and_a_wait_ends_on_publish(store):
    bus = EventBus(store)
    sub = bus.subscribe()
    bus.publish(event("queued"))
    assert sub.recv(0).stream_id == "queued"
    waiting = in_thread(lambda: sub.recv(2 * GUARD))
    time.sleep(0.1)
    bus.publish(event("late"))
    assert waiting().stream_id == "late"
    # An int timeout is accepted too.
    assert in_thread(lambda: sub.recv(2))() is None


def test_the_receive_lock_never_stalls_a_timed_or_non_blocking_receive(store):
    bus = EventBus(store)
    sub = bus.subscribe()
    holder = in_thread(lambda: sub.recv())  # holds the receive lock until an event comes
    time.sleep(0.3)
    assert sub.try_recv() is None
    started = time.monotonic()
    assert in_thread(lambda: sub.recv(0.1))() is None
    assert time.monotonic() - started < GUARD / 3
    bus.publish(event("for the holder"))
    assert holder().stream_id == "for the holder"
    bus.publish(event("after"))
    assert sub.try_recv().stream_id == "after"


def test_class_surface():
    with pytest.raises(TypeError, match="^No constructor defined for Subscription$"):
        Subscription()
    with pytest.raises(TypeError, match="^argument 'store': "):
        EventBus("events.db")
    assert str(inspect.signature(EventBus)) == "(store)"
    assert str(inspect.signature(Subscription.recv)) == "(self, /, timeout_secs=None)"
    assert Subscription.recv.__doc__.startswith("Receive the next event, blocking until one is available.")


def test_reprs_and_iterator(store):
    bus = EventBus(store)
    sub = bus.subscribe()
    assert (repr(bus), repr(sub), iter(sub) is sub) == ("EventBus()", "Subscription()", True)
