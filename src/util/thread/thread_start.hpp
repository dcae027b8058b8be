// Every thread of the process starts here. At the limit on processes (which
// counts threads) or on memory a start fails: the caller is told why and
// decides what becomes of the work it meant to hand over, and the process goes
// on. A test replaces the start to refuse it as such a limit would.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace kavo::util {

using ThreadBody = std::move_only_function<void()>;

// A joinable thread running `body`, or why none could be started; the body is
// then destroyed unrun.
[[nodiscard]] std::expected<std::thread, std::error_code> start_thread(ThreadBody body) noexcept;

// The same for a thread that nobody joins.
[[nodiscard]] std::expected<void, std::error_code> start_detached_thread(ThreadBody body) noexcept;

// "cannot start a thread for {purpose}: {reason}".
[[nodiscard]] std::string thread_start_failure(std::string_view purpose,
                                               const std::error_code& error);

// How threads start from now on (null: the system's start); yields the one
// before. Tests refuse starts with it.
using ThreadStarter = std::expected<std::thread, std::error_code> (*)(ThreadBody& body);
ThreadStarter start_threads_with(ThreadStarter starter) noexcept;

}  // namespace kavo::util
