/*
 * Starts threads through one replaceable function and hands a failed start back as an error code.
 * Detached starts go through the joinable start, so a replacement governs both.
 */
#include "util/thread/thread_start.hpp"

#include <atomic>
#include <new>
#include <utility>

namespace kavo::util {
namespace {

// Null selects system_start. Atomic, so it can be swapped while other threads are starting theirs.
std::atomic<ThreadStarter> replaced_start{nullptr};

std::expected<std::thread, std::error_code> system_start(ThreadBody& body) {
  // Both exceptions are turned into codes here because start_thread is noexcept: one escaping from
  // it would end the process.
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace

std::expected<std::thread, std::error_code> start_thread(ThreadBody body) noexcept {
  const ThreadStarter start = replaced_start.load();
  auto started = start != nullptr ? start(body) : system_start(body);
  // A refused body goes here, on the caller's side, whatever the start did with it.
  body = nullptr;
  return started;
}

std::expected<void, std::error_code> start_detached_thread(ThreadBody body) noexcept {
  auto started = start_thread(std::move(body));
  if (!started) return std::unexpected(started.error());
  // Destroying a std::thread that is still joinable terminates the process, so it is detached
  // before `started` goes.
  started->detach();
  return {};
}

std::string thread_start_failure(std::string_view purpose, const std::error_code& error) {
  std::string text = "cannot start a thread for ";
  text += purpose;
  text += ": ";
  text += error.message();
  return text;
}

ThreadStarter start_threads_with(ThreadStarter starter) noexcept {
  return replaced_start.exchange(starter);
}

}  // namespace kavo::util
