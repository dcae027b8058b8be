// Facts about single words and characters of bash's grammar that the grammar
// reader relies on: which unquoted characters are plain, what a backtick body
// becomes, which words
// bash may expand, which operands of «[[ … ]]» are plain numbers and names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavo::policy::grammar_reading {

inline bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The characters that end an unquoted word.
inline bool is_metacharacter(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}

// Unquoted characters that stand for themselves in a word, or are a glob or
// brace bash expands in place; bytes of multi-byte characters count as such.
[[nodiscard]] bool is_plain_word_character(char c);

// A backtick body as its shell reads it: without the backslashes before «\»,
// «`» and «$», and between double quotes also before «"».
[[nodiscard]] std::string unescaped_backtick_body(std::string_view body, bool in_double_quotes);

// Unquoted «*», «?», «[…]» or «{…}» in a word as written.
[[nodiscard]] bool has_unquoted_pattern(std::string_view raw);

// A name as «-v» and «-R» of «test» and «[[» read it («NAME», «NAME[12]»),
// whose subscript, if any, bash evaluates as plain digits.
[[nodiscard]] bool is_plain_name_operand(std::string_view name);

// The words of a «[[ … ]]» between its brackets: the operands bash evaluates
// as arithmetic (of «-eq», «-ne», «-lt», «-le», «-gt», «-ge») are numbers or
// «$?», «$#», «$$», «$!», and the names of «-v» and «-R» carry no subscript
// but digits.
[[nodiscard]] bool conditional_operands_are_plain(const std::vector<std::string_view>& words);

}  // namespace kavo::policy::grammar_reading
