// What a run is waiting on, folded from its events: model calls and tool calls
// that have started and not yet ended, and whether a prompt (an approval or an
// `ask:` question) has the terminal. Pure state, so that the notice built on it
// can be tested without a clock or a terminal.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "events/event.hpp"

namespace kavo::cli {

class WaitBoard {
 public:
  using Clock = std::chrono::steady_clock;

  void note(const events::Event& event, Clock::time_point now);

  // The line for the wait that has lasted longest, once it has lasted
  // `after`; none while a prompt is open or nothing waits that long.
  [[nodiscard]] std::optional<std::string> line(Clock::time_point now, Clock::duration after) const;

 private:
  struct Wait {
    std::string what;  // "the model", "tool `x`"
    std::string step;  // empty when the event's stream is not a step's
    Clock::time_point since;
  };
  std::map<std::string, Wait> waits_;  // by model-call stream or tool call id
  std::set<std::string> prompts_;      // open approval and question ids
};

}  // namespace kavo::cli
