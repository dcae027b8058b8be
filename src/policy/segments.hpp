// Taking a shell command apart into the simple commands it would run, without
// running anything. One quote-aware scanner reads a text the way the shell
// would: single quotes, double quotes and backslash escapes, «$'...'» strings,
// and the bodies of «$(...)», backticks, «<(...)», «>(...)» and parenthesised
// groups, with quotes tracked inside them. It cuts the text at list and pipe
// operators, takes out the substitution and group bodies, notes variable
// expansions and output redirections, and notes when the text ends inside a
// quote, an escape or a group. Bodies of substitutions and of nested
// «bash -c '...'» calls (also sh, zsh, dash) are taken apart in turn, down to a
// fixed nesting depth.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kavo::policy {

// Bodies nested this deep are not taken apart.
inline constexpr std::uint8_t kMaxNestingDepth = 10;

// One segment of a text as the scanner saw it.
struct SegmentScan {
  std::string text;  // trimmed, non-empty
  // The bodies of its substitutions and groups at its own level, in order;
  // backtick bodies with the shell's backslash escapes removed.
  std::vector<std::string> substitutions;
  // «$NAME», «${...}», «$1» or «$_...» outside single quotes and not escaped.
  bool expands_variable = false;
  // An unquoted «>», «>>», «>|», «&>», «&>>» or «<>» at its own level whose
  // target is not /dev/null and that is not a duplication («>&2», «2>&1»).
  bool redirects_output = false;
  // It runs text no rule saw, sets shell variables, changes the shell's
  // tables or hooks, defines a function, or runs a program that cannot be
  // told (see changes_the_shell).
  bool changes_shell = false;
  // Bash could read in it something the policy does not take apart (see
  // accepted_grammar.hpp), or a nested shell's command string it cannot read.
  bool outside_grammar = false;
};

struct TextScan {
  std::vector<SegmentScan> segments;
  // The text ended inside a quote, an escape, a group, a substitution or a
  // here-document, or a «)» closed nothing: the shell would read it otherwise
  // or not at all.
  bool incomplete = false;
  // Where bash reads text unquoted (not inside '...', $'...' or "...", but
  // inside substitutions in them), a character the rules take for white space
  // and bash for part of a word (see holds_blank_bash_keeps).
  bool blank_bash_keeps = false;
};

// Text bash evaluates as arithmetic (a subscript, an operand of «[[ -eq ]]»),
// read as the inside of «$[ ... ]»: quotes are plain characters there.
struct ArithmeticScan {
  std::vector<std::string> substitutions;  // the «$(...)» and backtick bodies it runs
  bool reads_variable = false;             // a name or «$...»: its value is evaluated in turn
  bool incomplete = false;                 // the reading stopped short of the text's end
};
[[nodiscard]] ArithmeticScan scan_arithmetic(std::string_view text);

// Scans one text at its own level: no body is taken apart here.
[[nodiscard]] TextScan scan_text(std::string_view text);

// The segments of one text, in order; no unwrapping.
[[nodiscard]] std::vector<std::string> split_segments(std::string_view text);

struct Expansion {
  std::vector<SegmentScan> segments;  // distinct, in the order found
  // Some text ended inside a quote, escape, group or here-document, or a body
  // stood at the depth limit and was not examined.
  bool incomplete = false;
  // Some text holds a blank bash keeps in a word where bash reads it unquoted.
  // The body of a nested «bash -c» counts it anywhere: its quotes were taken
  // off by reading, not by the shell that passes it on.
  bool blank_bash_keeps = false;
};

// The distinct segments of a command, of its substitution and group bodies and
// of its nested shell bodies: the command's own segments first, then those found
// inside them, last-pushed body first.
[[nodiscard]] Expansion expand_command(std::string_view command);
[[nodiscard]] std::vector<std::string> expand_segments(std::string_view command);

// "(?i)\b(?:bash|sh|zsh|dash)\s+-c\s+(.+)", compiled once on first use; safe to
// use from any number of threads.
[[nodiscard]] const re2::RE2& NESTED_SHELL_RE();

// The body of a nested «bash -c» in the segment, one pair of surrounding quotes
// removed; empty when there is none.
[[nodiscard]] std::string nested_shell_body(std::string_view segment);

// One segment read as program, flags and arguments.
struct ParsedCommand {
  std::string program;            // first word, ASCII letters lowered
  std::vector<std::string> args;  // remaining non-flag words, lowered
  std::set<char> flags;           // short option letters (lowered) and mapped long options
};
[[nodiscard]] ParsedCommand parse_command(std::string_view segment);
// The same reading of words already cut.
[[nodiscard]] ParsedCommand parse_command_words(const std::vector<std::string>& words);

// The segment as deny rules also see it: blanks outside quotes collapsed to one
// space, then leading words dropped while they are command, then, do, else,
// «{», «!», NAME=value, or a wrapper (wrappers.hpp) with its options and
// operands. So «sudo  rm -rf /» and «timeout 5 rm -rf /» are read as «rm -rf /».
[[nodiscard]] std::string normalized_segment(std::string_view segment);

}  // namespace kavo::policy
