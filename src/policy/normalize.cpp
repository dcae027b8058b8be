// The form of a segment that deny rules see besides the segment as written.
// Deny rules are advisory (a command can always be spelled another way): the
// allow list is the control. This form only closes the common spellings that
// put a harmless word in front of a denied command.
#include <array>
#include <span>
#include <string>
#include <vector>

#include "policy/ascii.hpp"
#include "policy/segments.hpp"
#include "policy/wrappers.hpp"

namespace kavo::policy {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Words that run the rest of the segment as a command, beside the wrappers
// (wrappers.hpp): «command», and the keywords a segment may start with.
constexpr std::array<std::string_view, 6> kPrefixWords = {"command", "then", "do",
                                                          "else",    "{",    "!"};

bool is_one_of(std::string_view word, std::span<const std::string_view> list) {
  for (const auto candidate : list) {
    if (equals_ignoring_ascii_case(word, candidate)) return true;
  }
  return false;
}

bool is_assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

struct Collapsed {
  std::string text;
  std::vector<std::size_t> word_starts;  // offsets of the words in `text`
};

// Blanks outside quotes collapse to one space; the words are cut at those spaces.
Collapsed collapse_blanks(std::string_view segment) {
  Collapsed out;
  out.text.reserve(segment.size());
  char quote = 0;
  bool escaped = false;
  bool in_word = false;
  for (const char c : segment) {
    if (quote == 0 && !escaped && is_blank(c)) {
      if (in_word) out.text.push_back(' ');
      in_word = false;
      continue;
    }
    if (!in_word) {
      out.word_starts.push_back(out.text.size());
      in_word = true;
    }
    out.text.push_back(c);
    if (escaped) {
      escaped = false;
    } else if (c == '\\' && quote != '\'') {
      escaped = true;
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  if (!out.text.empty() && out.text.back() == ' ') out.text.pop_back();
  return out;
}

}  // namespace

std::string normalized_segment(std::string_view segment) {
  auto collapsed = collapse_blanks(segment);
  const auto& text = collapsed.text;
  const auto& starts = collapsed.word_starts;
  auto word_at = [&](std::size_t i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
    return std::string_view(text).substr(starts[i], end - starts[i]);
  };
  // The words as views, made once when a wrapper stands among the leading words.
  std::vector<std::string_view> words;
  std::size_t first = 0;
  // A wrapper runs the word after its own arguments as the program, an
  // assignment too («stdbuf -o0 X=1 rm x» runs «X=1»).
  bool after_wrapper = false;
  while (first < starts.size()) {
    const auto word = word_at(first);
    if (is_one_of(word, kPrefixWords) || (!after_wrapper && is_assignment(word))) {
      ++first;
      continue;
    }
    if (!is_wrapper(word)) break;
    if (words.empty()) {
      for (std::size_t i = 0; i < starts.size(); ++i) words.push_back(word_at(i));
    }
    first = skip_wrappers(words, first).program;
    after_wrapper = true;
  }
  if (first >= starts.size()) return {};
  return text.substr(starts[first]);
}

}  // namespace kavo::policy
