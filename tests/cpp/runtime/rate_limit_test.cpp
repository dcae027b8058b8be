/*
 * Drives RunRateLimiter with a clock the test sets by hand and compares each answer with a table.
 * Shell commands and web requests are counted apart, each in a 60 second window that its first
 * counted call opens.
 */
#include "runtime/rate_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RunRateLimiter, FixedWindowOpenedByTheFirstCountedCall) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  // The limits are two shell commands and one web request. The clock reads `now` by reference, so
  // assigning it moves the limiter's time.
  RunRateLimiter limiter({2, 1}, [&] { return now; });
  const std::string shell_refusal = "rate limit exceeded: 2 shell commands per minute";
  const std::string web_refusal = "rate limit exceeded: 1 web requests per minute";
  struct Step {
    std::chrono::seconds at;
    RateLimitedKind kind;
    std::string refusal;  // empty: admitted
  };
  const std::vector<Step> steps = {
      {0s, RateLimitedKind::Shell, ""},  // opens the shell window [0, 60)
      {10s, RateLimitedKind::Web, ""},   // opens the web window [10, 70)
      {20s, RateLimitedKind::Shell, ""},        {30s, RateLimitedKind::Shell, shell_refusal},
      {30s, RateLimitedKind::Web, web_refusal}, {59s, RateLimitedKind::Shell, shell_refusal},
      {60s, RateLimitedKind::Shell, ""},  // a new shell window [60, 120)
      {69s, RateLimitedKind::Web, web_refusal}, {70s, RateLimitedKind::Web, ""},
      {70s, RateLimitedKind::Shell, ""},        {70s, RateLimitedKind::Shell, shell_refusal},
  };
  // Kept apart because the loop overwrites `now`, while the steps hold offsets from the beginning.
  const auto start = now;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now = start + steps[i].at;
    auto refusal = limiter.admit(steps[i].kind);
    EXPECT_EQ(refusal.value_or(""), steps[i].refusal) << "step " << i;
  }
}

// A limit of zero switches counting off instead of refusing every call.
TEST(RunRateLimiter, ZeroIsUnlimited) {
  RunRateLimiter limiter({0, 0});
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(limiter.admit(RateLimitedKind::Shell).has_value());
    ASSERT_FALSE(limiter.admit(RateLimitedKind::Web).has_value());
  }
}

}  // namespace
}  // namespace kavo::runtime
