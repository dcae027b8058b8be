/*
 * Folds events into a set of open waits and a set of open prompts, and words the oldest wait as
 * one line. A start event adds an entry and the matching end event removes it, so events have to
 * be noted in the order they happened. Asking for the line changes nothing, and the caller
 * supplies the time for both operations.
 */
#include "cli/wait_board.hpp"

#include <algorithm>

#include "util/text/escape_controls.hpp"

namespace kavo::cli {
namespace {

// Step streams are "<run>:step:<id>".
std::string step_of(const std::string& stream) {
  // For "r1:step:build" this gives "build"; a stream without the marker gives an empty string,
  // which leaves the step out of the line.
  static constexpr std::string_view kMarker = ":step:";
  const std::size_t at = stream.find(kMarker);
  if (at == std::string::npos) return {};
  return stream.substr(at + kMarker.size());
}

}  // namespace

void WaitBoard::note(const events::Event& event, Clock::time_point now) {
  const auto& kind = event.kind;
  if (kind.get_if<events::LlmCallStarted>()) {
    // The "llm:" and "tool:" prefixes keep a stream id and a call id from colliding in the shared
    // map. A repeated start under the same key restarts its time.
    waits_.insert_or_assign("llm:" + event.stream_id,
                            Wait{"the model", step_of(event.stream_id), now});
    return;
  }
  // Nothing else happens on a step's stream while its model call is out: any
  // later event there (the answer, or the failure that replaced it) ends it.
  waits_.erase("llm:" + event.stream_id);
  if (const auto* call = kind.get_if<events::ToolCallRequested>()) {
    waits_.insert_or_assign("tool:" + call->call_id,
                            Wait{"tool `" + call->tool_name + "`", step_of(event.stream_id), now});
  } else if (const auto* done = kind.get_if<events::ToolCallCompleted>()) {
    waits_.erase("tool:" + done->call_id);
  } else if (const auto* asked = kind.get_if<events::ApprovalRequested>()) {
    prompts_.insert("approval:" + asked->approval_id);
  } else if (const auto* granted = kind.get_if<events::ApprovalGranted>()) {
    prompts_.erase("approval:" + granted->approval_id);
  } else if (const auto* denied = kind.get_if<events::ApprovalDenied>()) {
    prompts_.erase("approval:" + denied->approval_id);
  } else if (const auto* question = kind.get_if<events::ReasoningRequested>()) {
    prompts_.insert("question:" + question->request_id);
  } else if (const auto* answer = kind.get_if<events::ReasoningAnswered>()) {
    prompts_.erase("question:" + answer->request_id);
  }
}

std::optional<std::string> WaitBoard::line(Clock::time_point now, Clock::duration after) const {
  if (!prompts_.empty() || waits_.empty()) return std::nullopt;
  const auto oldest = std::ranges::min_element(
      waits_, [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
  const Wait& wait = oldest->second;
  // The seconds are cut, not rounded: a wait of 3.9s is shown as "3s".
  const auto waited = now - wait.since;
  if (waited < after) return std::nullopt;
  std::string text = "  waiting on " + wait.what;
  if (!wait.step.empty()) text += " for step '" + wait.step + "'";
  text +=
      ": " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + "s";
  // The count takes in waits still shorter than `after`: three open waits give "(and 2 more)".
  if (waits_.size() > 1) text += " (and " + std::to_string(waits_.size() - 1) + " more)";
  // Tool names and step ids come from events, so their control characters are escaped before they
  // reach a terminal.
  return util::escape_controls(text, util::Newline::Replace);
}

}  // namespace kavo::cli
