#include "policy/whole_reading.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "policy/bash_words.hpp"
#include "policy/descriptor_path.hpp"
#include "policy/grammar_reader.hpp"
#include "policy/program_reading.hpp"
#include "policy/segments.hpp"
#include "util/text/utf8.hpp"

namespace kavo::policy {
namespace {

bool matches_any(const std::vector<Matcher>& matchers, std::string_view text) {
  return std::any_of(matchers.begin(), matchers.end(),
                     [&](const Matcher& m) { return m.matches(text); });
}

bool runs_next_word(std::string_view word) {
  return word == "command" || word == "builtin";
}

// A word of the chain as bash lets «command» and «builtin» take it: their
// names and options are letters, digits, «_» and «-». Anything else there
// makes them fail; the reading below relies on the chain being plain ASCII.
bool is_plain(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Texts whose suffixes from some offsets are spellings of a command. The text
// up to `chain_end` is plain ASCII without line feeds; every offset lies there.
struct Suffixes {
  std::string text;
  std::size_t chain_end = 0;
  std::vector<std::size_t> starts;
};

// The glob's characters up to its first «*», as code points.
struct GlobHead {
  std::u32string chars;
  bool star = false;
  bool readable = true;
};

GlobHead head_of(std::string_view glob) {
  GlobHead head;
  std::size_t i = 0;
  while (i < glob.size() && glob[i] != '*') {
    const auto length = util::utf8_sequence_length(glob, i);
    if (length == 0) {
      head.readable = false;
      return head;
    }
    char32_t c = static_cast<unsigned char>(glob[i]);
    if (length > 1) {
      c &= 0xFFu >> (length + 1);
      for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (glob[i + k] & 0x3F);
    }
    head.chars.push_back(c);
    i += length;
  }
  head.star = i < glob.size();
  return head;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether glob character `g` matches the ASCII character `t` as the compiled
// glob does: «?» any, and letters without regard to case, which under
// Unicode's case folding also makes the Kelvin sign a «k» and the long s an «s».
bool matches_ascii(char32_t g, char t) {
  if (g == U'?') return t != '\n';
  if (g == U'\u212A') return ascii_lower(t) == 'k';
  if (g == U'\u017F') return ascii_lower(t) == 's';
  return g < 0x80 && ascii_lower(static_cast<char>(g)) == ascii_lower(t);
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// True when the rule matches `s.text` from one of `s.starts` on. Each start
// costs a test of the whole rest, so only a few are tried. A glob without a
// star matches only a text of its own length: one start at most. One with a
// star is a head of fixed length, a star, and the rest. Of the starts whose
// head lies within the chain and matches there, the first is enough: the
// star of a later start's match also spans the plain chain text between
// them. The starts whose head reaches past the chain are tried one by one;
// there are no more of them than the head has characters.
bool matches_a_suffix(const PolicyEngine::DenyRule& rule, const Suffixes& s) {
  if (s.starts.empty()) return false;
  const auto head = head_of(rule.glob);
  if (!head.readable) return true;
  const std::string_view text = s.text;
  if (!head.star) {
    const auto tail = code_points(text.substr(s.chain_end));
    for (const auto start : s.starts) {
      if (s.chain_end - start + tail == head.chars.size()) {
        return rule.matcher.matches(text.substr(start));
      }
    }
    return false;
  }
  bool first_tried = false;
  for (const auto start : s.starts) {
    if (start + head.chars.size() > s.chain_end) {
      if (rule.matcher.matches(text.substr(start))) return true;
      continue;
    }
    if (first_tried) continue;
    bool head_matches = true;
    for (std::size_t k = 0; k < head.chars.size() && head_matches; ++k) {
      head_matches = matches_ascii(head.chars[k], text[start + k]);
    }
    if (!head_matches) continue;
    first_tried = true;
    if (rule.matcher.matches(text.substr(start))) return true;
  }
  return false;
}

// A read command as the deny globs also see it: its words as bash makes
// them, quotes and escapes gone («'touch' x», «t\ouch x», «$'\x74ouch' x»
// run touch), and the same past each «command» and «builtin» and their
// options, which run the word after them, also blanks collapsed and
// harmless leading words dropped as for the segments (normalized_segment).
// The forms that start inside a chain of such words are suffixes of the
// first one: they are tried in one go, so a long chain costs its length once.
struct Spellings {
  std::vector<std::string> whole;
  Suffixes raw;         // the words, from each «command» or «builtin» on
  Suffixes normalized;  // and as normalized_segment leaves them
  bool unreadable = false;
};

Spellings spellings(std::string_view read) {
  Spellings out;
  out.whole = {std::string(read), normalized_segment(read)};
  const auto words = bash_words(read);
  // Where the words of the chain start in the joined text, and the first word
  // of what it runs.
  std::string joined;
  std::vector<std::size_t> offsets;
  std::size_t program = 0;
  while (program < words.size() && runs_next_word(words[program])) {
    ++program;
    while (program < words.size() && words[program].starts_with('-')) ++program;
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) joined.push_back(' ');
    offsets.push_back(joined.size());
    joined += words[k];
  }
  if (!std::all_of(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(program), is_plain)) {
    out.unreadable = true;
    return out;
  }
  std::string rest;
  for (std::size_t k = program; k < words.size(); ++k) {
    if (k > program) rest.push_back(' ');
    rest += words[k];
  }
  out.whole.push_back(normalized_segment(joined));
  out.whole.push_back(normalized_segment(rest));
  out.whole.push_back(std::move(rest));
  const std::size_t chain_end = program == 0 ? 0 : offsets[program - 1] + words[program - 1].size();

  // The raw forms start at each «command» and «builtin»; the first one is the
  // joined text itself, tried whole.
  out.raw.chain_end = chain_end;
  for (std::size_t k = 1; k < program; ++k) {
    if (runs_next_word(words[k])) out.raw.starts.push_back(offsets[k]);
  }
  // normalized_segment drops leading «command» words and stops at the first
  // other one: a «builtin», or an option right after a «command». From the
  // first such word on, the chain stands unchanged in the normalized text.
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < program; ++k) {
    if (words[k] == "builtin" || (k > 0 && words[k - 1] == "command" && words[k] != "command")) {
      kept.push_back(k);
    }
  }
  if (!kept.empty()) {
    const auto base = offsets[kept.front()];
    out.normalized.text = out.whole[2];
    out.normalized.chain_end = chain_end - base;
    for (const auto k : kept) out.normalized.starts.push_back(offsets[k] - base);
  }
  out.whole.push_back(std::move(joined));
  out.raw.text = out.whole.back();
  return out;
}

bool denied(const PolicyEngine& engine, std::string_view read) {
  if (engine.deny_rules().empty()) return false;
  const auto texts = spellings(read);
  // A chain bash refuses to run: nothing runs, but no deny glob can tell.
  if (texts.unreadable) return true;
  return std::any_of(
      engine.deny_rules().begin(), engine.deny_rules().end(),
      [&](const PolicyEngine::DenyRule& rule) {
        return std::any_of(texts.whole.begin(), texts.whole.end(),
                           [&](const std::string& t) { return rule.matcher.matches(t); }) ||
               matches_a_suffix(rule, texts.raw) || matches_a_suffix(rule, texts.normalized);
      });
}

bool reads_descriptor_path(std::string_view read) {
  // Only a word holding «fd» or «stdin», maybe behind quotes or escapes, names one.
  if (read.find("fd") == std::string_view::npos && read.find("stdin") == std::string_view::npos &&
      read.find_first_of("'\"\\$") == std::string_view::npos) {
    return false;
  }
  const auto words = bash_words(read);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& word) { return names_descriptor_path(word); });
}

// A rule naming a program tried on the program a command runs; xargs adds
// arguments of its own, which a glob's trailing «*» stands for.
bool program_matches(const Matcher& matcher, const ProgramReading& program,
                     const std::string& text) {
  return matcher.matches(text) || (program.more_arguments && matcher.matches(text + " "));
}

bool program_asks(const PolicyEngine& engine, const ProgramReading& program) {
  if (program.unclear) return true;
  if (program.words.empty()) return false;
  if (engine.approval_matchers().empty() && engine.deny_rules().empty()) return false;
  const auto text = program.text();
  const auto named = [&](const Matcher& m) { return program_matches(m, program, text); };
  return std::any_of(engine.approval_matchers().begin(), engine.approval_matchers().end(), named) ||
         std::any_of(engine.deny_rules().begin(), engine.deny_rules().end(),
                     [&](const PolicyEngine::DenyRule& rule) { return named(rule.matcher); });
}

}  // namespace

std::string reading_block(const GrammarReading& reading) {
  for (const auto& read : reading.commands) {
    if (auto block = program_block(read_program(read)); !block.empty()) return block;
  }
  return {};
}

namespace {

std::vector<ProgramReading> programs_of(const GrammarReading& reading) {
  std::vector<ProgramReading> programs;
  programs.reserve(reading.commands.size());
  for (const auto& read : reading.commands) programs.push_back(read_program(read));
  return programs;
}

}  // namespace

PolicyDecision judge_whole_reading(const PolicyEngine& engine, std::string_view command) {
  return judge_whole_reading(engine, read_grammar(command, engine.session_grammar()));
}

PolicyDecision judge_whole_reading(const PolicyEngine& engine, const GrammarReading& reading) {
  if (reading.outside) return PolicyDecision::require_approval();
  const auto programs = programs_of(reading);
  for (const auto& program : programs) {
    if (auto block = program_block(program); !block.empty()) {
      return PolicyDecision::deny(std::move(block));
    }
  }
  for (std::size_t k = 0; k < reading.commands.size(); ++k) {
    const auto& read = reading.commands[k];
    if (matches_any(engine.approval_matchers(), read) ||
        !matches_any(engine.allow_matchers(), read)) {
      return PolicyDecision::require_approval();
    }
    // Refusals by glob and their messages come from the segments alone; a
    // program the deny globs name that only this reading finds waits for a
    // person, and so does one the require_approval globs name.
    if (denied(engine, read) || program_asks(engine, programs[k]) || reads_descriptor_path(read)) {
      return PolicyDecision::require_approval();
    }
  }
  return PolicyDecision::allow();
}

}  // namespace kavo::policy
