// The Python class `Subscription`: the receiving end of one subscriber queue
// of an event bus, read with a blocking recv (optionally with a timeout), a
// try_recv that never waits, or iteration until the bus is gone.
#pragma once

#include <Python.h>

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "util/async/async_mutex.hpp"

namespace kavo::python {

// One subscription and its receive lock, which serialises the receive
// operations of all threads on it. Shared, so that a receive in progress keeps
// it alive when the Python object is dropped meanwhile.
struct Receiver {
  explicit Receiver(events::Subscription taken) : subscription(std::move(taken)) {}
  events::Subscription subscription;
  util::AsyncMutex lock;
};

PyTypeObject* subscription_type();

// A new Python Subscription over `subscription`; nullptr with an error set.
PyObject* wrap_subscription(events::Subscription subscription);

// Waits for the receive lock and then for the next event. Without a deadline
// it waits until an event comes or the queue is closed and drained. With one,
// the deadline bounds both waits, and an event already queued when the lock is
// held is taken even when the deadline has passed. nullopt on timeout or on a
// closed, drained queue.
asio::awaitable<std::optional<events::SharedEvent>> receive_event(
    std::shared_ptr<Receiver> receiver,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace kavo::python
