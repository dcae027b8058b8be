// Waiting for a task's end with a time limit. The join is raced against a
// timer; when the timer wins the task is left running (detached), never aborted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "util/async/runtime.hpp"

namespace kavo::util {

// True when the task ended within `limit`; false when the limit came first.
[[nodiscard]] asio::awaitable<bool> join_within(const JoinHandle& task,
                                                std::chrono::steady_clock::duration limit);

}  // namespace kavo::util
