#include "policy/whole_reading.hpp"

#include <algorithm>

#include "policy/grammar_reader.hpp"
#include "policy/segments.hpp"

namespace kavo::policy {
namespace {

bool matches_any(const std::vector<Matcher>& matchers, std::string_view text) {
  return std::any_of(matchers.begin(), matchers.end(),
                     [&](const Matcher& m) { return m.matches(text); });
}

}  // namespace

PolicyDecision judge_whole_reading(const PolicyEngine& engine, std::string_view command) {
  const auto reading = read_grammar(command);
  if (reading.outside) return PolicyDecision::require_approval();
  for (const auto& read : reading.commands) {
    if (matches_any(engine.approval_matchers(), read) ||
        !matches_any(engine.allow_matchers(), read)) {
      return PolicyDecision::require_approval();
    }
    // Refusals and their messages come from the segments alone; a program
    // the deny globs name that only this reading found waits for a person.
    const auto normalized = normalized_segment(read);
    for (const auto& rule : engine.deny_rules()) {
      if (rule.matcher.matches(read) || rule.matcher.matches(normalized)) {
        return PolicyDecision::require_approval();
      }
    }
  }
  return PolicyDecision::allow();
}

}  // namespace kavo::policy
