#include "policy/grammar_words.hpp"

#include <algorithm>
#include <array>

#include "policy/simple_command.hpp"

namespace kavo::policy::grammar_reading {

// Unquoted characters that stand for themselves in a word, or are a glob or
// brace bash expands in place. Bytes of multi-byte characters count as such,
// and control characters but the two bash itself uses to mark quoted text
// (\x01, \x7f) and the carriage return, which the policy's other rules read
// as white space. «!» and «^» are plain too: the session's shell runs with
// history expansion and line editing off.
bool is_plain_word_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (byte < 0x20) return byte != 0x00 && byte != 0x01 && c != '\r' && c != '\t' && c != '\n';
  return std::string_view("_./,:=+-@%^~*?[]{}!").find(c) != std::string_view::npos;
}

// The backslashes a backtick body loses before its shell reads it: those
// before «\», «`» and «$», and between double quotes also before «"».
std::string unescaped_backtick_body(std::string_view body, bool in_double_quotes) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      const char next = body[i + 1];
      if (next == '\\' || next == '`' || next == '$' || (in_double_quotes && next == '"')) ++i;
    }
    out.push_back(body[i]);
  }
  return out;
}

// Unquoted glob or brace characters of a word bash expands in place: «*»,
// «?», a «[» closed later by «]», a «{» closed later by «}». Quoted parts
// are stepped over; a word read by this reader has its quotes closed.
bool has_unquoted_pattern(std::string_view raw) {
  bool bracket = false;
  bool brace = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      const bool ansi = i > 0 && raw[i - 1] == '$';
      for (++i; i < raw.size() && raw[i] != '\''; ++i) {
        if (ansi && raw[i] == '\\') ++i;
      }
    } else if (c == '"') {
      for (++i; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\') ++i;
      }
    } else if (c == '*' || c == '?' || (c == ']' && bracket) || (c == '}' && brace)) {
      return true;
    } else if (c == '[') {
      bracket = true;
    } else if (c == '{') {
      brace = true;
    }
  }
  return false;
}

namespace {

// An operand bash evaluates as arithmetic that can only be a number: a
// number as written, or a parameter that holds one.
bool is_plain_number_operand(std::string_view raw) {
  if (!raw.empty() && (raw.front() == '-' || raw.front() == '+')) raw.remove_prefix(1);
  if (raw == "$?" || raw == "$#" || raw == "$$" || raw == "$!") return true;
  if (raw.empty() || raw.front() < '0' || raw.front() > '9') return false;
  for (const char c : raw) {
    const bool digit_or_letter =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit_or_letter && c != '_' && c != '@' && c != '#') return false;
  }
  return true;
}

}  // namespace

// A name as «-v» and «-R» read it whose subscript, if any, is digits.
bool is_plain_name_operand(std::string_view raw) {
  const auto bracket = raw.find('[');
  const auto name = raw.substr(0, bracket);
  if (!is_shell_name(name)) return false;
  if (bracket == std::string_view::npos) return true;
  const auto subscript = raw.substr(bracket + 1);
  if (subscript.size() < 2 || subscript.back() != ']') return false;
  return subscript.find_first_not_of("0123456789") == subscript.size() - 1;
}

bool conditional_operands_are_plain(const std::vector<std::string_view>& words) {
  static constexpr std::array<std::string_view, 6> kArithmetic = {"-eq", "-ne", "-lt",
                                                                  "-le", "-gt", "-ge"};
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (words[k] == "-v" || words[k] == "-R") {
      if (k + 1 >= words.size() || !is_plain_name_operand(words[k + 1])) return false;
    }
    if (std::find(kArithmetic.begin(), kArithmetic.end(), words[k]) == kArithmetic.end()) continue;
    if (k == 0 || k + 1 >= words.size()) return false;
    if (!is_plain_number_operand(words[k - 1]) || !is_plain_number_operand(words[k + 1])) {
      return false;
    }
  }
  return true;
}

}  // namespace kavo::policy::grammar_reading
