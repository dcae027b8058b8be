#include "policy/whole_reading.hpp"

#include <algorithm>

#include "policy/bash_words.hpp"
#include "policy/grammar_reader.hpp"
#include "policy/segments.hpp"

namespace kavo::policy {
namespace {

bool matches_any(const std::vector<Matcher>& matchers, std::string_view text) {
  return std::any_of(matchers.begin(), matchers.end(),
                     [&](const Matcher& m) { return m.matches(text); });
}

// A read command as the deny globs also see it: its words as bash makes
// them, quotes and escapes gone («'touch' x», «t\ouch x», «$'\x74ouch' x»
// run touch), and the same past «command», «builtin» and «exec» and their
// options, which run the word after them.
std::vector<std::string> spellings(std::string_view read) {
  std::vector<std::string> out = {std::string(read), normalized_segment(read)};
  const auto words = bash_words(read);
  std::size_t program = 0;
  for (;;) {
    std::string joined;
    for (std::size_t k = program; k < words.size(); ++k) {
      if (k > program) joined.push_back(' ');
      joined += words[k];
    }
    out.push_back(normalized_segment(joined));
    out.push_back(std::move(joined));
    if (program >= words.size()) break;
    const auto& name = words[program];
    if (name != "command" && name != "builtin" && name != "exec") break;
    ++program;
    // «exec -a NAME» takes an argument.
    while (program < words.size() && words[program].starts_with('-')) {
      if (name == "exec" && words[program].find('a') != std::string::npos) ++program;
      ++program;
    }
  }
  return out;
}

bool denied(const PolicyEngine& engine, std::string_view read) {
  const auto texts = spellings(read);
  return std::any_of(engine.deny_rules().begin(), engine.deny_rules().end(),
                     [&](const PolicyEngine::DenyRule& rule) {
                       return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
                         return rule.matcher.matches(t);
                       });
                     });
}

}  // namespace

PolicyDecision judge_whole_reading(const PolicyEngine& engine, std::string_view command) {
  const auto reading = read_grammar(command, engine.session_grammar());
  if (reading.outside) return PolicyDecision::require_approval();
  for (const auto& read : reading.commands) {
    if (matches_any(engine.approval_matchers(), read) ||
        !matches_any(engine.allow_matchers(), read)) {
      return PolicyDecision::require_approval();
    }
    // Refusals and their messages come from the segments alone; a program
    // the deny globs name that only this reading finds waits for a person.
    if (denied(engine, read)) return PolicyDecision::require_approval();
  }
  return PolicyDecision::allow();
}

}  // namespace kavo::policy
