// A bounded multi-producer queue that never blocks a producer.
//
// Producers put with try_put, which refuses at once when the queue is full or
// closed, or await put, which waits for room. Consumers receive asynchronously (recv, recv_for),
// without waiting (try_recv), or from a plain thread with a deadline (recv_blocking_for). After
// close() the queue still yields what it holds, then reports closed. Both ends
// share the queue through std::shared_ptr, so a consumer keeps what was queued
// after every producer is gone.
//
// Racing recv() against a timer with the awaitable operators loses nothing
// when both run on a serial executor (the current-thread runtime, or a strand
// of the multi-thread one, which is where block_on and spawn run bodies):
// recv takes an item only in the same step in which it completes, and never
// after it was cancelled. recv_for takes nothing while it waits and is safe on
// any executor.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <utility>

#include "util/async/wait_list.hpp"

namespace kavo::util {

enum class PutError { full, closed };
enum class RecvError { empty, closed, timed_out };

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never waits. On refusal the item is dropped.
  [[nodiscard]] std::expected<void, PutError> try_put(T item) {
    std::lock_guard lock(waiters_.mutex());
    if (closed_) return std::unexpected(PutError::closed);
    if (items_.size() >= capacity_) return std::unexpected(PutError::full);
    items_.push_back(std::move(item));
    waiters_.wake_all_locked();
    return {};
  }

  // Waits for room, then queues the item; PutError::closed (the item dropped)
  // when the queue is or becomes closed. Throws operation_aborted when the
  // awaiting coroutine is cancelled, and then has queued nothing.
  asio::awaitable<std::expected<void, PutError>> put(T item) {
    for (;;) {
      {
        std::lock_guard lock(waiters_.mutex());
        if (closed_) co_return std::unexpected(PutError::closed);
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          waiters_.wake_all_locked();
          co_return std::expected<void, PutError>{};
        }
      }
      co_await waiters_.wait([this] { return items_.size() < capacity_ || closed_; });
    }
  }

  // Returns once an item is queued or the queue is closed; takes nothing, so
  // it may lose a race without losing an item.
  asio::awaitable<void> wait_ready() const {
    co_await waiters_.wait([this] { return !items_.empty() || closed_; });
  }

  // The next item, RecvError::empty when none is queued, RecvError::closed
  // when the queue is closed and drained.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(waiters_.mutex());
    return take_locked();
  }

  // Waits for the next item; nullopt once the queue is closed and drained.
  // Throws operation_aborted when the awaiting coroutine is cancelled, and then
  // has taken nothing.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      co_await waiters_.wait([this] { return !items_.empty() || closed_; });
      std::lock_guard lock(waiters_.mutex());
      auto taken = take_locked();
      if (taken) co_return std::move(*taken);
      if (taken.error() == RecvError::closed) co_return std::nullopt;
    }
  }

  // As recv(), but gives up after `timeout` with RecvError::timed_out.
  asio::awaitable<std::expected<T, RecvError>> recv_for(
      std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto taken = try_recv(); taken || taken.error() == RecvError::closed) co_return taken;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) co_return std::unexpected(RecvError::timed_out);
      co_await waiters_.wait_for([this] { return !items_.empty() || closed_; }, left);
    }
  }

  // Blocks the calling thread; never call it from a runtime worker.
  [[nodiscard]] std::expected<T, RecvError> recv_blocking_for(
      std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(waiters_.mutex());
    if (!waiters_.wait_blocking_until(
            lock, [this] { return !items_.empty() || closed_; },
            std::chrono::steady_clock::now() + timeout)) {
      return std::unexpected(RecvError::timed_out);
    }
    return take_locked();
  }

  // Refuses later puts and wakes every receiver; queued items stay readable.
  void close() {
    std::lock_guard lock(waiters_.mutex());
    closed_ = true;
    waiters_.wake_all_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(waiters_.mutex());
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(waiters_.mutex());
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  std::expected<T, RecvError> take_locked() {
    if (items_.empty()) return std::unexpected(closed_ ? RecvError::closed : RecvError::empty);
    T item = std::move(items_.front());
    items_.pop_front();
    // A producer may be waiting for room.
    waiters_.wake_all_locked();
    return item;
  }

  const std::size_t capacity_;
  detail::WaitList waiters_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kavo::util
