// Finding the processes of a command by their exact command line, so a test
// can tell that a command it started is running, and later that it is gone.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo::runtime::testing {

// A `sleep` argument no other process uses: an hour, with this process's id
// and a counter as the fraction.
inline std::string marked_sleep_seconds() {
  static std::atomic<int> counter{0};
  return "3600." + std::to_string(::getpid()) + std::to_string(++counter);
}

// A file of /proc, or "" when its process ended before or while it was read
// (the read then fails, and libstdc++ throws from inside the stream).
inline std::string read_proc_file(const std::filesystem::path& path) {
  try {
    std::ifstream file(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(file), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Whether a live process runs "sleep SECONDS" (a zombie's command line is empty).
inline bool sleep_running(const std::string& seconds) {
  const std::string wanted = std::string("sleep") + '\0' + seconds + '\0';
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    if (read_proc_file(entry.path() / "cmdline") == wanted) return true;
  }
  return false;
}

// Polls until no such sleep runs; false when one still runs after `limit`.
inline bool sleep_gone(const std::string& seconds,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (sleep_running(seconds)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Returns once such a sleep runs.
inline boost::asio::awaitable<void> until_sleep_runs(std::string seconds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!sleep_running(seconds)) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace kavo::runtime::testing
