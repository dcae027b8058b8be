// The fork-resume popup's state: what is being forked, where the job is, and
// the new run's events as last read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/event.hpp"
#include "util/time/time.hpp"

namespace kavo::cli::observe {

struct ForkConfirm {};
struct ForkRunning {};
struct ForkDone {
  std::string new_stream;
  std::string message;
};
struct ForkFailed {
  std::string reason;
};
using ForkPhase = std::variant<ForkConfirm, ForkRunning, ForkDone, ForkFailed>;

inline constexpr const char* kForkedMessage = "Forked to new stream.";

struct ForkPopup {
  std::string parent_stream;  // the forked run's id ("{stream}#{n}" on a stream of several)
  std::string fork_step;
  // The job started from this popup (numbered from 1); 0 before Enter.
  std::uint64_t job = 0;
  std::vector<events::Event> live_events;
  std::optional<std::string> new_stream;
  ForkPhase phase = ForkConfirm{};
  util::UtcTime opened_at;
  // The highest sequence in live_events, so progress reads only what is new.
  std::uint64_t live_last_sequence = 0;
};

// What a fork job sends back when it ends: the new stream or the error text,
// the two texts it was started with, and its number. Two jobs may fork the
// same step of the same run; only the number tells their outcomes apart.
struct ForkOutcome {
  std::expected<std::string, std::string> result;
  std::string parent_stream;
  std::string fork_step;
  std::uint64_t job = 0;
};

}  // namespace kavo::cli::observe
