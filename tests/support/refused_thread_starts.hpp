// Refuses thread starts through the process's one start, as a limit on
// processes would, for as long as it lives; the first `allowed` starts still
// go through.
#pragma once

#include <atomic>
#include <expected>
#include <system_error>
#include <thread>

#include "util/thread/thread_start.hpp"

namespace kavo::testing {

class RefusedThreadStarts {
 public:
  explicit RefusedThreadStarts(int allowed = 0) {
    allowed_ = allowed;
    refused_ = 0;
    util::start_threads_with(&start);
  }
  ~RefusedThreadStarts() { util::start_threads_with(nullptr); }
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;

  int refused() const { return refused_; }

 private:
  static std::expected<std::thread, std::error_code> start(util::ThreadBody& body) {
    if (allowed_.fetch_sub(1) > 0) return std::thread(std::move(body));
    ++refused_;
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }

  static inline std::atomic<int> allowed_{0};
  static inline std::atomic<int> refused_{0};
};

}  // namespace kavo::testing
