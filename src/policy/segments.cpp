#include "policy/segments.hpp"

#include <re2/re2.h>

#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "policy/accepted_grammar.hpp"
#include "policy/ascii.hpp"
#include "policy/bash_words.hpp"
#include "policy/shell_body.hpp"
#include "policy/shell_builtins.hpp"
#include "policy/simple_command.hpp"
#include "util/text/unicode_trim.hpp"

namespace kavo::policy {
namespace {

struct WorkItem {
  std::string text;
  std::uint8_t depth;
  bool shell_body = false;  // a nested shell's body, or inside one
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

struct LongOption {
  std::string_view option;
  char flag;
};

std::span<const LongOption> long_options_of(std::string_view program) {
  static constexpr LongOption kChmod[] = {{"--recursive", 'R'}};
  static constexpr LongOption kRm[] = {{"--recursive", 'r'}, {"--force", 'f'}};
  if (program == "chmod" || program == "chown") return kChmod;
  if (program == "rm") return kRm;
  return {};
}

// What bash evaluates in the segment's words besides its own expansions: the
// arithmetic of names and operands, whose substitutions run and whose names
// are read as variables; and whether its command changes the shell. True when
// an arithmetic text could not be read to its end.
bool judge_as_bash_reads_it(const SimpleCommand& command, SegmentScan& segment) {
  if (changes_the_shell(command)) segment.changes_shell = true;
  if (outside_accepted_grammar(command)) segment.outside_grammar = true;
  bool incomplete = false;
  // The scanner takes «$(( … ))» bash reads as arithmetic out of the
  // substitutions. One it kept, whose text still stands in parentheses, may
  // be arithmetic where it could not tell: read as such too, its inside is
  // expanded as in double quotes («'$(…)'» runs) and the value of a name in
  // it is evaluated («$((_))» after «echo 'a[$(…)]'» runs what «$_» holds).
  std::vector<std::string> texts = arithmetic_texts(command);
  for (const auto& body : segment.substitutions) {
    if (body.size() >= 2 && body.front() == '(' && body.back() == ')') {
      texts.push_back(body.substr(1, body.size() - 2));
    }
  }
  for (const auto& text : texts) {
    auto scan = scan_arithmetic(text);
    for (auto& substitution : scan.substitutions) {
      segment.substitutions.push_back(std::move(substitution));
    }
    if (scan.reads_variable) segment.expands_variable = true;
    if (scan.incomplete) incomplete = true;
  }
  return incomplete;
}

}  // namespace

const re2::RE2& NESTED_SHELL_RE() {
  static const re2::RE2 regex(R"((?i)\b(?:bash|sh|zsh|dash)\s+-c\s+(.+))");
  return regex;
}

std::string nested_shell_body(std::string_view segment) {
  re2::StringPiece body;
  if (!re2::RE2::PartialMatch(re2::StringPiece(segment.data(), segment.size()), NESTED_SHELL_RE(),
                              &body)) {
    return {};
  }
  auto trimmed = util::trim_unicode(std::string_view(body.data(), body.size()));
  if (trimmed.size() >= 2 && (trimmed.front() == '\'' || trimmed.front() == '"') &&
      trimmed.back() == trimmed.front()) {
    trimmed = trimmed.substr(1, trimmed.size() - 2);
  }
  return std::string(trimmed);
}

Expansion expand_command(std::string_view command) {
  Expansion out;
  // Texts taken apart already (or waiting to be): the same text reads the same.
  std::unordered_set<std::string> pushed;
  // Where each segment text stands in `out.segments`. A here-document's body
  // is cut out of its segment, so two segments of one text may expand
  // different things: the one judged takes both.
  std::unordered_map<std::string, std::size_t> judged;
  const auto add_segment = [&](SegmentScan&& segment) -> bool {
    if (const auto at = judged.find(segment.text); at != judged.end()) {
      auto& first = out.segments[at->second];
      first.expands_variable = first.expands_variable || segment.expands_variable;
      first.redirects_output = first.redirects_output || segment.redirects_output;
      first.changes_shell = first.changes_shell || segment.changes_shell;
      first.outside_grammar = first.outside_grammar || segment.outside_grammar;
      return false;
    }
    judged.emplace(segment.text, out.segments.size());
    out.segments.push_back(std::move(segment));
    return true;
  };
  std::vector<WorkItem> stack;
  stack.push_back({std::string(command), 0});
  pushed.insert(stack.back().text);
  while (!stack.empty()) {
    WorkItem item = std::move(stack.back());
    stack.pop_back();
    if (item.depth >= kMaxNestingDepth) {
      // Not examined any further, so nothing in it can count as allowed.
      out.incomplete = true;
      SegmentScan whole;
      whole.text = std::move(item.text);
      add_segment(std::move(whole));
      continue;
    }
    auto scan = scan_text(item.text);
    if (scan.incomplete) out.incomplete = true;
    if (item.shell_body ? holds_blank_bash_keeps(item.text) : scan.blank_bash_keeps) {
      out.blank_bash_keeps = true;
    }
    const auto depth = static_cast<std::uint8_t>(item.depth + 1);
    for (auto& segment : scan.segments) {
      const auto command = read_simple_command(segment.text);
      if (judge_as_bash_reads_it(command, segment)) out.incomplete = true;
      // Nested command strings as their shell unquotes them. Pushed first,
      // they are taken apart after the substitutions and the body
      // `nested_shell_body` finds, which keep their order.
      auto shells = nested_shell_bodies(command);
      if (shells.unreadable) segment.outside_grammar = true;
      for (auto& body : shells.bodies) {
        if (pushed.insert(body.text).second) stack.push_back({std::move(body.text), depth, true});
      }
      for (const auto& substitution : segment.substitutions) {
        if (pushed.insert(substitution).second) {
          stack.push_back({substitution, depth, item.shell_body});
        }
      }
      auto body = nested_shell_body(segment.text);
      if (!add_segment(std::move(segment))) continue;
      if (!body.empty() && pushed.insert(body).second) {
        stack.push_back({std::move(body), depth, true});
      }
    }
  }
  return out;
}

std::vector<std::string> expand_segments(std::string_view command) {
  auto expansion = expand_command(command);
  std::vector<std::string> out;
  out.reserve(expansion.segments.size());
  for (auto& segment : expansion.segments) out.push_back(std::move(segment.text));
  return out;
}

ParsedCommand parse_command(std::string_view segment) {
  const auto words = words_of(segment);
  return parse_command_words(std::vector<std::string>(words.begin(), words.end()));
}

ParsedCommand parse_command_words(const std::vector<std::string>& words) {
  ParsedCommand parsed;
  if (words.empty()) return parsed;
  parsed.program = ascii_lowered(words.front());
  const auto options = long_options_of(parsed.program);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.size() >= 2 && word.starts_with("--")) {
      bool mapped = false;
      for (const auto& option : options) {
        if (equals_ignoring_ascii_case(word, option.option)) {
          parsed.flags.insert(option.flag);
          mapped = true;
        }
      }
      if (!mapped) parsed.args.push_back(ascii_lowered(word));
    } else if (word.size() >= 2 && word.front() == '-') {
      for (const char c : word.substr(1)) parsed.flags.insert(ascii_lower(c));
    } else {
      parsed.args.push_back(ascii_lowered(word));
    }
  }
  return parsed;
}

}  // namespace kavo::policy
