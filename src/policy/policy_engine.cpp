#include "policy/policy_engine.hpp"

#include <algorithm>

#include "policy/bash_words.hpp"
#include "policy/grammar_reader.hpp"
#include "policy/program_reading.hpp"
#include "policy/segments.hpp"
#include "policy/whole_reading.hpp"
#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::policy {
namespace {

bool any_matches(const std::vector<Matcher>& matchers, std::string_view text) {
  return std::any_of(matchers.begin(), matchers.end(),
                     [&](const Matcher& m) { return m.matches(text); });
}

// "source" under either of its names; it and "eval" run text no rule has seen.
bool runs_unseen_text(std::string_view segment) {
  // Under either reading: quoting the name («'eval'», «\source») still runs it.
  for (const auto& program : {parse_command(segment).program, parse_as_bash(segment).program}) {
    if (program == "eval" || program == "source" || program == ".") return true;
  }
  return false;
}

}  // namespace

PolicyEngine::PolicyEngine(const config::PolicyConfig& config, std::string_view session_shell)
    : enabled_(config.enabled),
      session_grammar_(shell_grammar_of_path(session_shell)),
      allow_(compile_policy_globs(config.allow)),
      approval_(compile_policy_globs(config.require_approval)) {
  for (const auto& glob : config.deny) {
    if (auto matcher = compile_glob_ci(glob)) deny_.push_back({std::move(*matcher), glob});
  }
}

PolicyDecision policy_check(const PolicyEngine& engine, std::string_view command) {
  if (!engine.enabled()) return PolicyDecision::require_approval();
  // The shell drops NUL bytes from what it reads, so "e\0val" would run eval:
  // such a text is never what the rules saw.
  if (!util::is_valid_utf8(command) || command.find('\0') != std::string_view::npos) {
    return PolicyDecision::require_approval();
  }

  // Taken apart as the shell gets it: the blanks around it can end a
  // here-document's last line or follow an escape.
  const auto expansion = expand_command(command);
  // The rules trim and split at white space that bash keeps inside a word
  // («echo x >&2» and a carriage return writes a file named "2\r"), so such
  // a command is never what they judged. Inside quotes it is text.
  bool needs_approval = expansion.incomplete || expansion.blank_bash_keeps;
  // A session shell whose grammar the policy does not read runs nothing
  // unasked; the deny globs and built-in blocks still come first.
  if (engine.session_grammar() == ShellGrammar::None) needs_approval = true;
  bool judged = false;
  for (const auto& scanned : expansion.segments) {
    const auto segment = util::trim_unicode(scanned.text);
    if (segment.empty()) continue;
    const std::string normalized = normalized_segment(segment);
    const bool has_normal_form = !normalized.empty() && normalized != segment;

    for (const auto& rule : engine.deny_rules()) {
      if (rule.matcher.matches(segment) || (has_normal_form && rule.matcher.matches(normalized))) {
        return PolicyDecision::deny("Command matches deny rule: " + rule.glob);
      }
    }
    if (auto block = builtin_block(segment); !block.empty()) {
      return PolicyDecision::deny(std::move(block));
    }
    if (has_normal_form) {
      if (auto block = builtin_block(normalized); !block.empty()) {
        return PolicyDecision::deny(std::move(block));
      }
    }

    if (any_matches(engine.approval_matchers(), segment) ||
        !any_matches(engine.allow_matchers(), segment)) {
      needs_approval = true;
    }
    // Deny rules and built-in blocks came first; a command that changes the
    // shell waits for a person whatever the allow globs say.
    if (scanned.expands_variable || scanned.redirects_output || scanned.changes_shell ||
        scanned.outside_grammar || runs_unseen_text(segment) ||
        (has_normal_form && runs_unseen_text(normalized))) {
      needs_approval = true;
    }
    judged = true;
  }
  // What the segments let pass must also be read whole, command by command;
  // the blocks of destructive programs refuse the programs that reading finds.
  const auto reading = read_grammar(command, engine.session_grammar());
  if (judged && !needs_approval && !reading.outside) return judge_whole_reading(engine, reading);
  // A command that asks anyway is still refused when it runs such a program:
  // in a segment (past redirections and wrappers), or in the whole reading.
  for (const auto& scanned : expansion.segments) {
    const auto segment = util::trim_unicode(scanned.text);
    if (auto block = program_block(read_program(segment)); !block.empty()) {
      return PolicyDecision::deny(std::move(block));
    }
  }
  if (auto block = reading_block(reading); !block.empty()) {
    return PolicyDecision::deny(std::move(block));
  }
  return PolicyDecision::require_approval();
}

}  // namespace kavo::policy
