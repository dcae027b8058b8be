#include "policy/simple_command.hpp"

#include <array>

#include "policy/ascii.hpp"
#include "policy/bash_words.hpp"
#include "policy/last_component.hpp"

namespace kavo::policy {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool starts_name(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool continues_name(char c) {
  return starts_name(c) || is_digit(c);
}

// Reserved words that may stand before the program of a simple command.
constexpr std::array<std::string_view, 11> kKeywords = {
    "!", "time", "{", "if", "then", "elif", "else", "do", "while", "until", "coproc"};

bool is_keyword(std::string_view word) {
  for (const auto keyword : kKeywords) {
    if (word == keyword) return true;
  }
  return false;
}

// What the last reserved word read was, for the options bash reads after
// «time» alone: «-p» right after it, «--» after it or after its «-p».
enum class AfterReserved { Other, Time, TimeOption };

// Where the group, substitution or quote opened at `open` closes, stepping
// over quotes and escapes inside it; npos when it never does.
std::size_t closing_of(std::string_view s, std::size_t open, char opener, char closer) {
  int depth = 0;
  for (std::size_t k = open; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '\\') {
      ++k;
    } else if (c == '\'' && opener != '`') {
      k = s.find('\'', k + 1);
      if (k == std::string_view::npos) return k;
    } else if (c == '"' && opener != '`') {
      for (++k; k < s.size() && s[k] != '"'; ++k) {
        if (s[k] == '\\') ++k;
      }
      if (k >= s.size()) return std::string_view::npos;
    } else if (c == closer && (depth == 1 || opener == closer) && k > open) {
      return k;
    } else if (c == opener) {
      ++depth;
    } else if (c == closer) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// The characters of a word bash may expand into other words: a glob or a
// brace pattern among its unquoted characters.
bool has_pattern(std::string_view unquoted) {
  if (unquoted.find_first_of("*?") != std::string_view::npos) return true;
  const auto bracket = unquoted.find('[');
  if (bracket != std::string_view::npos &&
      unquoted.find(']', bracket + 1) != std::string_view::npos) {
    return true;
  }
  const auto brace = unquoted.find('{');
  if (brace == std::string_view::npos) return false;
  const auto close = unquoted.find('}', brace + 1);
  if (close == std::string_view::npos) return false;
  const auto inside = unquoted.substr(brace + 1, close - brace - 1);
  return inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos;
}

// «NAME» or «NAME[...]», as bash tells a descriptor variable («{fd}>») from
// a word («{a,b}>»). The subscript may hold quotes: «{a['...']}<» assigns.
bool names_a_variable(std::string_view inside) {
  const auto bracket = inside.find('[');
  if (bracket == std::string_view::npos) return is_shell_name(inside);
  return inside.back() == ']' && is_shell_name(inside.substr(0, bracket));
}

class Reader {
 public:
  explicit Reader(std::string_view segment) : s_(segment) {}

  std::vector<CommandWord> run() {
    while (i_ < s_.size()) step();
    finish_word();
    return std::move(words_);
  }

  std::vector<std::string> redirection_names;
  bool empty_parentheses = false;

 private:
  void step() {
    const char c = s_[i_];
    const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (is_blank(c)) {
      finish_word();
      ++i_;
      return;
    }
    if (c == '#' && !in_word_) {
      // A comment, to the end of its line.
      const auto line_end = s_.find('\n', i_);
      i_ = line_end == std::string_view::npos ? s_.size() : line_end;
      return;
    }
    if ((c == '<' || c == '>') && next != '(') return redirection();
    if (c == '&' && next == '>') return redirection();
    start_word();
    const std::size_t start = i_;
    if (c == '(') {
      note_parentheses();
      return take_until(')', '(', false);
    }
    if ((c == '<' || c == '>') && next == '(') return take_until(')', '(', true, 1);
    if (c == '$' && next == '(') return take_until(')', '(', true, 1);
    if (c == '$' && next == '{') return take_until('}', '{', true, 1);
    if (c == '`') return take_until('`', '`', true);
    if (c == '$' && next != '\'' && next != '"') {
      // «$#», «$?», «$$», «$!» and «$-» are numbers or option letters.
      if (next != '\0' && std::string_view("#?$!-").find(next) != std::string_view::npos) {
        word_.text.append(s_.substr(i_, 2));
        word_.raw.append(s_.substr(i_, 2));
        i_ += 2;
        return;
      }
      word_.unsure = true;
      append_plain(c);
      return;
    }
    if (take_quoted(s_, i_, word_.text)) {
      const auto raw = s_.substr(start, i_ - start);
      word_.raw.append(raw);
      // Double quotes leave expansions in.
      const auto inside = c == '$' ? raw.substr(1) : raw;
      if (c != '\'' && c != '\\' && !(c == '$' && next == '\'') &&
          inside.find_first_of("$`") != std::string_view::npos) {
        word_.unsure = true;
      }
      return;
    }
    append_plain(c);
  }

  void append_plain(char c) {
    word_.text.push_back(c);
    word_.raw.push_back(c);
    unquoted_.push_back(c);
    ++i_;
  }

  void start_word() { in_word_ = true; }

  // A group or substitution taken whole as part of the word, from the
  // opener at `i_ + skip`.
  void take_until(char closer, char opener, bool expands, std::size_t skip = 0) {
    const std::size_t start = i_;
    const std::size_t close = closing_of(s_, i_ + skip, opener, closer);
    const std::size_t end = close == std::string_view::npos ? s_.size() : close + 1;
    const auto taken = s_.substr(start, end - start);
    word_.text.append(taken);
    word_.raw.append(taken);
    if (expands || close == std::string_view::npos) word_.unsure = true;
    i_ = end;
  }

  // «NAME ()», also with blanks between: a function definition. «a=()» is an
  // empty array.
  void note_parentheses() {
    if (!word_.raw.empty() && word_.raw.back() == '=') return;
    std::size_t k = i_ + 1;
    while (k < s_.size() && is_blank(s_[k])) ++k;
    if (k < s_.size() && s_[k] == ')') empty_parentheses = true;
  }

  void finish_word() {
    if (!in_word_) return;
    if (has_pattern(unquoted_)) word_.unsure = true;
    if (discard_next_) {
      discard_next_ = false;
    } else {
      note_position();
      words_.push_back(std::move(word_));
    }
    word_ = CommandWord{};
    unquoted_.clear();
    in_word_ = false;
  }

  // Bash reads reserved words in command position only: the first word of
  // the command, or one right after another reserved word. A redirection or
  // any other word ends it, so a later «time» or «!» is a program's name.
  void note_position() {
    const std::string_view raw = word_.raw;
    bool reserved = false;
    if (command_position_ && !word_.unsure) {
      if (after_ == AfterReserved::Time && raw == "-p") {
        reserved = true;
        after_ = AfterReserved::TimeOption;
      } else if (after_ != AfterReserved::Other && raw == "--") {
        reserved = true;
        after_ = AfterReserved::Other;
      } else if (is_keyword(raw)) {
        reserved = true;
        after_ = raw == "time" ? AfterReserved::Time : AfterReserved::Other;
      }
    }
    word_.reserved = reserved;
    command_position_ = reserved;
    if (!reserved) after_ = AfterReserved::Other;
  }

  // At «<», «>» or «&>» outside quotes: the operator, what stood right
  // before it as its descriptor («2>», «{fd}>»), and its target are no words
  // of the command.
  void redirection() {
    if (in_word_) {
      const std::string_view raw = word_.raw;
      bool descriptor = !raw.empty() && raw == unquoted_;
      for (const char c : raw) descriptor = descriptor && is_digit(c);
      const bool named = raw.size() > 2 && raw.front() == '{' && raw.back() == '}' &&
                         names_a_variable(raw.substr(1, raw.size() - 2));
      if (named) redirection_names.emplace_back(raw.substr(1, raw.size() - 2));
      if (descriptor || named) discard_next_ = true;
      finish_word();
    }
    command_position_ = false;
    if (s_[i_] == '&') ++i_;
    while (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>')) ++i_;
    if (i_ < s_.size() && (s_[i_] == '|' || s_[i_] == '-')) ++i_;
    if (i_ < s_.size() && s_[i_] == '&') {
      ++i_;
      const std::size_t start = i_;
      while (i_ < s_.size() && (is_digit(s_[i_]) || s_[i_] == '-')) ++i_;
      if (i_ > start) return;
    }
    discard_next_ = true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<CommandWord> words_;
  CommandWord word_;
  std::string unquoted_;  // the word's characters that stood outside quotes
  bool in_word_ = false;
  bool discard_next_ = false;
  bool command_position_ = true;
  AfterReserved after_ = AfterReserved::Other;
};

// «time» followed, past its own «-p» and «--», by a word starting with an
// unquoted «-»: in posix mode bash runs the program time with those words
// (GNU time, which takes «-v», «-o FILE», ...), and outside it a program
// named like the option, which fails. In posix mode bash decides so on the
// word right after «time» as written, so after a «-p» GNU time also gets
// every later word with its quotes removed («time -p "-v" rm x» runs rm).
// Read in either mode as GNU time reads them, the program that may run is
// the one judged. A quoted word right after «time» («time "-v" x») is a
// program's name in every mode.
bool times_a_program(const std::vector<CommandWord>& words, std::size_t at) {
  std::size_t k = at + 1;
  bool options_go_on = false;
  if (k < words.size() && words[k].reserved && words[k].raw == "-p") {
    ++k;
    options_go_on = true;
  }
  if (k < words.size() && words[k].reserved && words[k].raw == "--") {
    ++k;
    options_go_on = false;
  }
  if (k >= words.size() || words[k].reserved) return false;
  return words[k].raw.starts_with('-') || (options_go_on && words[k].text.starts_with('-'));
}

// «NAME=...», «NAME+=...» or «NAME[...]=...» as written: the name with its
// subscript, or empty when the word is no assignment.
std::string_view assigned_name(std::string_view raw) {
  if (raw.empty() || !starts_name(raw.front())) return {};
  std::size_t k = 1;
  while (k < raw.size() && continues_name(raw[k])) ++k;
  if (k < raw.size() && raw[k] == '[') {
    const std::size_t close = closing_of(raw, k, '[', ']');
    if (close == std::string_view::npos) return {};
    k = close + 1;
  }
  const std::size_t name_end = k;
  if (k < raw.size() && raw[k] == '+') ++k;
  if (k >= raw.size() || raw[k] != '=') return {};
  return raw.substr(0, name_end);
}

}  // namespace

std::string command_name(const CommandWord& word) {
  return ascii_lowered(last_component(word.text));
}

bool is_shell_name(std::string_view text) {
  if (text.empty() || !starts_name(text.front())) return false;
  for (const char c : text) {
    if (!continues_name(c)) return false;
  }
  return true;
}

std::size_t skip_command_words(const std::vector<CommandWord>& words, std::size_t first,
                               bool& only_describes) {
  // «builtin» and «command» run the builtin or program named after them, past
  // their own options.
  while (first < words.size() && !words[first].unsure) {
    const auto program = command_name(words[first]);
    if (program != "builtin" && program != "command") break;
    ++first;
    while (first < words.size() && !words[first].unsure && words[first].text.starts_with('-')) {
      const auto& option = words[first].text;
      ++first;
      if (option == "--") break;
      if (program == "command" && option.find_first_of("vV") != std::string::npos) {
        only_describes = true;
      }
    }
  }
  return first;
}

SimpleCommand read_simple_command(std::string_view segment) {
  Reader reader(segment);
  auto words = reader.run();
  SimpleCommand out;
  out.assigned_names = std::move(reader.redirection_names);
  out.defines_function = reader.empty_parentheses;
  std::size_t first = 0;
  for (; first < words.size(); ++first) {
    const auto& word = words[first];
    if (word.reserved) {
      if (word.raw == "time" && times_a_program(words, first)) {
        for (std::size_t k = first; k < words.size(); ++k) words[k].reserved = false;
        break;
      }
      out.leading_keywords.push_back(word.raw);
      continue;
    }
    // The name of an assignment is read as written; its value may expand.
    const auto name = assigned_name(word.raw);
    if (name.empty()) break;
    out.assigned_names.emplace_back(name);
  }
  first = skip_command_words(words, first, out.only_describes);
  for (std::size_t k = first; k < words.size(); ++k) {
    if (k == first && !words[k].unsure) words[k].text = command_name(words[k]);
    out.words.push_back(std::move(words[k]));
  }
  if (!out.words.empty() && out.words.front().text == "function") out.defines_function = true;
  return out;
}

}  // namespace kavo::policy
