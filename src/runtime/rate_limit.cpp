/*
 * Both kinds share one mutex and one clock, but each fills its own window.
 */
#include "runtime/rate_limit.hpp"

#include <utility>

namespace kavo::runtime {

RunRateLimiter::RunRateLimiter(config::RateLimitConfig limits, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {
  shell_.limit = limits.shell_commands_per_minute;
  web_.limit = limits.web_requests_per_minute;
}

std::optional<std::string> RunRateLimiter::admit(RateLimitedKind kind) {
  Window& window = kind == RateLimitedKind::Shell ? shell_ : web_;
  if (window.limit == 0) return std::nullopt;
  // Check and count stay under one lock, so two steps cannot both take the last place.
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // With a limit of 2, calls at 0 s and 10 s pass, 20 s is refused, and 60 s opens a new window.
  if (!window.opened || now - *window.opened >= WINDOW) {
    window.opened = now;
    window.count = 0;
  }
  if (window.count >= window.limit) {
    return "rate limit exceeded: " + std::to_string(window.limit) +
           (kind == RateLimitedKind::Shell ? " shell commands per minute"
                                           : " web requests per minute");
  }
  ++window.count;
  return std::nullopt;
}

}  // namespace kavo::runtime
