// The per-run limits of `contracts.rate_limit`: shell commands and web requests
// per minute. Each kind has a fixed 60-second window that its first counted call
// opens; once the window holds `limit` calls, further calls of that kind are
// refused until it ends. One limiter serves a run: it counts only the calls its
// agents ask for, from several steps at once; what a `tool:` step runs is
// neither counted nor refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/contracts_config.hpp"

namespace kavo::runtime {

enum class RateLimitedKind { Shell, Web };

class RunRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds WINDOW{60};

  explicit RunRateLimiter(config::RateLimitConfig limits, Clock clock = {});

  // Counts the call and yields nothing when it is admitted; otherwise the
  // refusal reason, "rate limit exceeded: {} shell commands per minute" (or
  // "web requests"). A limit of 0 admits everything without counting.
  [[nodiscard]] std::optional<std::string> admit(RateLimitedKind kind);

 private:
  struct Window {
    std::uint32_t limit = 0;
    std::optional<std::chrono::steady_clock::time_point> opened;
    std::uint32_t count = 0;
  };

  std::mutex mutex_;
  Clock clock_;
  Window shell_;
  Window web_;
};

}  // namespace kavo::runtime
